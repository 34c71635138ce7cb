#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/interface_watch.h"

namespace tessara {

class MulticastReceiverSocket;

// Keeps a socket set's multicast memberships across the loss of its interface: when the
// interface that holds the receive address goes away or loses its link, it says so; when it comes
// back, it joins every group again and says how many are joined. Each message is written to the
// application log ("[NIC_LOST]", "[NIC_BACK]") and handed to `notify` for the operator.
//
// Threads: events arrive on the watcher's thread "net-watch" (or the caller's, through
// `on_events`); `notify` runs there. `stop` (also in the destructor) ends the watch; it may not be
// called from `notify`.
class InterfaceGuard {
 public:
  using Notify = std::function<void(const std::string& text)>;

  // Follows the interface that holds `iface` (a dotted IPv4 address), one of the socket set's
  // interfaces; a return joins again only the groups of that interface. `watch` starts the
  // system's announcements; without it, only `on_events` feeds the guard.
  InterfaceGuard(std::shared_ptr<MulticastReceiverSocket> socket, const std::string& iface,
                 Notify notify, bool watch = true);
  ~InterfaceGuard();

  InterfaceGuard(const InterfaceGuard&) = delete;
  InterfaceGuard& operator=(const InterfaceGuard&) = delete;

  // Whether there is anything to follow: a concrete IPv4 address other than 0.0.0.0.
  static bool can_follow(const std::string& iface);

  void on_events(const std::vector<net::InterfaceEvent>& events);
  void stop();

 private:
  void lost();
  void returned();

  std::shared_ptr<MulticastReceiverSocket> socket_;
  Notify notify_;
  std::mutex mutex_;  // one batch of events at a time
  net::InterfacePresence presence_;
  int joined_index_ = 0;  // the interface the groups were last joined on
  std::unique_ptr<net::InterfaceWatcher> watcher_;
};

}  // namespace tessara
