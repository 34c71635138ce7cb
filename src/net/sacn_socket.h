#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/datagram_listener.h"
#include "net/source_address.h"

namespace tessara {

// Groups joined per socket at start (some systems refuse more memberships on one socket).
inline constexpr int UNIVERSES_PER_SOCKET = 20;
// Universes 1..PRELOAD_UNIVERSES are joined at start; higher ones on request.
inline constexpr int PRELOAD_UNIVERSES = 512;
inline constexpr std::uint16_t SACN_PORT = 5568;

// The multicast group of a universe: "239.255.H.L" with H, L the high and low bytes.
std::string universe_group(int universe);
// The IPv6 multicast group of a universe (E1.31-2018 9.3.2): FF18::83:00:H:L, H and L the high
// and low bytes, each a 16-bit group of its own. As text in the standard form ("ff18::83:0:2:0"
// for universe 512), and as the 16 bytes of the address.
std::string universe_group_ipv6(int universe);
std::array<std::uint8_t, 16> universe_group_ipv6_bytes(int universe);

// The IP families reception joins its groups in: "4" (239.255.H.L), "6" (FF18::83:00:H:L) or
// "both" as the command lines write them. DEFAULT_IP_FAMILIES is what the programs take when told
// nothing; the socket set on its own joins IPv4 only until told otherwise.
enum class IpFamilies { v4, v6, both };
inline constexpr IpFamilies DEFAULT_IP_FAMILIES = IpFamilies::both;
std::optional<IpFamilies> parse_ip_families(std::string_view text);
std::string_view ip_families_text(IpFamilies families);
inline bool has_ipv4(IpFamilies families) {
  return families != IpFamilies::v6;
}
inline bool has_ipv6(IpFamilies families) {
  return families != IpFamilies::v4;
}

// Resolved IPv4 address texts of the host, or nothing when resolution failed.
using HostAddressResolver = std::function<std::optional<std::vector<std::string>>()>;

// Picks a LAN address for multicast memberships: never 127.*, 169.254.* or 172.*; a 192.168.*,
// 10.* or 2.* address first (the last of them in resolver order); else the first other address;
// "0.0.0.0" when nothing fits or resolution fails.
std::string detect_lan_iface();
std::string detect_lan_iface(const HostAddressResolver& resolve);

// The network end of reception: a set of UDP sockets all bound to one port that together join the
// groups of universes 1..512 at start (20 per socket) and more on request. Each of the 26 start
// sockets has a receive thread "sacn-recv-{k}"; the sockets added later for groups above 512 share
// one more thread ("sacn-recv-27") that waits on all of them with epoll, so the thread count stays
// fixed however many universes are joined, and at most MAX_EXTRA_SOCKETS are added (a join beyond
// that is refused: one log line per run, and a count). Receive threads read up to 64 datagrams per
// system call and queue them in one hand-over, each with its sender, destination, interface and
// receive time (the system's, so a datagram's time does not depend on when it is read). A start
// socket that turns busy is handed to the processing thread, which reads it once per round of its
// own until it falls silent, so that a busy show wakes one thread per round instead of one per
// busy socket; its receive thread takes it back when a round runs late or none comes for as long
// as a wait lasts.
//
// IPv6 (set_ip_families): beside the IPv4 sockets, IPv6-only sockets bound to [::] on the same
// port join FF18::83:00:H:L of the same universes on every interface of the set that has IPv6
// (a link-local address is enough), by interface index; an interface without IPv6 is named in one
// log line and served over IPv4 alone. They hold up to IPV6_GROUPS_PER_SOCKET memberships each (a
// membership the system refuses goes to a new socket, as for IPv4), at most MAX_IPV6_SOCKETS of
// them, and all of them are served by the epoll thread of the extra sockets, which then starts with
// the set: the IPv6 side adds one thread at most, however many universes and interfaces, and with
// "6" alone (no IPv4 socket) that thread also sends the ticks. A universe is named everywhere by
// its IPv4 group text ("239.255.H.L"), whichever families it is joined in: `join_multicast`,
// `leave_multicast`, `rejoin_groups` and `joined_groups` act on both families as chosen.
//
// One thread "sacn-processor" takes the queue in order and hands each datagram to
// the listener (`on_datagram`), plus a tick (`on_periodic`) whenever the first socket's wait runs
// out. The queue is bounded: datagrams more than MAX_QUEUE_AGE old when their turn comes, and the
// oldest beyond MAX_QUEUED_DATAGRAMS, are dropped, counted and reported (at most one line a
// second). Each datagram that reaches the host is delivered once, whatever the number of sockets.
//
// Threads: the constructor, `set_listener`, `start` and `stop` run on the owner's thread;
// `join_multicast`/`leave_multicast` may also run on the processing thread (from the listener);
// `last_source_addr` may be read anywhere. Always held by std::shared_ptr.
//
// Lifetime: `stop` waits at most 1.0 s per receive thread and 2.0 s for the processing thread,
// then lets them finish by themselves. A thread never touches this object: it shares ownership of
// what it uses (its socket, the queue, the listener), so the set may be destroyed, and the process
// may exit, while a late thread still runs. The destructor stops the set.
class MulticastReceiverSocket : public SourceAddressProvider {
 public:
  // How long `stop` waits for the threads (seconds).
  struct StopWaits {
    double receive_thread = 1.0;
    double processing_thread = 2.0;
  };
  // Receive buffer asked of every socket; the system may grant less (see receive_buffer_sizes).
  static constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
  static constexpr std::size_t MAX_DATAGRAM = 2048;
  // Sockets opened by `start`; each has a receive thread of its own.
  static constexpr std::size_t START_SOCKETS = 26;
  // Sockets `join_multicast` may add beyond those; all of them share one receive thread. With
  // the usual 20 memberships per socket this covers about 10,000 more universes.
  static constexpr std::size_t MAX_EXTRA_SOCKETS = 512;
  // IPv6 memberships put on one socket before a new one is opened (the system has no count limit
  // per socket for IPv6, only a memory one), and the most IPv6 sockets the set opens; a join
  // beyond that is refused and counted like an IPv4 one. 64 x 128 covers 8,192 memberships.
  static constexpr std::size_t IPV6_GROUPS_PER_SOCKET = 128;
  static constexpr std::size_t MAX_IPV6_SOCKETS = 64;
  // Bounds of the processing queue: datagrams older than this (seconds) when their turn comes,
  // and the oldest beyond this many queued, are dropped and counted.
  static constexpr double MAX_QUEUE_AGE = 1.0;
  static constexpr std::size_t MAX_QUEUED_DATAGRAMS = 65536;

