#include "monitor/e131_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "monitor/stream_analysis.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

// How often, in receive time, a stream of datagrams looks for universes that went silent (ticks
// stop coming while the first socket keeps receiving).
constexpr double LOSS_CHECK_INTERVAL = 0.25;

// The universe callbacks, as an immutable value that the dispatch reads without a lock. They lie
// in chunks of CHUNK universes, so that a registration copies the small table of chunks and one
// chunk, not every registration made before: a flood of new universes registers one each.
class CallbackTable {
 public:
  using Callbacks = std::vector<E131Receiver::PacketCallback>;
  static constexpr int CHUNK = 1024;

  // The callbacks of `universe`, or nullptr.
  const Callbacks* find(int universe) const {
    const auto index = chunk_of(universe);
    if (index >= chunks_.size() || !chunks_[index]) {
      return nullptr;
    }
    const auto found = chunks_[index]->find(universe);
    return found == chunks_[index]->end() ? nullptr : &found->second;
  }

  // A copy with `callback` added for `universe`; it shares every other chunk with this one.
  CallbackTable with(int universe, E131Receiver::PacketCallback callback) const {
    CallbackTable next = *this;
    const auto index = chunk_of(universe);
    if (index >= next.chunks_.size()) {
      next.chunks_.resize(index + 1);
    }
    auto chunk = next.chunks_[index] ? std::make_shared<Chunk>(*next.chunks_[index])
                                     : std::make_shared<Chunk>();
    (*chunk)[universe].push_back(std::move(callback));
    next.chunks_[index] = std::move(chunk);
    return next;
  }

 private:
  using Chunk = std::unordered_map<int, Callbacks>;

  static std::size_t chunk_of(int universe) {
    return static_cast<std::size_t>(std::max(universe, 0) / CHUNK);
  }

  std::vector<std::shared_ptr<const Chunk>> chunks_;
};

}  // namespace

