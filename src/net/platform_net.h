#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "net/source_address.h"

// The operating-system end of reception: one owned UDP socket (IPv4 or IPv6) and the few host
// queries the socket set needs. Everything else in the program reads the same on every system.
namespace tessara::net {

// The 4 address bytes (network order) of a dotted IPv4 text, or nothing for any other text.
std::optional<in_addr> parse_ipv4(const std::string& text);

// Dotted text of an IPv4 address.
std::string ipv4_text(in_addr address);

// The host's own name resolved to IPv4 address texts, in the resolver's order (duplicates kept);
// nothing when the name or the resolution fails.
std::optional<std::vector<std::string>> resolve_own_host_ipv4();

// True when the program runs on Windows, where joining on 0.0.0.0 picks the default route's
// interface (often a virtual adapter) and the socket set picks a LAN address instead.
bool joins_need_explicit_iface();

// The index of the interface that holds IPv4 address `address`; nothing when none does (or the
// interfaces cannot be read).
std::optional<unsigned> interface_index_of_ipv4(const std::string& address);
// Whether the interface with this index has an IPv6 address (a link-local one counts); for index
// 0, whether any interface but the loopback one has. False when the interfaces cannot be read.
bool interface_has_ipv6(unsigned index);

// An open UDP socket, IPv4 or IPv6. Move-only; the destructor closes it. Errors of the calls that
// set it up throw std::system_error with the system's message. The descriptor never changes while
// the object lives, so `receive` on one thread and `shutdown`/`set_option` on another may overlap.
class UdpSocket {
 public:
  // Opens a new socket; throws std::system_error.
  static UdpSocket open();
  // Opens a new IPv6 UDP socket; throws std::system_error.
  static UdpSocket open_ipv6();

  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // setsockopt with an int value; throws std::system_error naming `what`.
  void set_option(int level, int name, int value, const char* what);
  // setsockopt with any value; returns the error number (0 on success).
  int try_set_option(int level, int name, const void* value, std::size_t size) const noexcept;
  // getsockopt of an int value; nothing on failure.
  std::optional<int> get_int_option(int level, int name) const noexcept;

  // Binds to address:port; throws std::system_error.
  void bind(in_addr address, std::uint16_t port);
  void bind(const in6_addr& address, std::uint16_t port);
  void set_receive_timeout(std::chrono::microseconds timeout);
  // The address the socket is bound to (after `bind`, also the port the system picked for 0).
  std::optional<SourceAddress> local_address() const;

  // Wakes a thread blocked in `receive` and makes every later `receive` return at once.
  void shutdown() noexcept;

  enum class ReceiveStatus { Datagram, TooLong, TimedOut, Interrupted, Failed };
  struct Received {
    ReceiveStatus status = ReceiveStatus::Failed;
    std::size_t size = 0;  // bytes stored in the buffer
    SourceAddress sender;  // from a batch: the port only, the address is sender_ip
    IpAddress sender_ip;   // an IPv6 sender with its scope (the interface of a link-local one)
    // The group, or our own address for unicast; unspecified unless IP_PKTINFO (IPv4) or
    // IPV6_RECVPKTINFO (IPv6) is on.
    IpAddress destination_ip;
    int interface_index = 0;  // 0 unless IP_PKTINFO or IPV6_RECVPKTINFO is on
    // When the system received it, in seconds of the wall clock; 0 unless SO_TIMESTAMPNS is on.
    double arrival_wall_time = 0.0;
  };
  // Waits for one datagram (up to the receive time-out). A datagram longer than the buffer is
  // reported as TooLong and its bytes are not to be used.
  Received receive(std::span<std::uint8_t> buffer) const;

  // Up to `out.size()` datagrams in one call: waits for the first one (up to the receive time-out)
  // unless `dont_wait`, then takes those already queued. Datagram i is stored at
  // `storage[i * slot_size ...]`; a datagram longer than a slot is reported as TooLong. On
  // success `count` entries of `out` are filled and `status` is Datagram. `kernel_drops` is the
  // socket's running count of datagrams the system dropped for want of buffer space, when
  // SO_RXQ_OVFL is on (the latest value seen in the batch).
  struct Batch {
    ReceiveStatus status = ReceiveStatus::Failed;
    std::size_t count = 0;
    std::optional<std::uint32_t> kernel_drops;
  };
  Batch receive_batch(std::span<std::uint8_t> storage, std::size_t slot_size,
                      std::span<Received> out, bool dont_wait) const;

  // Sends one datagram; returns the error number (0 on success).
  int send_to(std::span<const std::uint8_t> data, in_addr address, std::uint16_t port) const;
  // The same to an IPv6 address; `scope` is the interface index of a link-scoped address.
  int send_to(std::span<const std::uint8_t> data, const in6_addr& address, std::uint16_t port,
              unsigned scope = 0) const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tessara::net
