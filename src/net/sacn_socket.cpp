#include "net/sacn_socket.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "base/thread_name.h"
#include "net/platform_net.h"

namespace tessara {
namespace {

constexpr std::array<std::string_view, 3> EXCLUDE_PREFIXES = {"127.", "169.254.", "172."};
constexpr std::array<std::string_view, 3> PREFER_PREFIXES = {"192.168.", "10.", "2."};
constexpr auto RECEIVE_TIMEOUT = std::chrono::milliseconds(100);
constexpr const char* ANY_ADDRESS = "0.0.0.0";

bool starts_with_any(const std::string& text, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&text](std::string_view prefix) { return text.starts_with(prefix); });
}

// One queued item: a datagram, a tick, or the stop marker.
struct Item {
  enum class Kind { Data, Periodic, Stop };
  Kind kind = Kind::Stop;
  std::vector<std::uint8_t> data;
  SourceAddress sender;
  DatagramInfo info;
};

// Unbounded first-in first-out queue: many producers, one consumer that takes everything queued
// so far in one go.
class ItemQueue {
 public:
  void push(Item item) {
    {
      std::lock_guard guard(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  std::deque<Item> take_all() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
};

void _recv_loop(const std::atomic<bool>& running, ItemQueue& queue, const net::UdpSocket& socket,
                bool send_periodic, const Clock& clock);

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

std::string universe_group(int universe) {
  return fmt::format("239.255.{}.{}", (universe >> 8) & 0xff, universe & 0xff);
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
  std::mutex listener_mutex;
  std::shared_ptr<DatagramListener> listener;
  mutable std::mutex source_mutex;
  std::optional<SourceAddress> last_source;

  std::shared_ptr<DatagramListener> current_listener() {
    std::lock_guard guard(listener_mutex);
    return listener;
  }
  void set_source(std::optional<SourceAddress> source) {
    std::lock_guard guard(source_mutex);
    last_source = std::move(source);
  }
};

// One start..stop: its threads watch its own flag, so threads left over from an earlier run never
// mistake a later start for theirs.
struct MulticastReceiverSocket::Run {
  std::atomic<bool> running{true};
  ItemQueue queue;
};

struct MulticastReceiverSocket::Receiver {
  net::UdpSocket socket;
  std::vector<std::string> groups;  // every group asked of this socket, joined or not
};

// A named thread with a timed join.
class MulticastReceiverSocket::ThreadHandle {
 public:
  ThreadHandle(std::string name, std::function<void()> body) : done_(std::make_shared<Done>()) {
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
}

MulticastReceiverSocket::~MulticastReceiverSocket() {
  stop();
}

void MulticastReceiverSocket::set_listener(std::shared_ptr<DatagramListener> listener) {
  std::lock_guard guard(shared_->listener_mutex);
  shared_->listener = std::move(listener);
}

std::optional<SourceAddress> MulticastReceiverSocket::last_source_addr() const {
  std::lock_guard guard(shared_->source_mutex);
  return shared_->last_source;
}

bool MulticastReceiverSocket::running() const {
  std::lock_guard guard(mutex_);
  return run_ != nullptr;
}

std::size_t MulticastReceiverSocket::socket_count() const {
  std::lock_guard guard(mutex_);
  return _sockets.size();
}

std::set<std::string> MulticastReceiverSocket::joined_groups() const {
  std::lock_guard guard(mutex_);
  return _joined;
}

std::vector<int> MulticastReceiverSocket::receive_buffer_sizes() const {
  std::lock_guard guard(mutex_);
  std::vector<int> sizes;
  for (const auto& receiver : _sockets) {
    sizes.push_back(receiver->socket.get_int_option(SOL_SOCKET, SO_RCVBUF).value_or(0));
  }
  return sizes;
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
  run_ = std::make_shared<Run>();
  _process_thread =
      std::make_unique<ThreadHandle>("sacn-processor", [shared = shared_, run = run_] {
        while (true) {
          for (Item& item : run->queue.take_all()) {
            if (item.kind == Item::Kind::Stop) {
              return;  // whatever was queued after the marker is dropped with the batch
            }
            const std::shared_ptr<DatagramListener> listener = shared->current_listener();
            if (!listener) {
              continue;
            }
            try {
              if (item.kind == Item::Kind::Data) {
                shared->set_source(std::move(item.sender));
                struct ClearSource {
                  Shared& s;
                  ~ClearSource() { s.set_source(std::nullopt); }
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
        }
      });

  std::printf("[sACN] マルチキャストインターフェイス: %s\n", _multicast_iface.c_str());
  std::fflush(stdout);
  logger::sacn().info("MulticastReceiverSocket: multicast_iface={} IP_MULTICAST_LOOP=1",
                      _multicast_iface);
  for (int first = 1; first <= PRELOAD_UNIVERSES; first += UNIVERSES_PER_SOCKET) {
    const int last = std::min(first + UNIVERSES_PER_SOCKET - 1, PRELOAD_UNIVERSES);
    std::vector<int> universes;
    for (int u = first; u <= last; ++u) {
      universes.push_back(u);
    }
    _create_socket(universes);
  }
  const std::size_t n = _sockets.size();
  logger::sacn().info("MulticastReceiverSocket: {} sockets, universes 1-{} pre-joined on iface {}",
                      n, PRELOAD_UNIVERSES, _multicast_iface);
  std::printf("[sACN] %zu 受信ソケット起動, Universe 1-%d マルチキャスト参加済み (iface=%s)\n", n,
              PRELOAD_UNIVERSES, _multicast_iface.c_str());
  std::fflush(stdout);
}

void MulticastReceiverSocket::_create_socket(const std::vector<int>& universes) {
  auto receiver = std::make_shared<Receiver>();
  receiver->socket = net::UdpSocket::open();
  net::UdpSocket& socket = receiver->socket;
  socket.set_option(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
#if defined(IP_MULTICAST_ALL)
  // Linux otherwise hands every socket bound to the port the datagrams of every group that any
  // socket of the host joined: each datagram would arrive once per socket of the set.
  socket.set_option(IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL");
#endif
  socket.set_option(IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP");
  // Each datagram then tells which group (or our own address) it was sent to, and on which
  // interface it came in.
  socket.set_option(IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO");
  request_receive_buffer(socket, RECEIVE_BUFFER_BYTES);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  socket.bind(any, _bind_port);

  std::vector<std::string> joined;
  for (const int universe : universes) {
    std::string group = universe_group(universe);
    receiver->groups.push_back(group);
    if (_try_join(receiver.get(), group)) {
      joined.push_back(std::move(group));
    }
  }
  if (!joined.empty()) {
    logger::sacn().debug("socket#{}: joined {}..{} on iface {}", _sockets.size(), joined.front(),
                         joined.back(), _multicast_iface);
  }
  socket.set_receive_timeout(RECEIVE_TIMEOUT);

  const bool send_periodic = _sockets.empty();
  _sockets.push_back(receiver);
  const std::string name = fmt::format("sacn-recv-{}", _sockets.size());
  _threads.push_back(
      std::make_unique<ThreadHandle>(name, [run = run_, receiver, send_periodic, clock = clock_] {
        _recv_loop(run->running, run->queue, receiver->socket, send_periodic, clock);
      }));
}

bool MulticastReceiverSocket::_try_join(const Receiver* receiver, const std::string& group) {
  if (receiver == nullptr) {
    return false;
  }
  const auto request = membership_request(group, _multicast_iface);
  if (!request) {
    return false;
  }
  if (receiver->socket.try_set_option(IPPROTO_IP, IP_ADD_MEMBERSHIP, &*request, sizeof *request) !=
      0) {
    return false;
  }
  _joined.insert(group);
  return true;
}

bool MulticastReceiverSocket::join_multicast(const std::string& group) {
  std::lock_guard guard(mutex_);
  if (!run_ || !membership_request(group, _multicast_iface)) {
    return false;
  }
  if (_joined.contains(group)) {
    return true;
  }
  if (!_sockets.empty() && _try_join(_sockets.back().get(), group)) {
    _sockets.back()->groups.push_back(group);
    return true;
  }
  _create_socket({});
  if (!_try_join(_sockets.back().get(), group)) {
    return false;
  }
  _sockets.back()->groups.push_back(group);
  return true;
}

MulticastReceiverSocket::Rejoined MulticastReceiverSocket::rejoin_groups(int previous_index) {
  std::lock_guard guard(mutex_);
  Rejoined result;
  for (const auto& receiver : _sockets) {
    for (const std::string& group : receiver->groups) {
      ++result.total;
      const auto request = membership_request(group, _multicast_iface);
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
      _joined.erase(group);
      if (_try_join(receiver.get(), group)) {
        ++result.joined;
      }
    }
  }
  return result;
}

bool MulticastReceiverSocket::leave_multicast(const std::string& group) {
  std::lock_guard guard(mutex_);
  const auto request = membership_request(group, _multicast_iface);
  if (!request) {
    return false;
  }
  for (const auto& receiver : _sockets) {
    // A socket that never joined the group refuses; that is expected.
    receiver->socket.try_set_option(IPPROTO_IP, IP_DROP_MEMBERSHIP, &*request, sizeof *request);
    std::erase(receiver->groups, group);
  }
  _joined.erase(group);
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
    run_->queue.push(Item{});
    for (const auto& receiver : _sockets) {
      receiver->socket.shutdown();
    }
    // Each descriptor is closed when the last of the set and its thread lets go of it, so a
    // late receive thread never reads a number the system has given to someone else.
    _sockets.clear();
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

namespace {

void _recv_loop(const std::atomic<bool>& running, ItemQueue& queue, const net::UdpSocket& socket,
                bool send_periodic, const Clock& clock) {
  std::array<std::uint8_t, MulticastReceiverSocket::MAX_DATAGRAM> buffer{};
  while (running.load()) {
    net::UdpSocket::Received got = socket.receive(buffer);
    if (!running.load()) {
      return;
    }
    switch (got.status) {
      case net::UdpSocket::ReceiveStatus::Datagram:
        queue.push(Item{Item::Kind::Data,
                        std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got.size),
                        std::move(got.sender),
                        DatagramInfo{clock(), got.sender_ip, got.sender.port, got.destination_ip,
                                     got.interface_index}});
        break;
      case net::UdpSocket::ReceiveStatus::TimedOut:
        if (send_periodic) {
          queue.push(Item{Item::Kind::Periodic, {}, {}, DatagramInfo{clock()}});
        }
        break;
      case net::UdpSocket::ReceiveStatus::TooLong:
        break;  // no E1.31 packet is that long; a cut copy would only mislead the parser
      case net::UdpSocket::ReceiveStatus::Interrupted:
        break;
      case net::UdpSocket::ReceiveStatus::Failed:
        return;
    }
  }
}

}  // namespace

}  // namespace tessara