// The datagram handler: parsing, availability, dispatch. Runs on the processing thread;
// `dispatch_mutex_` keeps a second processing thread (a set started again while a late one still
// drains) from overlapping it.
class E131Receiver::Handler : public DatagramListener {
 public:
  void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) override {
    const double receive_time = info.receive_time;
    std::lock_guard dispatch(dispatch_mutex_);
    bump(counters_.datagrams);
    e131::ParseResult result = e131::parse(data);
    const bool accepted = analysis_ ? analysis_->on_parsed(result, info) : true;
    if (const auto* error = std::get_if<e131::ParseError>(&result)) {
      bump(counters_.invalid);
      bump(counters_.rejected[static_cast<std::size_t>(*error)]);
    } else if (std::holds_alternative<e131::SyncPacket>(result)) {
      bump(counters_.sync_packets);
    } else if (std::holds_alternative<e131::DiscoveryPacket>(result)) {
      bump(counters_.discovery_packets);
    } else if (const auto* other = std::get_if<e131::NeighbourPacket>(&result)) {
      bump(counters_.neighbours[static_cast<std::size_t>(other->kind)]);
    } else {
      e131::DataPacket& packet = std::get<e131::DataPacket>(result);
      if (packet.stream_terminated()) {
        bump(counters_.terminated);
        deliver(packet, info, accepted);
      } else if (packet.start_code != e131::START_CODE_DMX) {
        bump(counters_.other_start_codes);
      } else {
        bump(counters_.data_packets);
        deliver(packet, info, accepted);
      }
    }
    check_lost(receive_time);
  }

  void on_periodic(double now) override {
    std::lock_guard dispatch(dispatch_mutex_);
    if (analysis_) {
      analysis_->on_tick(now);
    }
    check_lost(now);
  }

  void set_analysis(std::shared_ptr<analysis::StreamAnalysis> analysis) {
    std::lock_guard dispatch(dispatch_mutex_);
    analysis_ = std::move(analysis);
  }

  void set_availability_listener(AvailabilityListener listener) {
    auto shared =
        listener ? std::make_shared<const AvailabilityListener>(std::move(listener)) : nullptr;
    std::lock_guard guard(config_mutex_);
    availability_ = std::move(shared);
  }

  void register_callback(int universe, PacketCallback callback) {
    std::lock_guard guard(config_mutex_);
    callbacks_ =
        std::make_shared<const CallbackTable>(callbacks_->with(universe, std::move(callback)));
    callbacks_version_.fetch_add(1, std::memory_order_release);
  }

  E131Counters counters() const {
    E131Counters out;
    out.datagrams = counters_.datagrams.load(std::memory_order_relaxed);
    out.data_packets = counters_.data_packets.load(std::memory_order_relaxed);
    out.other_start_codes = counters_.other_start_codes.load(std::memory_order_relaxed);
    out.terminated = counters_.terminated.load(std::memory_order_relaxed);
    out.sync_packets = counters_.sync_packets.load(std::memory_order_relaxed);
    out.discovery_packets = counters_.discovery_packets.load(std::memory_order_relaxed);
    out.invalid = counters_.invalid.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < out.neighbours.size(); ++i) {
      out.neighbours[i] = counters_.neighbours[i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < out.rejected.size(); ++i) {
      out.rejected[i] = counters_.rejected[i].load(std::memory_order_relaxed);
    }
    return out;
  }

 private:
  using Counter = std::atomic<std::uint64_t>;

  struct Counters {
    Counter datagrams{0};
    Counter data_packets{0};
    Counter other_start_codes{0};
    Counter terminated{0};
    Counter sync_packets{0};
    Counter discovery_packets{0};
    Counter invalid{0};
    std::array<Counter, e131::NEIGHBOUR_COUNT> neighbours{};
    std::array<Counter, e131::PARSE_ERROR_COUNT> rejected{};
  };

  struct UniverseState {
    double last_seen = 0.0;
    bool available = false;
  };

  // Only one thread writes (under dispatch_mutex_), so a plain load and store is enough.
  static void bump(Counter& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The callbacks in force; the copy held for dispatch is renewed only after a registration.
  // Under dispatch_mutex_.
  const CallbackTable& current_callbacks() {
    const std::uint64_t version = callbacks_version_.load(std::memory_order_acquire);
    if (!dispatch_callbacks_ || version != dispatch_version_) {
      std::lock_guard guard(config_mutex_);
      dispatch_callbacks_ = callbacks_;
      dispatch_version_ = callbacks_version_.load(std::memory_order_relaxed);
    }
    return *dispatch_callbacks_;
  }

  void notify(int universe, UniverseChange change) {
    std::shared_ptr<const AvailabilityListener> listener;
    {
      std::lock_guard guard(config_mutex_);
      listener = availability_;
    }
    if (listener) {
      (*listener)(universe, change);
    }
  }

  void deliver(e131::DataPacket& data, const DatagramInfo& info, bool accepted) {
    if (!data.stream_terminated()) {
      UniverseState& state = universes_[data.universe];
      state.last_seen = info.receive_time;
      if (!state.available) {
        state.available = true;
        // Before the dispatch, so that a callback registered in response still gets this
        // packet.
        notify(data.universe, UniverseChange::Available);
      }
    }
    // A callback that registers another one makes a new map; the one in hand stays whole until
    // the next datagram.
    const CallbackTable::Callbacks* found = current_callbacks().find(data.universe);
    if (found == nullptr || found->empty()) {
      return;
    }
    // One packet object for every delivery: its buffers keep their capacity, so a steady stream
    // allocates nothing here.
    E131Packet& packet = packet_;
    packet.universe = data.universe;
    packet.priority = data.priority;
    packet.sequence = data.sequence;
    packet.source_name.swap(data.source_name);
    packet.cid = data.cid;
    packet.dmx.assign(data.slots.begin(), data.slots.end());
    packet.preview = data.preview();
    packet.terminated = data.stream_terminated();
    packet.info = info;
    packet.accepted = accepted;
    for (const PacketCallback& callback : *found) {
      callback(std::as_const(packet));
    }
  }

  void check_lost(double now) {
    if (now >= last_loss_check_ && now - last_loss_check_ < LOSS_CHECK_INTERVAL) {
      return;
    }
    last_loss_check_ = now;
    std::vector<int> lost;
    for (auto& [universe, state] : universes_) {
      if (state.available && now - state.last_seen >= LOSS_TIMEOUT) {
        state.available = false;
        lost.push_back(universe);
      }
    }
    std::sort(lost.begin(), lost.end());
    for (const int universe : lost) {
      notify(universe, UniverseChange::Lost);
    }
  }

  mutable std::mutex config_mutex_;
  std::shared_ptr<const CallbackTable> callbacks_ = std::make_shared<const CallbackTable>();
  std::shared_ptr<const AvailabilityListener> availability_;

  std::atomic<std::uint64_t> callbacks_version_{0};

  std::mutex dispatch_mutex_;
  std::shared_ptr<analysis::StreamAnalysis> analysis_;  // under dispatch_mutex_
  // Under dispatch_mutex_: the callbacks last read, and the packet handed to them.
  std::shared_ptr<const CallbackTable> dispatch_callbacks_;
  std::uint64_t dispatch_version_ = 0;
  E131Packet packet_;
  std::unordered_map<int, UniverseState> universes_;
  double last_loss_check_ = -std::numeric_limits<double>::infinity();
  Counters counters_;
};

