#include "net/sacn_socket.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "base/ip_address.h"
#include "base/logger.h"
#include "base/text_format.h"
#include "base/thread_name.h"
#include "e131/groups.h"
#include "net/capture_file.h"
#include "net/network_hints.h"
#include "net/network_interfaces.h"
#include "net/platform_net.h"

namespace tessara {
namespace {

// The system's running drop count of one socket (SO_RXQ_OVFL), folded into the set's total.
// Only the thread that reads the socket touches `last`.
struct DropCounter {
  std::shared_ptr<std::atomic<std::uint64_t>> total;
  std::uint32_t last = 0;

  void update(std::optional<std::uint32_t> seen) {
    if (seen && *seen != last && total) {
      total->fetch_add(static_cast<std::uint32_t>(*seen - last), std::memory_order_relaxed);
      last = *seen;
    }
  }
};

constexpr std::array<std::string_view, 3> EXCLUDE_PREFIXES = {"127.", "169.254.", "172."};
constexpr std::array<std::string_view, 3> PREFER_PREFIXES = {"192.168.", "10.", "2."};
constexpr auto RECEIVE_TIMEOUT = std::chrono::milliseconds(100);
// The other sockets' threads wait longer: their wait ends only to look at the run's flag, and a
// stop shuts their sockets, which ends the wait at once. A silent socket then costs one wake-up
// in five seconds instead of fifty.
constexpr auto IDLE_RECEIVE_TIMEOUT = std::chrono::milliseconds(5000);
constexpr const char* ANY_ADDRESS = "0.0.0.0";
constexpr int ON = 1;
// Datagrams read per system call and handed to the queue in one go: enough that what a busy
// socket gathers over one RECEIVE_PAUSE (20 universes of two sources at 44 Hz) is one call.
constexpr std::size_t RECEIVE_BATCH = 64;
// A socket that turns busy (two datagrams less than BUSY_GAP apart) is read without waiting,
// once per round of the processing thread it is handed to, or RECEIVE_PAUSE apart by its own
// thread when that one is behind, for as long as datagrams keep coming within RECEIVE_TIMEOUT of
// each other: one wake-up per pause reads all that gathered, where a wait for the first datagram
// of each burst would wake for it alone and then again for the rest. A full batch is followed by
// the next read at once. Each datagram keeps the time the system received it, so no figure moves.
constexpr double BUSY_GAP = 0.01;
constexpr auto RECEIVE_PAUSE = std::chrono::microseconds(20000);
// Reads in a row that find nothing before a busy socket counts as silent again.
constexpr int SILENT_POLLS = static_cast<int>(RECEIVE_TIMEOUT / RECEIVE_PAUSE);
// Full batches the processing thread reads from one handed-over socket in a round, at most.
constexpr std::size_t HANDED_READS_PER_ROUND = 16;
// The processing thread starts a round of handling at most once per GATHER_PAUSE.
constexpr auto GATHER_PAUSE = std::chrono::microseconds(20000);

bool starts_with_any(const std::string& text, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&text](std::string_view prefix) { return text.starts_with(prefix); });
}

// One queued item: a datagram, a tick, or the stop marker.
struct Item {
  enum class Kind { Data, Periodic, Stop };
  Kind kind = Kind::Stop;
  std::vector<std::uint8_t> data;
  DatagramInfo info;  // the sender is info.source_ip and info.source_port
};

// The payload buffers of handled datagrams, handed back to the receive threads so that a steady
// flow allocates nothing. Bounded; what does not fit is freed.
class BufferPool {
 public:
  static constexpr std::size_t MAX_KEPT = 4096;

