#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

// Changes of the host's network interfaces as the system announces them (Linux route netlink),
// and whether the interface that holds one IPv4 address is there.
namespace tessara::net {

// One change of one interface.
struct InterfaceEvent {
  enum class Kind {
    Link,            // an interface appeared or changed; `up` tells its state
    LinkRemoved,     // an interface is gone
    AddressAdded,    // an IPv4 address was given to an interface
    AddressRemoved,  // an IPv4 address was taken from an interface
    Resync,          // events were lost: read the present state again
  };
  Kind kind = Kind::Link;
  int index = 0;        // the interface index
  std::string name;     // the interface name, when the message carries it
  bool up = false;      // Link: up and with carrier
  std::string address;  // Address*: dotted IPv4

  bool operator==(const InterfaceEvent&) const = default;
};

// The events of one buffer of route netlink messages: RTM_NEWLINK, RTM_DELLINK, and RTM_NEWADDR,
// RTM_DELADDR of IPv4 addresses. Everything else is skipped; never reads outside `data`.
std::vector<InterfaceEvent> parse_route_messages(std::span<const std::uint8_t> data);

// The interface that holds an address, as it is now.
struct InterfaceState {
  int index = 0;
  std::string name;
  bool up = false;

  bool operator==(const InterfaceState&) const = default;
};

// The interface that holds `address` at this moment; nothing when none does.
std::optional<InterfaceState> find_interface_with(const std::string& address);

// Whether the interface that holds one IPv4 address is there and up, followed event by event.
// Not thread-safe; its owner feeds it from one thread.
class InterfacePresence {
 public:
  enum class Change { None, Lost, Returned };

  InterfacePresence(std::string address, std::optional<InterfaceState> now);

  Change apply(const InterfaceEvent& event);
  // Starts again from the present state (after lost events).
  Change reset(std::optional<InterfaceState> now);

  bool present() const { return index_ != 0 && up_; }
  // The index of the interface that holds the address; 0 while none does.
  int index() const { return index_; }
  const std::string& address() const { return address_; }
  // The name of the interface that last held the address; empty when none was ever seen.
  const std::string& name() const { return name_; }

 private:
  std::string address_;
  int index_ = 0;  // 0 while no interface holds the address
  bool up_ = false;
  std::string name_;
  std::map<int, bool> link_up_;  // the last known state of every interface that reported one
};

// Listens to the system's announcements of interface changes on a thread "net-watch" and hands
// each batch of events to the callback, on that thread. The callback must not call `stop`.
// `stop` (and the destructor) returns within about 0.1 s plus the time of a running callback.
class InterfaceWatcher {
 public:
  using Callback = std::function<void(const std::vector<InterfaceEvent>&)>;

  // Opens the announcement socket; throws std::system_error when the system refuses it.
  explicit InterfaceWatcher(Callback callback);
  ~InterfaceWatcher();

  InterfaceWatcher(const InterfaceWatcher&) = delete;
  InterfaceWatcher& operator=(const InterfaceWatcher&) = delete;

  void stop();

 private:
  void run();

  int fd_ = -1;
  Callback callback_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace tessara::net