E131Receiver::E131Receiver(std::shared_ptr<MulticastReceiverSocket> socket,
                           std::string bind_address)
    : socket_(std::move(socket)),
      bind_address_(std::move(bind_address)),
      handler_(std::make_shared<Handler>()) {
  if (!socket_) {
    throw std::invalid_argument("E131Receiver needs a socket set");
  }
}

E131Receiver::~E131Receiver() = default;

std::shared_ptr<DatagramListener> E131Receiver::datagram_handler() const {
  return handler_;
}

void E131Receiver::set_availability_listener(AvailabilityListener listener) {
  handler_->set_availability_listener(std::move(listener));
}

void E131Receiver::set_analysis(std::shared_ptr<analysis::StreamAnalysis> analysis) {
  handler_->set_analysis(std::move(analysis));
}

void E131Receiver::register_universe_callback(int universe, PacketCallback callback) {
  handler_->register_callback(universe, std::move(callback));
}

void E131Receiver::start() {
  socket_->start();
}

void E131Receiver::stop() {
  socket_->stop();
}

void E131Receiver::join_universe(int universe) {
  if ((universe < e131::UNIVERSE_MIN || universe > e131::UNIVERSE_MAX) &&
      universe != e131::DISCOVERY_UNIVERSE) {
    throw std::invalid_argument(fmt::format("universe {} is outside {}-{}", universe,
                                            e131::UNIVERSE_MIN, e131::UNIVERSE_MAX));
  }
  const std::string group = universe_group(universe);
  if (socket_->join_multicast(group)) {
    return;
  }
  if (!socket_->running()) {
    throw std::runtime_error(fmt::format("cannot join {}: reception is not running", group));
  }
  throw std::runtime_error(fmt::format("the system refused membership of {} on interface {}", group,
                                       socket_->multicast_iface()));
}

void E131Receiver::leave_universe(int universe) {
  if ((universe >= e131::UNIVERSE_MIN && universe <= e131::UNIVERSE_MAX) ||
      universe == e131::DISCOVERY_UNIVERSE) {
    socket_->leave_multicast(universe_group(universe));
  }
}

E131Counters E131Receiver::counters() const {
  return handler_->counters();
}

}  // namespace tessara