  // Takes the buffers of `items` (under the caller's lock).
  void give(std::deque<Item>& items) {
    for (Item& item : items) {
      if (kept_.size() >= MAX_KEPT) {
        break;
      }
      if (item.data.capacity() > 0) {
        item.data.clear();
        kept_.push_back(std::move(item.data));
      }
    }
  }
  // Moves up to `wanted` buffers into `out` (under the caller's lock).
  void take(std::vector<std::vector<std::uint8_t>>& out, std::size_t wanted) {
    while (out.size() < wanted && !kept_.empty()) {
      out.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }

 private:
  std::vector<std::vector<std::uint8_t>> kept_;
};

// Bounded first-in first-out queue: many producers that hand over batches, one consumer that
// takes everything queued so far in one go. When it holds `capacity` items, the oldest datagrams
// go to make room, and are counted.
class ItemQueue {
 public:
  ItemQueue(std::size_t capacity, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : capacity_(capacity), dropped_(std::move(dropped)) {}

  void push(Item item) {
    {
      std::lock_guard guard(mutex_);
      make_room(1);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Queues `batch` and refills `spares` with up to `spares_wanted` recycled buffers.
  void push_batch(std::vector<Item>& batch, std::vector<std::vector<std::uint8_t>>& spares,
                  std::size_t spares_wanted) {
    if (batch.empty()) {
      return;
    }
    {
      std::lock_guard guard(mutex_);
      make_room(batch.size());
      for (Item& item : batch) {
        items_.push_back(std::move(item));
      }
      pool_.take(spares, spares_wanted);
    }
    batch.clear();
    ready_.notify_one();
  }

  // Everything queued; `handled`, the last batch, gives its buffers back first. With `wait`,
  // waits for an item or a `poke` when nothing is queued.
  std::deque<Item> take_all(std::deque<Item>&& handled, bool wait) {
    std::unique_lock lock(mutex_);
    pool_.give(handled);
    handled.clear();
    if (wait) {
      ready_.wait(lock, [this] { return !items_.empty() || poked_; });
    }
    poked_ = false;
    std::swap(items_, handled);
    return std::move(handled);
  }

  // Ends the consumer's wait without an item: it has work beside the queue.
  void poke() {
    {
      std::lock_guard guard(mutex_);
      poked_ = true;
    }
    ready_.notify_one();
  }

  // Refills `spares` with up to `wanted` recycled buffers.
  void take_spares(std::vector<std::vector<std::uint8_t>>& spares, std::size_t wanted) {
    std::lock_guard guard(mutex_);
    pool_.take(spares, wanted);
  }

  std::uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }
  void count_dropped(std::uint64_t n) { dropped_->fetch_add(n, std::memory_order_relaxed); }

 private:
  void make_room(std::size_t incoming) {
    while (!items_.empty() && items_.size() + incoming > capacity_ &&
           items_.front().kind != Item::Kind::Stop) {
      if (items_.front().kind == Item::Kind::Data) {
        dropped_->fetch_add(1, std::memory_order_relaxed);
      }
      items_.pop_front();
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool poked_ = false;
  BufferPool pool_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// The wall clock, only ever used to measure how long a datagram waited in its socket.
double wall_clock_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Reads one batch from `socket` into `items`; false when the socket has failed or was shut.
struct BatchReader {
  static constexpr std::size_t STORAGE_BYTES =
      RECEIVE_BATCH * MulticastReceiverSocket::MAX_DATAGRAM;
  // Left unfilled: the system writes the slots, and those of a quiet socket's batch that it never
  // reaches cost no memory.
  std::unique_ptr<std::uint8_t[]> storage =
      std::make_unique_for_overwrite<std::uint8_t[]>(STORAGE_BYTES);
  std::array<net::UdpSocket::Received, RECEIVE_BATCH> got{};
  std::vector<Item> items;
  std::vector<std::vector<std::uint8_t>> spares;  // recycled payload buffers
  double last_arrival = 0.0;  // system receive time of the last datagram read, wall clock
  bool busy = false;          // the last batch followed the one before within BUSY_GAP

  net::UdpSocket::ReceiveStatus read(const net::UdpSocket& socket, bool dont_wait,
                                     const Clock& clock, DropCounter& drops) {
    const net::UdpSocket::Batch batch =
        socket.receive_batch(std::span(storage.get(), STORAGE_BYTES),
                             MulticastReceiverSocket::MAX_DATAGRAM, got, dont_wait);
    busy = false;
    if (batch.status != net::UdpSocket::ReceiveStatus::Datagram) {
      return batch.status;
    }
    drops.update(batch.kernel_drops);
    // The queue carries times of `clock`; a datagram that waited in the socket is dated back by
    // the wait the system measured.
    const double now = clock();
    const double wall_now = wall_clock_seconds();
    const double first_arrival = got[0].arrival_wall_time;
    busy = first_arrival > 0.0 && first_arrival - last_arrival < BUSY_GAP;
    for (std::size_t i = 0; i < batch.count; ++i) {
      net::UdpSocket::Received& r = got[i];
      if (r.arrival_wall_time > 0.0) {
        last_arrival = r.arrival_wall_time;
      }
      if (r.status != net::UdpSocket::ReceiveStatus::Datagram) {
        continue;  // no E1.31 packet is that long; a cut copy would only mislead the parser
      }
      const std::uint8_t* data = storage.get() + i * MulticastReceiverSocket::MAX_DATAGRAM;
      // Clamped, so that a step of the wall clock cannot move a datagram far.
      const double waited =
          r.arrival_wall_time > 0.0 ? std::clamp(wall_now - r.arrival_wall_time, 0.0, 1.0) : 0.0;
      const DatagramInfo info{capture::recorded_time(now - waited), r.sender_ip, r.sender.port,
                              r.destination_ip, r.interface_index};
      std::vector<std::uint8_t> payload;
      if (!spares.empty()) {
        payload = std::move(spares.back());
        spares.pop_back();
      }
      payload.assign(data, data + r.size);
      items.push_back(Item{Item::Kind::Data, std::move(payload), info});
    }
    return batch.count == got.size() ? net::UdpSocket::ReceiveStatus::Datagram
                                     : net::UdpSocket::ReceiveStatus::TimedOut;
  }
};

// The membership limit per socket the system reports, or nothing off Linux.
std::optional<int> system_membership_limit() {
  std::ifstream file("/proc/sys/net/ipv4/igmp_max_memberships");
  int value = 0;
  if (file >> value) {
    return value;
  }
  return std::nullopt;
}

// Asks for a large receive buffer; a process that may exceed net.core.rmem_max forces it.
void request_receive_buffer(net::UdpSocket& socket, int bytes) {
#if defined(SO_RCVBUFFORCE)
  if (socket.try_set_option(SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return;
  }
#endif
  // The system caps this request instead of refusing it; what was granted is read back later.
  socket.try_set_option(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// The universe's IPv6 group on the interface with index `index`, for the universe's IPv4 group
// text "239.255.H.L"; nothing for any other text.
std::optional<ipv6_mreq> ipv6_membership_request(const std::string& group, unsigned index) {
  const auto address = net::parse_ipv4(group);
  if (!address) {
    return std::nullopt;
  }
  const std::uint32_t host = ntohl(address->s_addr);
  if ((host >> 16) != 0xefff) {
    return std::nullopt;
  }
  const auto bytes = universe_group_ipv6_bytes(static_cast<int>(host & 0xffff));
  ipv6_mreq request{};
  std::copy(bytes.begin(), bytes.end(), request.ipv6mr_multiaddr.s6_addr);
  request.ipv6mr_interface = index;
  return request;
}

// The options every receive socket of either family gets: a shared port, a report of the
// system's drops and of each datagram's arrival time, and a large buffer.
void configure_receive_socket(net::UdpSocket& socket) {
  socket.set_option(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
#if defined(SO_RXQ_OVFL)
  // Each datagram then carries the socket's count of drops for want of buffer space.
  socket.try_set_option(SOL_SOCKET, SO_RXQ_OVFL, &ON, sizeof ON);
#endif
#if defined(SO_TIMESTAMPNS)
  // Each datagram then carries the time the system received it.
  socket.try_set_option(SOL_SOCKET, SO_TIMESTAMPNS, &ON, sizeof ON);
#endif
  request_receive_buffer(socket, MulticastReceiverSocket::RECEIVE_BUFFER_BYTES);
}

std::optional<ip_mreq> membership_request(const std::string& group, const std::string& iface) {
  const auto group_address = net::parse_ipv4(group);
  const auto iface_address = net::parse_ipv4(iface);
  if (!group_address || !iface_address) {
    return std::nullopt;
  }
  ip_mreq request{};
  request.imr_multiaddr = *group_address;
  request.imr_interface = *iface_address;
  return request;
}

}  // namespace

std::optional<IpFamilies> parse_ip_families(std::string_view text) {
  if (text == "4") {
    return IpFamilies::v4;
  }
  if (text == "6") {
    return IpFamilies::v6;
  }
  if (text == "both") {
    return IpFamilies::both;
  }
  return std::nullopt;
}

std::string_view ip_families_text(IpFamilies families) {
  switch (families) {
    case IpFamilies::v4:
      return "4";
    case IpFamilies::v6:
      return "6";
    case IpFamilies::both:
      break;
  }
  return "both";
}

std::string universe_group(int universe) {
  return text::dotted_quad(e131::universe_group_v4(universe));
}

std::string universe_group_ipv6(int universe) {
  return IpAddress::v6(e131::universe_group_v6(universe)).to_string();
}

std::array<std::uint8_t, 16> universe_group_ipv6_bytes(int universe) {
  return e131::universe_group_v6(universe);
}

std::string detect_lan_iface(const HostAddressResolver& resolve) {
  std::optional<std::vector<std::string>> addresses;
  try {
    addresses = resolve();
  } catch (const std::exception&) {
    return ANY_ADDRESS;
  }
  if (!addresses) {
    return ANY_ADDRESS;
  }
  std::deque<std::string> candidates;
  for (const std::string& address : *addresses) {
    if (starts_with_any(address, EXCLUDE_PREFIXES)) {
      continue;
    }
    if (starts_with_any(address, PREFER_PREFIXES)) {
      candidates.push_front(address);
    } else if (address != ANY_ADDRESS) {
      candidates.push_back(address);
    }
  }
  return candidates.empty() ? std::string(ANY_ADDRESS) : candidates.front();
}

std::string detect_lan_iface() {
  return detect_lan_iface(net::resolve_own_host_ipv4);
}

// What the set and all its threads share for the set's whole life.
struct MulticastReceiverSocket::Shared {
  std::shared_ptr<std::atomic<std::uint64_t>> kernel_drops =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> queue_drops =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> refused_joins{0};
  std::mutex listener_mutex;
  std::shared_ptr<DatagramListener> listener;
  std::atomic<std::uint64_t> listener_version{0};  // counts changes of `listener`
  // The sender of the datagram being handled: bit 48 set, the port in bits 32-47, the IPv4
  // address in bits 0-31; 0 for none. An IPv6 sender sets bit 49 instead of the address, which
  // is then `ipv6_source`, under `ipv6_source_mutex`.
  static constexpr std::uint64_t SOURCE_SET = std::uint64_t{1} << 48;
  static constexpr std::uint64_t SOURCE_IPV6 = std::uint64_t{1} << 49;
  std::atomic<std::uint64_t> source{0};
  mutable std::mutex ipv6_source_mutex;
  IpAddress ipv6_source;

  // The listener, read again only when it changed since `version`.
  void refresh_listener(std::shared_ptr<DatagramListener>& held, std::uint64_t& version) {
    const std::uint64_t now = listener_version.load(std::memory_order_acquire);
    if (now != version || !held) {
      std::lock_guard guard(listener_mutex);
      held = listener;
      version = listener_version.load(std::memory_order_relaxed);
    }
  }
  void set_source(const DatagramInfo& info) {
    const IpAddress& sender = info.source_ip;
    const std::uint64_t port = std::uint64_t{info.source_port} << 32;
    if (!sender.is_v6()) {
      source.store(SOURCE_SET | port | sender.v4_host_order(), std::memory_order_relaxed);
      return;
    }
    {
      std::lock_guard guard(ipv6_source_mutex);
      ipv6_source = sender;
    }
    source.store(SOURCE_SET | SOURCE_IPV6 | port, std::memory_order_relaxed);
  }
  void clear_source() { source.store(0, std::memory_order_relaxed); }
};

// One start..stop: its threads watch its own flag, so threads left over from an earlier run never
// mistake a later start for theirs.
struct MulticastReceiverSocket::Run {
  explicit Run(std::shared_ptr<std::atomic<std::uint64_t>> queue_drops)
      : queue(MAX_QUEUED_DATAGRAMS, std::move(queue_drops)) {}

  std::atomic<bool> running{true};
  ItemQueue queue;
  // Sockets beyond the start set share one receive thread that waits on them all with epoll;
  // the epoll data of each is its index here. The thread shares the run, so the descriptors
  // live until it has ended.
  std::mutex extra_mutex;
  std::vector<std::shared_ptr<Receiver>> extra;
  int epoll_fd = -1;
  // Whether the epoll thread sends the ticks: so when no IPv4 socket does (IPv6 alone).
  std::atomic<bool> epoll_ticks{false};
  // Busy sockets their receive threads hand to the processing thread, which reads them itself
  // on its rounds until they fall silent (see _recv_loop); it takes them from `offered`.
  // A receive thread whose socket no round has read for as long as a wait lasts takes it back.
  std::mutex handover_mutex;
  std::condition_variable handed_back;
  std::vector<std::shared_ptr<Receiver>> offered;
  std::uint64_t handed_rounds = 0;  // rounds that read the handed sockets

  // Gives `receiver` back to its receive thread, under handover_mutex; `silent`: for silence,
  // not for being behind. The caller then notifies handed_back.
  static void give_back_locked(Receiver& receiver, bool silent);
  // Ends the waits of receive threads whose sockets are handed over; after `running` is false.
  void wake_handed_over() {
    { std::lock_guard guard(handover_mutex); }
    handed_back.notify_all();
  }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (epoll_fd >= 0) {
      ::close(epoll_fd);
    }
  }
};

struct MulticastReceiverSocket::Receiver {
  net::UdpSocket socket;
  // Every membership asked of this socket, joined or not: (group, interface address), the group
  // as the universe's IPv4 text also on an IPv6 socket.
  std::vector<std::pair<std::string, std::string>> groups;
  bool ipv6 = false;
  int memberships = 0;  // changed under the set's mutex
  DropCounter drops;
  // Under the run's handover_mutex: whether the processing thread reads the socket now, and
  // whether it gave it back because the socket fell silent (rather than because it was behind).
  // `offers` counts the hand-overs, so that the processing thread knows a socket it holds from
  // an earlier one, taken back since, from the current one.
  bool with_processor = false;
  bool given_back_silent = false;
  std::uint64_t offers = 0;
};

void MulticastReceiverSocket::Run::give_back_locked(Receiver& receiver, bool silent) {
  receiver.with_processor = false;
  receiver.given_back_silent = silent;
}

// A named thread with a timed join.
class MulticastReceiverSocket::ThreadHandle {
 public:
  ThreadHandle(const std::string& name, std::function<void()> body)
      : done_(std::make_shared<Done>()) {
    thread_ = std::thread([name, body = std::move(body), done = done_]() mutable {
      set_current_thread_name(name);
      body();
      body = nullptr;  // drop what the body shares before reporting the end
      done->set();
    });
    // Named from here as well, so the name is in place when the owner goes on.
    set_thread_name(thread_, name);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() {
    if (thread_.joinable()) {
      thread_.detach();
    }
  }

  // Waits up to `seconds` for the thread; joins it when it ended, otherwise leaves it to end by
  // itself (it owns everything it touches).
  void finish(double seconds) {
    if (!thread_.joinable()) {
      return;
    }
    if (thread_.get_id() == std::this_thread::get_id() || !done_->wait_for(seconds)) {
      thread_.detach();
      return;
    }
    thread_.join();
  }

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;

    void set() {
      {
        std::lock_guard guard(mutex);
        value = true;
      }
      changed.notify_all();
    }
    bool wait_for(double seconds) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                              [this] { return value; });
    }
  };

  std::shared_ptr<Done> done_;
  std::thread thread_;
};

MulticastReceiverSocket::MulticastReceiverSocket(std::string bind_address, std::uint16_t bind_port,
                                                 std::string multicast_iface, Clock clock)
    : _bind_address(std::move(bind_address)),
      _bind_port(bind_port),
      _multicast_iface(std::move(multicast_iface)),
      clock_(std::move(clock)),
      shared_(std::make_shared<Shared>()) {
  if (_multicast_iface.empty()) {
    _multicast_iface = net::joins_need_explicit_iface() ? detect_lan_iface() : ANY_ADDRESS;
  }
  _ifaces = is_multi_selection(_multicast_iface) ? selection_addresses(_multicast_iface)
                                                 : std::vector<std::string>{_multicast_iface};
  if (_ifaces.empty()) {
    _ifaces.push_back(ANY_ADDRESS);
  }
}

MulticastReceiverSocket::~MulticastReceiverSocket() {
  stop();
}

void MulticastReceiverSocket::set_listener(std::shared_ptr<DatagramListener> listener) {
  std::lock_guard guard(shared_->listener_mutex);
  shared_->listener = std::move(listener);
  shared_->listener_version.fetch_add(1, std::memory_order_release);
}

std::optional<SourceAddress> MulticastReceiverSocket::last_source_addr() const {
  const std::uint64_t source = shared_->source.load(std::memory_order_relaxed);
  if (source == 0) {
    return std::nullopt;
  }
  const auto port = static_cast<std::uint16_t>(source >> 32);
  if ((source & Shared::SOURCE_IPV6) != 0) {
    std::lock_guard guard(shared_->ipv6_source_mutex);
    return SourceAddress{shared_->ipv6_source.to_string(), port};
  }
  in_addr address{};
  address.s_addr = htonl(static_cast<std::uint32_t>(source));
  return SourceAddress{net::ipv4_text(address), port};
}

bool MulticastReceiverSocket::running() const {
  std::lock_guard guard(mutex_);
  return run_ != nullptr;
}

std::size_t MulticastReceiverSocket::socket_count() const {
  std::lock_guard guard(mutex_);
  return _sockets.size() + _ipv6_sockets.size();
}

std::set<std::string> MulticastReceiverSocket::joined_groups() const {
  std::lock_guard guard(mutex_);
  std::set<std::string> groups;
  for (const auto& membership : _joined) {
    groups.insert(membership.group);
  }
  return groups;
}

std::size_t MulticastReceiverSocket::membership_count() const {
  std::lock_guard guard(mutex_);
  return _joined.size();
}

std::size_t MulticastReceiverSocket::ipv6_membership_count() const {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(
      std::count_if(_joined.begin(), _joined.end(), [](const Membership& m) { return m.ipv6; }));
}

std::vector<unsigned> MulticastReceiverSocket::ipv6_interfaces() const {
  std::lock_guard guard(mutex_);
  std::vector<unsigned> indexes;
  for (const Ipv6Interface& iface : _ipv6_ifaces) {
    indexes.push_back(iface.index);
  }
  return indexes;
}

std::vector<int> MulticastReceiverSocket::receive_buffer_sizes() const {
  std::lock_guard guard(mutex_);
  std::vector<int> sizes;
  for (const auto* family : {&_sockets, &_ipv6_sockets}) {
    for (const auto& receiver : *family) {
      sizes.push_back(receiver->socket.get_int_option(SOL_SOCKET, SO_RCVBUF).value_or(0));
    }
  }
  return sizes;
}

std::uint64_t MulticastReceiverSocket::kernel_drops() const {
  return shared_->kernel_drops->load(std::memory_order_relaxed);
}

std::uint64_t MulticastReceiverSocket::queue_drops() const {
  return shared_->queue_drops->load(std::memory_order_relaxed);
}

std::uint64_t MulticastReceiverSocket::refused_joins() const {
  return shared_->refused_joins.load();
}

bool MulticastReceiverSocket::deliver(std::span<const std::uint8_t> data,
                                      const DatagramInfo& info) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard guard(mutex_);
    run = run_;
  }
  if (!run) {
    return false;
  }
  DatagramInfo dated = info;
  dated.receive_time = capture::recorded_time(info.receive_time);
  run->queue.push(
      Item{Item::Kind::Data, std::vector<std::uint8_t>(data.begin(), data.end()), dated});
  return true;
}

void MulticastReceiverSocket::set_stop_waits(StopWaits waits) {
  std::lock_guard guard(mutex_);
  waits_ = waits;
}

void MulticastReceiverSocket::start() {
  std::lock_guard guard(mutex_);
  if (run_) {
    // A second run over the first would leave the first one's threads running for good.
    throw std::logic_error("MulticastReceiverSocket is already running");
  }
  run_ = std::make_shared<Run>(shared_->queue_drops);
  _process_thread = std::make_unique<ThreadHandle>("sacn-processor", [shared = shared_, run = run_,
                                                                      clock = clock_] {
    double last_report = clock();
    std::uint64_t reported = 0;
    std::shared_ptr<DatagramListener> listener;
    std::uint64_t listener_version = 0;
    std::deque<Item> batch;
    // The busy sockets handed over by their receive threads, read here once per round.
    struct Handed {
      std::shared_ptr<Receiver> receiver;
      std::uint64_t offer = 0;  // the receiver's `offers` when taken
      int empty_polls = 0;      // rounds in a row that found nothing
    };
    std::vector<Handed> handed;
    BatchReader reader;
    const auto give_back_all = [&run, &handed] {
      {
        std::lock_guard guard(run->handover_mutex);
        for (const Handed& h : handed) {
          if (h.receiver->offers == h.offer) {
            Run::give_back_locked(*h.receiver, false);
          }
        }
      }
      handed.clear();
      run->handed_back.notify_all();
    };
    // However this thread ends, the receive threads get their sockets back.
    struct AtEnd {
      const decltype(give_back_all)& give_back;
      ~AtEnd() { give_back(); }
    } at_end{give_back_all};
    while (true) {
      std::size_t handled = 0;
      // Taken before the queue: what a receive thread queued before handing its socket over is
      // then in this round's batch, ahead of what is read from the socket below.
      {
        std::lock_guard guard(run->handover_mutex);
        for (std::shared_ptr<Receiver>& receiver : run->offered) {
          const std::uint64_t offer = receiver->offers;
          handed.push_back(Handed{std::move(receiver), offer});
        }
        run->offered.clear();
      }
      batch = run->queue.take_all(std::move(batch), handed.empty());
      const auto round_start = std::chrono::steady_clock::now();
      double now = clock();
      if (!handed.empty()) {
        bool gave_back = false;
        {
          // Held while reading, so that no receive thread takes its socket back meanwhile.
          std::lock_guard guard(run->handover_mutex);
          ++run->handed_rounds;
          for (auto h = handed.begin(); h != handed.end();) {
            Receiver& receiver = *h->receiver;
            if (!receiver.with_processor || receiver.offers != h->offer) {
              h = handed.erase(h);  // taken back by its thread
              continue;
            }
            bool got = false;
            bool failed = false;
            // A full batch is followed by another read, up to what a round takes from a socket.
            for (std::size_t reads = 0; reads < HANDED_READS_PER_ROUND; ++reads) {
              if (reader.spares.size() < RECEIVE_BATCH) {
                run->queue.take_spares(reader.spares, RECEIVE_BATCH);
              }
              const net::UdpSocket::ReceiveStatus status =
                  reader.read(receiver.socket, true, clock, receiver.drops);
              got = got || !reader.items.empty();
              for (Item& item : reader.items) {
                batch.push_back(std::move(item));
              }
              reader.items.clear();
              failed = status == net::UdpSocket::ReceiveStatus::Failed;
              if (status != net::UdpSocket::ReceiveStatus::Datagram) {
                break;
              }
            }
            h->empty_polls = got ? 0 : h->empty_polls + 1;
            if (failed || h->empty_polls >= SILENT_POLLS) {
              Run::give_back_locked(receiver, true);
              gave_back = true;
              h = handed.erase(h);
            } else {
              ++h;
            }
          }
        }
        if (gave_back) {
          run->handed_back.notify_all();
        }
      }
      for (Item& item : batch) {
        if (item.kind == Item::Kind::Stop) {
          return;  // whatever was queued after the marker is dropped with the batch
        }
        if ((++handled & 63) == 0) {
          now = clock();
        }
        if (item.kind == Item::Kind::Data && now - item.info.receive_time > MAX_QUEUE_AGE) {
          // Behind by more than the bound: what is shown must stay current, so the oldest
          // datagrams go, and are counted.
          run->queue.count_dropped(1);
          continue;
        }
        shared->refresh_listener(listener, listener_version);
        if (!listener) {
          continue;
        }
        try {
          if (item.kind == Item::Kind::Data) {
            shared->set_source(item.info);
            struct ClearSource {
              Shared& s;
              ~ClearSource() { s.clear_source(); }
            } clear{*shared};
            listener->on_datagram(item.data, item.info);
          } else {
            listener->on_periodic(item.info.receive_time);
          }
        } catch (const std::exception& error) {
          // One bad item must not end reception for all the others.
          logger::sacn().error("listener failed: {}", error.what());
        }
      }
      // Between batches the listener is not held: whoever replaced it may be waiting for it to go.
      listener.reset();
      // The receive threads hand over a few datagrams each per wake-up, and the handed sockets
      // gather theirs: a pause until GATHER_PAUSE after the start of this round lets them, so
      // that one wake-up here handles all of them. A round that took longer is followed at once,
      // and the handed sockets go back to their own threads, which keep up on their own.
      // Datagrams carry their receive times, so nothing measured moves.
      if (const auto spent = std::chrono::steady_clock::now() - round_start; spent < GATHER_PAUSE) {
        std::this_thread::sleep_for(GATHER_PAUSE - spent);
      } else if (!handed.empty()) {
        give_back_all();
      }
      // At most one line a second about the datagrams dropped for being late.
      const std::uint64_t dropped = run->queue.dropped();
      if (dropped != reported && now - last_report >= 1.0) {
        logger::sacn().warn(
            "processing queue behind: {} datagrams dropped in the last {:.1f} s (older than "
            "{:.1f} s or beyond {} queued), {} in this run",
            dropped - reported, now - last_report, MAX_QUEUE_AGE, MAX_QUEUED_DATAGRAMS, dropped);
        reported = dropped;
        last_report = now;
      } else if (dropped == reported) {
        last_report = std::max(last_report, now - 1.0);
      }
    }
  });

  std::printf("[sACN] マルチキャストインターフェイス: %s\n", _multicast_iface.c_str());
  std::fflush(stdout);
  logger::sacn().info("MulticastReceiverSocket: multicast_iface={} IP_MULTICAST_LOOP=1",
                      _multicast_iface);
  if (const auto limit = system_membership_limit()) {
    logger::sacn().debug("system allows {} group memberships per socket", *limit);
  }
  std::vector<int> universes = start_universes_.value_or(std::vector<int>{});
  if (!start_universes_) {
    for (int u = 1; u <= PRELOAD_UNIVERSES; ++u) {
      universes.push_back(u);
    }
  }
  if (has_ipv4(families_)) {
    start_ipv4(universes);
  }
  if (has_ipv6(families_)) {
    start_ipv6(universes);
  }
}

void MulticastReceiverSocket::start_ipv4(const std::vector<int>& universes) {
  // Each universe takes one membership per interface.
  const std::size_t per_socket =
      std::max<std::size_t>(1, static_cast<std::size_t>(UNIVERSES_PER_SOCKET) / _ifaces.size());
  const std::size_t on_start_sockets = std::min(universes.size(), START_SOCKETS * per_socket);
  for (std::size_t first = 0; first < on_start_sockets; first += per_socket) {
    const std::size_t last = std::min(first + per_socket, on_start_sockets);
    _create_socket(std::vector<int>(universes.begin() + static_cast<std::ptrdiff_t>(first),
                                    universes.begin() + static_cast<std::ptrdiff_t>(last)));
  }
  if (universes.empty()) {
    _create_socket({});  // joins nothing; unicast and flooded multicast still come in
  }
  const std::size_t n = _sockets.size();
  if (!start_universes_) {
    logger::sacn().info(
        "MulticastReceiverSocket: {} sockets, universes 1-{} pre-joined on iface {}", n,
        PRELOAD_UNIVERSES, _multicast_iface);
    std::printf("[sACN] %zu 受信ソケット起動, Universe 1-%d マルチキャスト参加済み (iface=%s)\n", n,
                PRELOAD_UNIVERSES, _multicast_iface.c_str());
  } else {
    logger::sacn().info("MulticastReceiverSocket: {} sockets, {} universes joined on iface {}", n,
                        universes.size(), _multicast_iface);
    std::printf("[sACN] %zu 受信ソケット起動, %zu Universe マルチキャスト参加済み (iface=%s)\n", n,
                universes.size(), _multicast_iface.c_str());
  }
  std::fflush(stdout);
  // Beyond what the start sockets hold, as later joins are made.
  for (std::size_t i = on_start_sockets; i < universes.size(); ++i) {
    for (const std::string& iface : _ifaces) {
      join_on(universe_group(universes[i]), iface);
    }
  }
}

void MulticastReceiverSocket::start_ipv6(const std::vector<int>& universes) {
  _choose_ipv6_interfaces();
  const bool alone = !has_ipv4(families_);
  run_->epoll_ticks.store(alone);
  if (_ipv6_ifaces.empty() && !alone) {
    return;  // said in one line; IPv4 carries on
  }
  try {
    // One socket even when it joins nothing: unicast over IPv6 still comes in.
    _create_ipv6_socket();
  } catch (const std::system_error& error) {
    if (alone) {
      throw;
    }
    logger::sacn().warn("IPv6: cannot open a socket ({}); receiving over IPv4 only", error.what());
    _ipv6_ifaces.clear();
    return;
  }
  for (const int universe : universes) {
    const std::string group = universe_group(universe);
    for (const Ipv6Interface& iface : _ipv6_ifaces) {
      join_on_ipv6(group, iface);
    }
  }
  std::string indexes;
  for (const Ipv6Interface& iface : _ipv6_ifaces) {
    if (!indexes.empty()) {
      indexes += ',';
    }
    indexes += std::to_string(iface.index);
  }
  logger::sacn().info(
      "MulticastReceiverSocket: {} IPv6 sockets, {} IPv6 memberships on interface index {}",
      _ipv6_sockets.size(),
      std::count_if(_joined.begin(), _joined.end(), [](const Membership& m) { return m.ipv6; }),
      indexes.empty() ? "(none)" : indexes);
}

void MulticastReceiverSocket::_choose_ipv6_interfaces() {
  _ipv6_ifaces.clear();
  std::vector<std::string> without;
  for (const std::string& iface : _ifaces) {
    // 0.0.0.0: the system chooses the interface of each membership, as for IPv4.
    const std::optional<unsigned> index =
        iface == ANY_ADDRESS ? std::optional<unsigned>(0) : net::interface_index_of_ipv4(iface);
    if (index && net::interface_has_ipv6(*index)) {
      _ipv6_ifaces.push_back({iface, *index});
    } else {
      without.push_back(iface == ANY_ADDRESS ? std::string("this host") : iface);
    }
  }
  if (!without.empty()) {
    std::string names;
    for (const std::string& name : without) {
      if (!names.empty()) {
        names += ", ";
      }
      names += name;
    }
    logger::sacn().warn(
        "IPv6: no IPv6 address on {}; {}", names,
        has_ipv4(families_) ? "receiving there over IPv4 only" : "nothing is joined there");
  }
}

void MulticastReceiverSocket::_create_socket(const std::vector<int>& universes) {
  auto receiver = std::make_shared<Receiver>();
  receiver->drops.total = shared_->kernel_drops;
  receiver->socket = net::UdpSocket::open();
  net::UdpSocket& socket = receiver->socket;
  configure_receive_socket(socket);
#if defined(IP_MULTICAST_ALL)
  // Linux otherwise hands every socket bound to the port the datagrams of every group that any
  // socket of the host joined: each datagram would arrive once per socket of the set.
  socket.set_option(IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL");
#endif
  socket.set_option(IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP");
  // Each datagram then tells which group (or our own address) it was sent to, and on which
  // interface it came in.
  socket.set_option(IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO");
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  socket.bind(any, _bind_port);

  std::vector<std::string> joined;
  for (const int universe : universes) {
    const std::string group = universe_group(universe);
    for (const std::string& iface : _ifaces) {
      receiver->groups.emplace_back(group, iface);
      if (_try_join(receiver.get(), group, iface) && (joined.empty() || joined.back() != group)) {
        joined.push_back(group);
      }
    }
  }
  if (!joined.empty()) {
    logger::sacn().debug("socket#{}: joined {}..{} on iface {}", _sockets.size(), joined.front(),
                         joined.back(), _multicast_iface);
  }
  const bool send_periodic = _sockets.empty();
  socket.set_receive_timeout(send_periodic ? RECEIVE_TIMEOUT : IDLE_RECEIVE_TIMEOUT);
  const bool extra = _sockets.size() >= START_SOCKETS;
  _sockets.push_back(receiver);
  if (extra) {
    _serve_extra(receiver);
    return;
  }
  const std::string name = fmt::format("sacn-recv-{}", _threads.size() + 1);
  _threads.push_back(
      std::make_unique<ThreadHandle>(name, [run = run_, receiver, send_periodic, clock = clock_] {
        _recv_loop(*run, receiver, send_periodic, clock);
      }));
}

void MulticastReceiverSocket::_create_ipv6_socket() {
  auto receiver = std::make_shared<Receiver>();
  receiver->ipv6 = true;
  receiver->drops.total = shared_->kernel_drops;
  receiver->socket = net::UdpSocket::open_ipv6();
  net::UdpSocket& socket = receiver->socket;
  // IPv4 has sockets of its own; without this the first socket here would take its datagrams too.
  socket.set_option(IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY");
  configure_receive_socket(socket);
#if defined(IPV6_MULTICAST_ALL)
  // As IP_MULTICAST_ALL for IPv4: each socket gets the groups it joined itself, no others.
  socket.set_option(IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0, "IPV6_MULTICAST_ALL");
#endif
  socket.set_option(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1, "IPV6_MULTICAST_LOOP");
  // Each datagram then tells its destination group and the interface it came in on.
  socket.set_option(IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO");
  socket.bind(in6addr_any, _bind_port);
  _ipv6_sockets.push_back(receiver);
  _serve_extra(receiver);
}

void MulticastReceiverSocket::_serve_extra(const std::shared_ptr<Receiver>& receiver) {
  Run& run = *run_;
  if (run.epoll_fd < 0) {
    run.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (run.epoll_fd < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create epoll instance");
    }
    // One thread for every socket beyond the start set, however many groups are joined.
    const std::string name = fmt::format("sacn-recv-{}", _threads.size() + 1);
    _threads.push_back(std::make_unique<ThreadHandle>(
        name, [run = run_, clock = clock_] { _epoll_loop(*run, clock); }));
  }
  std::lock_guard guard(run.extra_mutex);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = static_cast<std::uint32_t>(run.extra.size());
  if (::epoll_ctl(run.epoll_fd, EPOLL_CTL_ADD, receiver->socket.fd(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot watch a receive socket");
  }
  run.extra.push_back(receiver);
}

bool MulticastReceiverSocket::_try_join(Receiver* receiver, const std::string& group,
                                        const std::string& iface) {
  if (receiver == nullptr) {
    return false;
  }
  const auto request = membership_request(group, iface);
  if (!request) {
    return false;
  }
  if (receiver->socket.try_set_option(IPPROTO_IP, IP_ADD_MEMBERSHIP, &*request, sizeof *request) !=
      0) {
    return false;
  }
  ++receiver->memberships;
  _joined.insert({group, iface, false});
  return true;
}

bool MulticastReceiverSocket::_try_join_ipv6(Receiver* receiver, const std::string& group,
                                             const Ipv6Interface& iface) {
  if (receiver == nullptr) {
    return false;
  }
  const auto request = ipv6_membership_request(group, iface.index);
  if (!request || receiver->socket.try_set_option(IPPROTO_IPV6, IPV6_JOIN_GROUP, &*request,
                                                  sizeof *request) != 0) {
    return false;
  }
  ++receiver->memberships;
  _joined.insert({group, iface.iface, true});
  return true;
}

void MulticastReceiverSocket::refuse_join(const std::string& group, const char* why, bool ipv6) {
  // One line per run, then only the count grows.
  if (shared_->refused_joins.fetch_add(1) == 0 || !refusal_reported_) {
    const std::string hint =
        ipv6 ? "; " + ipv6_membership_hint(system_file_reader(), IPV6_GROUPS_PER_SOCKET) : "";
    logger::sacn().warn("join refused for {}{} ({}); further refusals are counted, not logged{}",
                        group, ipv6 ? " over IPv6" : "", why, hint);
    refusal_reported_ = true;
  }
}

bool MulticastReceiverSocket::join_multicast(const std::string& group) {
  std::lock_guard guard(mutex_);
  return join_locked(group);
}

bool MulticastReceiverSocket::join_locked(const std::string& group) {
  if (!run_ || !net::parse_ipv4(group)) {
    return false;
  }
  bool joined = false;
  if (has_ipv4(families_)) {
    for (const std::string& iface : _ifaces) {
      joined = join_on(group, iface) || joined;
    }
  }
  for (const Ipv6Interface& iface : _ipv6_ifaces) {
    joined = join_on_ipv6(group, iface) || joined;
  }
  return joined;
}

bool MulticastReceiverSocket::join_on(const std::string& group, const std::string& iface) {
  if (!membership_request(group, iface)) {
    return false;
  }
  if (_joined.contains({group, iface, false})) {
    return true;
  }
  if (!_sockets.empty() && _try_join(_sockets.back().get(), group, iface)) {
    _sockets.back()->groups.emplace_back(group, iface);
    return true;
  }
  // A socket that holds no group yet refused it: another socket would refuse it too.
  if (!_sockets.empty() && _sockets.size() > START_SOCKETS && _sockets.back()->memberships == 0) {
    refuse_join(group, "the system refused the membership");
    return false;
  }
  if (_sockets.size() >= START_SOCKETS + MAX_EXTRA_SOCKETS) {
    refuse_join(group, "socket limit reached");
    return false;
  }
  _create_socket({});
  if (!_try_join(_sockets.back().get(), group, iface)) {
    refuse_join(group, "the system refused the membership");
    return false;
  }
  _sockets.back()->groups.emplace_back(group, iface);
  return true;
}

bool MulticastReceiverSocket::join_on_ipv6(const std::string& group, const Ipv6Interface& iface) {
  if (!ipv6_membership_request(group, iface.index)) {
    return false;
  }
  if (_joined.contains({group, iface.iface, true})) {
    return true;
  }
  Receiver* newest = _ipv6_sockets.empty() ? nullptr : _ipv6_sockets.back().get();
  if (newest != nullptr && newest->memberships < static_cast<int>(IPV6_GROUPS_PER_SOCKET)) {
    if (_try_join_ipv6(newest, group, iface)) {
      newest->groups.emplace_back(group, iface.iface);
      return true;
    }
    // A socket that holds no group yet refused it: another socket would refuse it too.
    if (newest->memberships == 0) {
      refuse_join(group, "the system refused the membership", true);
      return false;
    }
  }
  if (_ipv6_sockets.size() >= MAX_IPV6_SOCKETS) {
    refuse_join(group, "socket limit reached", true);
    return false;
  }
  _create_ipv6_socket();
  if (!_try_join_ipv6(_ipv6_sockets.back().get(), group, iface)) {
    refuse_join(group, "the system refused the membership", true);
    return false;
  }
  _ipv6_sockets.back()->groups.emplace_back(group, iface.iface);
  return true;
}

MulticastReceiverSocket::Rejoined MulticastReceiverSocket::rejoin_groups(int previous_index,
                                                                         const std::string& iface) {
  std::lock_guard guard(mutex_);
  Rejoined result;
  for (const auto& receiver : _sockets) {
    for (const auto& [group, on] : receiver->groups) {
      if (!iface.empty() && on != iface) {
        continue;
      }
      ++result.total;
      const auto request = membership_request(group, on);
      if (!request) {
        continue;
      }
      // Each drop is refused when there is nothing of that kind to drop; that is expected.
      if (previous_index != 0) {
        ip_mreqn stale{};
        stale.imr_multiaddr = request->imr_multiaddr;
        stale.imr_ifindex = previous_index;
        receiver->socket.try_set_option(IPPROTO_IP, IP_DROP_MEMBERSHIP, &stale, sizeof stale);
      }
      receiver->socket.try_set_option(IPPROTO_IP, IP_DROP_MEMBERSHIP, &*request, sizeof *request);
      if (_joined.erase({group, on, false}) > 0 && receiver->memberships > 0) {
        --receiver->memberships;
      }
      if (_try_join(receiver.get(), group, on)) {
        ++result.joined;
      }
    }
  }
  for (Ipv6Interface& entry : _ipv6_ifaces) {
    if (!iface.empty() && entry.iface != iface) {
      continue;
    }
    // The interface may come back with another index.
    const unsigned before = entry.index;
    if (entry.iface != ANY_ADDRESS) {
      entry.index = net::interface_index_of_ipv4(entry.iface).value_or(entry.index);
    }
    for (const auto& receiver : _ipv6_sockets) {
      for (const auto& [group, on] : receiver->groups) {
        if (on != entry.iface) {
          continue;
        }
        ++result.total;
        for (const unsigned stale : {static_cast<unsigned>(previous_index), before}) {
          if (const auto request = ipv6_membership_request(group, stale); request && stale != 0) {
            receiver->socket.try_set_option(IPPROTO_IPV6, IPV6_LEAVE_GROUP, &*request,
                                            sizeof *request);
          }
        }
        if (_joined.erase({group, on, true}) > 0 && receiver->memberships > 0) {
          --receiver->memberships;
        }
        if (_try_join_ipv6(receiver.get(), group, entry)) {
          ++result.joined;
        }
      }
    }
  }
  return result;
}

bool MulticastReceiverSocket::leave_multicast(const std::string& group) {
  std::lock_guard guard(mutex_);
  if (!net::parse_ipv4(group)) {
    return false;
  }
  for (const std::string& iface : _ifaces) {
    const auto request = membership_request(group, iface);
    if (!request) {
      continue;
    }
    for (const auto& receiver : _sockets) {
      // A socket that never joined the group refuses; that is expected.
      receiver->socket.try_set_option(IPPROTO_IP, IP_DROP_MEMBERSHIP, &*request, sizeof *request);
      std::erase(receiver->groups, std::pair{group, iface});
    }
    _joined.erase({group, iface, false});
  }
  for (const Ipv6Interface& iface : _ipv6_ifaces) {
    const auto request = ipv6_membership_request(group, iface.index);
    if (!request) {
      continue;
    }
    for (const auto& receiver : _ipv6_sockets) {
      const auto before = receiver->groups.size();
      std::erase(receiver->groups, std::pair{group, iface.iface});
      if (receiver->groups.size() != before &&
          receiver->socket.try_set_option(IPPROTO_IPV6, IPV6_LEAVE_GROUP, &*request,
                                          sizeof *request) == 0 &&
          receiver->memberships > 0) {
        --receiver->memberships;
      }
    }
    _joined.erase({group, iface.iface, true});
  }
  return true;
}

void MulticastReceiverSocket::stop() {
  std::vector<std::unique_ptr<ThreadHandle>> threads;
  std::unique_ptr<ThreadHandle> process_thread;
  StopWaits waits;
  {
    std::lock_guard guard(mutex_);
    if (!run_) {
      return;
    }
    run_->running.store(false);
    run_->wake_handed_over();
    {
      // What the sockets handed to the processing thread hold has reached the host before the
      // stop: it is queued ahead of the marker, as their own threads would have queued it.
      std::lock_guard handover(run_->handover_mutex);
      std::unique_ptr<BatchReader> reader;
      for (const auto& receiver : _sockets) {
        if (!receiver->with_processor) {
          continue;
        }
        if (!reader) {
          reader = std::make_unique<BatchReader>();
        }
        for (std::size_t reads = 0; reads < HANDED_READS_PER_ROUND; ++reads) {
          const net::UdpSocket::ReceiveStatus status =
              reader->read(receiver->socket, true, clock_, receiver->drops);
          run_->queue.push_batch(reader->items, reader->spares, 0);
          if (status != net::UdpSocket::ReceiveStatus::Datagram) {
            break;
          }
        }
      }
    }
    run_->queue.push(Item{});
    refusal_reported_ = false;
    for (const auto* family : {&_sockets, &_ipv6_sockets}) {
      for (const auto& receiver : *family) {
        receiver->socket.shutdown();
      }
    }
    // Each descriptor is closed when the last of the set and its thread lets go of it, so a
    // late receive thread never reads a number the system has given to someone else.
    _sockets.clear();
    _ipv6_sockets.clear();
    _ipv6_ifaces.clear();
    // The memberships end with the sockets; a later run must join its groups again.
    _joined.clear();
    threads = std::move(_threads);
    _threads.clear();
    process_thread = std::move(_process_thread);
    run_.reset();
    waits = waits_;
  }
  for (const auto& thread : threads) {
    thread->finish(waits.receive_thread);
  }
  if (process_thread) {
    process_thread->finish(waits.processing_thread);
  }
}

void MulticastReceiverSocket::_epoll_loop(Run& run, const Clock& clock) {
  constexpr int MAX_EVENTS = 64;
  constexpr int WAIT_MS = 100;
  std::array<epoll_event, MAX_EVENTS> events{};
  BatchReader reader;
  double last_tick = 0.0;
  while (run.running.load()) {
    const int n = ::epoll_wait(run.epoll_fd, events.data(), MAX_EVENTS, WAIT_MS);
    if (n < 0 && errno != EINTR) {
      return;
    }
    // Sending the ticks, this thread sends one whenever its wait runs out, and at least one per
    // wait's length while datagrams keep it awake: it serves every IPv6 universe, so busy
    // traffic must not starve the ticks.
    if (run.epoll_ticks.load(std::memory_order_relaxed)) {
      const double now = clock();
      if (n == 0 || now - last_tick >= WAIT_MS * 1e-3) {
        run.queue.push(Item{Item::Kind::Periodic, {}, DatagramInfo{now}});
        last_tick = now;
      }
    }
    for (int i = 0; i < n && run.running.load(); ++i) {
      std::shared_ptr<Receiver> receiver;
      {
        std::lock_guard guard(run.extra_mutex);
        if (events[i].data.u32 < run.extra.size()) {
          receiver = run.extra[events[i].data.u32];
        }
      }
      if (receiver) {
        // Level-triggered: one batch per ready socket per wake keeps the sockets fair.
        reader.read(receiver->socket, true, clock, receiver->drops);
        run.queue.push_batch(reader.items, reader.spares, RECEIVE_BATCH);
      }
    }
  }
}

void MulticastReceiverSocket::_recv_loop(Run& run, const std::shared_ptr<Receiver>& receiver,
                                         bool send_periodic, const Clock& clock) {
  ItemQueue& queue = run.queue;
  const net::UdpSocket& socket = receiver->socket;
  BatchReader reader;
  bool polling = false;  // reading without waiting, RECEIVE_PAUSE apart
  int empty_polls = 0;   // in a row
  // Whether a busy socket goes to the processing thread; not again until it fell silent once
  // the processing thread gave it back for being behind.
  bool may_hand_over = true;
  const auto fell_silent = [&] {
    polling = false;
    empty_polls = 0;
    may_hand_over = true;
    if (send_periodic) {
      queue.push(Item{Item::Kind::Periodic, {}, DatagramInfo{clock()}});
    }
  };
  while (run.running.load()) {
    const net::UdpSocket::ReceiveStatus status =
        reader.read(socket, polling, clock, receiver->drops);
    if (!run.running.load()) {
      return;
    }
    switch (status) {
      case net::UdpSocket::ReceiveStatus::Datagram:
      case net::UdpSocket::ReceiveStatus::TooLong:
        break;
      case net::UdpSocket::ReceiveStatus::TimedOut:
        if (!reader.items.empty()) {
          break;  // a batch that did not fill up
        }
        // Nothing came: once a busy socket has been silent for as long as a wait lasts, the
        // thread waits again, and that silence counts as a wait that ran out.
        if (!polling || ++empty_polls >= SILENT_POLLS) {
          fell_silent();
        }
        break;
      case net::UdpSocket::ReceiveStatus::Interrupted:
        break;
      case net::UdpSocket::ReceiveStatus::Failed:
        return;
    }
    if (!reader.items.empty()) {
      empty_polls = 0;
    }
    polling = polling || reader.busy;
    const bool full = reader.items.size() == RECEIVE_BATCH;
    queue.push_batch(reader.items, reader.spares, RECEIVE_BATCH);
    if (!polling || full || !run.running.load()) {
      continue;
    }
    if (!may_hand_over) {
      std::this_thread::sleep_for(RECEIVE_PAUSE);
      continue;
    }
    // One thread reading every busy socket once per pause wakes once where each socket's own
    // thread would wake once each. The batch just queued goes before anything the processing
    // thread reads from the socket, so the socket's datagrams keep their order.
    std::unique_lock lock(run.handover_mutex);
    receiver->with_processor = true;
    ++receiver->offers;
    run.offered.push_back(receiver);
    std::uint64_t rounds = run.handed_rounds;
    lock.unlock();
    queue.poke();
    lock.lock();
    while (receiver->with_processor && run.running.load()) {
      if (run.handed_back.wait_for(lock, RECEIVE_TIMEOUT) == std::cv_status::no_timeout) {
        continue;
      }
      if (receiver->with_processor && run.handed_rounds == rounds) {
        // No round read the handed sockets for as long as a wait lasts: the processing thread
        // is held up, and the socket is read here again, its datagrams queued and dated as they
        // come.
        Run::give_back_locked(*receiver, false);
        std::erase(run.offered, receiver);
      }
      rounds = run.handed_rounds;
    }
    const bool silent = receiver->given_back_silent;
    lock.unlock();
    if (!run.running.load()) {
      return;
    }
    if (silent) {
      fell_silent();
    } else {
      may_hand_over = false;  // the processing thread is behind: the socket is read here again
    }
  }
}

}  // namespace tessara