  // Opens nothing. An empty `multicast_iface` means 0.0.0.0 (the system chooses the interface of
  // each membership), or on Windows the result of detect_lan_iface(). It may also name several
  // interfaces, or "any" (see selection_addresses): each group is then joined on every one of
  // them, each membership counting against the system's limit per socket. `clock` stamps
  // datagrams and ticks.
  explicit MulticastReceiverSocket(std::string bind_address = "0.0.0.0",
                                   std::uint16_t bind_port = SACN_PORT,
                                   std::string multicast_iface = "", Clock clock = wall_clock_now);
  ~MulticastReceiverSocket() override;

  MulticastReceiverSocket(const MulticastReceiverSocket&) = delete;
  MulticastReceiverSocket& operator=(const MulticastReceiverSocket&) = delete;

  // Takes effect with the next queued item; items handled without a listener are dropped.
  void set_listener(std::shared_ptr<DatagramListener> listener);

  // The universes `start` joins (nothing given: 1..512), 20 to a socket on up to START_SOCKETS
  // sockets and the rest as `join_multicast` would; none: one socket that joins nothing and takes
  // what arrives anyway. Before `start`.
  void set_start_universes(std::optional<std::vector<int>> universes) {
    start_universes_ = std::move(universes);
  }

  // The families the groups are joined in (IPv4 alone unless told). Before `start`.
  void set_ip_families(IpFamilies families) { families_ = families; }
  IpFamilies ip_families() const { return families_; }

  // Opens the sockets, joins the start universes and starts the threads. Throws std::system_error
  // with the system's message when a socket cannot be opened, configured or bound; the set then
  // counts as running and `stop` closes what was opened. Throws std::logic_error when running.
  void start();

  // Stops the threads and closes the sockets, which ends every membership (joined_groups() is
  // empty afterwards); items queued before the stop are still delivered. Does nothing when not
  // running.
  void stop();

  // Joins `group` ("239.255.H.L") on every interface of the set, and the universe's IPv6 group
  // on those with IPv6 when that family is chosen: each membership on the newest socket of its
  // family, or on a new socket when the system refuses another membership there. True when the
  // group is joined on at least one interface (also when it already was); false when not running or
  // the system refused it everywhere. Throws std::system_error when a new socket cannot be opened
  // or bound.
  bool join_multicast(const std::string& group);

  // Drops the membership of `group` (and of the universe's IPv6 group) on every socket. False
  // only when `group` is not an IPv4 address text.
  bool leave_multicast(const std::string& group);

  // Joins every group of the run again on the interface with address `iface` (empty: on every
  // interface of the set), each on its own socket, after the interface went away and came back
  // (memberships do not survive the interface). A membership still in place is dropped and made
  // anew; so is what is left of one on `previous_index`, the index of the interface the groups
  // were joined on (0: unknown), which would otherwise count against the system's limit of
  // memberships per socket. Returns how many memberships are joined, of how many.
  struct Rejoined {
    std::size_t joined = 0;
    std::size_t total = 0;
  };
  Rejoined rejoin_groups(int previous_index = 0, const std::string& iface = "");

  // Queues a datagram that reached the host by another way (a passive capture) behind those
  // the sockets received, for the listener to handle in turn on the processing thread. False,
  // and nothing queued, when the set is not running.
  bool deliver(std::span<const std::uint8_t> data, const DatagramInfo& info);

  // The sender of the datagram the listener is handling right now; nothing outside on_datagram.
  std::optional<SourceAddress> last_source_addr() const override;

  const std::string& multicast_iface() const { return _multicast_iface; }
  // The addresses of the interfaces the groups are joined on (one unless several were chosen).
  const std::vector<std::string>& interfaces() const { return _ifaces; }
  const std::string& bind_address() const { return _bind_address; }
  std::uint16_t bind_port() const { return _bind_port; }
  bool running() const;
  std::size_t socket_count() const;
  // The groups joined on at least one interface, in either family, each as its IPv4 text.
  std::set<std::string> joined_groups() const;
  // Memberships in place, one per group, interface and family.
  std::size_t membership_count() const;
  // The IPv6 ones among them.
  std::size_t ipv6_membership_count() const;
  // The interfaces the IPv6 groups are joined on, by index (0: the system's choice); empty when
  // IPv6 is not chosen or no interface of the set has it.
  std::vector<unsigned> ipv6_interfaces() const;
  // Datagrams the system dropped on the set's sockets for want of buffer space (SO_RXQ_OVFL),
  // over the set's whole life.
  std::uint64_t kernel_drops() const;
  // Datagrams the processing queue dropped for being late or beyond its size bound, over the
  // set's whole life.
  std::uint64_t queue_drops() const;
  // Memberships `join_multicast` could not get (socket limit reached, or the system refused).
  std::uint64_t refused_joins() const;

  // Receive buffer size each open socket was granted, in bytes as the system reports it.
  std::vector<int> receive_buffer_sizes() const;

  void set_stop_waits(StopWaits waits);

 private:
  struct Shared;
  struct Run;
  struct Receiver;
  class ThreadHandle;

  // One membership as the set keeps it: the universe's IPv4 group text, the interface's address
  // text, and the family.
  struct Membership {
    std::string group;
    std::string iface;
    bool ipv6 = false;
    friend auto operator<=>(const Membership&, const Membership&) = default;
  };
  // An interface of the set that has IPv6: its address text and its current index.
  struct Ipv6Interface {
    std::string iface;
    unsigned index = 0;
  };

  void _create_socket(const std::vector<int>& universes);
  void _create_ipv6_socket();
  void start_ipv4(const std::vector<int>& universes);
  void start_ipv6(const std::vector<int>& universes);
  void _choose_ipv6_interfaces();
  void _serve_extra(const std::shared_ptr<Receiver>& receiver);
  static void _epoll_loop(Run& run, const Clock& clock);
  static void _recv_loop(Run& run, const std::shared_ptr<Receiver>& receiver, bool send_periodic,
                         const Clock& clock);
  bool _try_join(Receiver* receiver, const std::string& group, const std::string& iface);
  bool _try_join_ipv6(Receiver* receiver, const std::string& group, const Ipv6Interface& iface);
  // `join_multicast` with `mutex_` held.
  bool join_locked(const std::string& group);
  // One membership: `group` on the interface with address `iface`.
  bool join_on(const std::string& group, const std::string& iface);
  // One IPv6 membership: the universe of `group` on `iface`.
  bool join_on_ipv6(const std::string& group, const Ipv6Interface& iface);
  void refuse_join(const std::string& group, const char* why, bool ipv6 = false);

  std::string _bind_address;
  std::uint16_t _bind_port;
  std::string _multicast_iface;
  std::vector<std::string> _ifaces;  // the addresses memberships are made on
  Clock clock_;
  std::shared_ptr<Shared> shared_;

  // Guards everything below; never held while waiting for a thread.
  mutable std::mutex mutex_;
  std::shared_ptr<Run> run_;                             // present from start to stop
  std::vector<std::shared_ptr<Receiver>> _sockets;       // IPv4
  std::vector<std::shared_ptr<Receiver>> _ipv6_sockets;  // IPv6, all on the epoll thread
  std::vector<Ipv6Interface> _ipv6_ifaces;               // chosen at start
  std::vector<std::unique_ptr<ThreadHandle>> _threads;
  std::unique_ptr<ThreadHandle> _process_thread;
  std::set<Membership> _joined;
  StopWaits waits_;
  std::optional<std::vector<int>> start_universes_;
  IpFamilies families_ = IpFamilies::v4;
  bool refusal_reported_ = false;
};

}  // namespace tessara
