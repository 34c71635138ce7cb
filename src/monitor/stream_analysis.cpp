#include "monitor/stream_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "monitor/finding_catalogue.h"
#include "monitor/findings.h"

namespace tessara::analysis {
namespace {

constexpr std::size_t MAX_SENDERS = 4;
constexpr std::size_t MAX_NAMES = 4;
constexpr std::size_t MAX_INTERFACES = 4;
constexpr std::size_t MAX_ARRIVALS = 512;
constexpr std::size_t MAX_SYNC_SENDERS = 8;
constexpr std::size_t MAX_DISCOVERY_PAGES = 256;
constexpr std::uint8_t START_CODE_PAP = 0xdd;
constexpr double BURST_GAP = 1.0;  // sequence errors this close together are one burst
constexpr std::size_t EVENT_CHUNK = 256;
constexpr std::size_t LISTED = 8;  // universes named in a finding's text
constexpr double NEVER = -std::numeric_limits<double>::infinity();

std::uint32_t universe_group_address(int universe) {
  return 0xefff0000u | static_cast<std::uint32_t>(universe & 0xffff);
}

Addressing classify_destination(std::uint32_t destination, int universe) {
  if (destination == 0) {
    return Addressing::Unknown;
  }
  if ((destination >> 28) == 0xe) {
    return destination == universe_group_address(universe) ? Addressing::RightGroup
                                                           : Addressing::WrongGroup;
  }
  // Without the netmask, a host part of all ones is taken for a directed broadcast.
  if (destination == 0xffffffffu || (destination & 0xff) == 0xff) {
    return Addressing::Broadcast;
  }
  return Addressing::Unicast;
}

bool cid_zero(const Cid& cid) {
  return std::all_of(cid.begin(), cid.end(), [](std::uint8_t b) { return b == 0; });
}

// An RFC 4122 UUID: version 1 to 5 in the high nibble of byte 6, variant 10 in byte 8.
bool cid_valid(const Cid& cid) {
  const int version = cid[6] >> 4;
  return version >= 1 && version <= 5 && (cid[8] & 0xc0) == 0x80;
}

std::string universe_list(const std::vector<int>& universes) {
  std::string out;
  for (std::size_t i = 0; i < universes.size() && i < LISTED; ++i) {
    out += (i ? ", " : "") + std::to_string(universes[i]);
  }
  if (universes.size() > LISTED) {
    out += fmt::format(" and {} more", universes.size() - LISTED);
  }
  return out;
}

struct StreamKey {
  Cid cid;
  int universe;
  bool operator==(const StreamKey&) const = default;
};

struct CidHash {
  std::size_t operator()(const Cid& cid) const {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, cid.data(), 8);
    std::memcpy(&b, cid.data() + 8, 8);
    const std::uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

struct StreamKeyHash {
  std::size_t operator()(const StreamKey& key) const {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, key.cid.data(), 8);
    std::memcpy(&b, key.cid.data() + 8, 8);
    std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^
                      (b + static_cast<std::uint64_t>(key.universe)) * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

void count_class(SequenceCounts& counts, SequenceClass kind, int lost) {
  switch (kind) {
    case SequenceClass::InOrder:
      ++counts.in_order;
      break;
    case SequenceClass::Gap:
      ++counts.gaps;
      counts.lost += static_cast<std::uint64_t>(lost);
      break;
    case SequenceClass::Duplicate:
      ++counts.duplicates;
      break;
    case SequenceClass::OutOfOrder:
      ++counts.out_of_order;
      break;
    case SequenceClass::Restart:
      ++counts.restarts;
      break;
  }
}

// Arrival times within a window, bounded.
void push_arrival(std::deque<double>& arrivals, double now, double window) {
  arrivals.push_back(now);
  while (!arrivals.empty() && (arrivals.front() < now - window || arrivals.size() > MAX_ARRIVALS)) {
    arrivals.pop_front();
  }
}

// Arrival times of one stream's level packets: a ring of the last MAX_ARRIVALS, as microseconds
// after an epoch that moves on before the offsets could overflow. It grows as packets come.
class Arrivals {
 public:
  void push(double t) {
    if (ring_.empty()) {
      epoch_ = t - EPOCH_MARGIN;  // room for a clock that steps back
    }
    ordered_ = t >= last_ || ring_.empty() ? ordered_ + 1 : 1;
    double offset = (t - epoch_) * 1e6;
    if (offset >= 4.0e9) {
      rebase(t);
      offset = (t - epoch_) * 1e6;
    }
    const auto value = static_cast<std::uint32_t>(std::max(0.0, offset + 0.5));
    if (ring_.size() < MAX_ARRIVALS) {
      ring_.push_back(value);
    } else {
      ring_[next_] = value;
      next_ = (next_ + 1) % MAX_ARRIVALS;
    }
    last_ = t;
  }
  bool empty() const { return ring_.empty(); }
  double back() const { return last_; }
  std::size_t size() const { return ring_.size(); }
  // How many of the newest are in order of time (a clock that stepped back breaks the order).
  std::size_t ordered() const { return std::min(ordered_, ring_.size()); }
  // The i-th oldest.
  double at(std::size_t i) const { return epoch_ + ring_[(next_ + i) % ring_.size()] * 1e-6; }

 private:
  void rebase(double t) {
    const double fresh = t - 3600.0;
    for (std::uint32_t& value : ring_) {
      const double when = epoch_ + value * 1e-6;
      value = when <= fresh ? 0 : static_cast<std::uint32_t>((when - fresh) * 1e6);
    }
    epoch_ = fresh;
  }

  static constexpr double EPOCH_MARGIN = 60.0;

  std::vector<std::uint32_t> ring_;
  std::size_t next_ = 0;  // the oldest once the ring is full
  std::size_t ordered_ = 0;
  double epoch_ = 0.0;
  double last_ = 0.0;
};

// Whether an interval is above the keep-alive limit, to the microsecond (arrival times are kept
// to the microsecond, and a limit printed with six decimals then reads below the interval).
bool slow_interval(double interval, double limit) {
  return interval - limit > 1e-6;
}

// Level-packet intervals over a stream's whole life, in a fixed size.
struct LifetimeIntervals {
  std::uint64_t count = 0;
  std::uint64_t slow = 0;
  double sum = 0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = 0.0;

  void add(double interval, double slow_limit) {
    interval = std::max(0.0, interval);  // a capture's times may step back
    ++count;
    slow += slow_interval(interval, slow_limit) ? 1 : 0;
    sum += interval;
    min = std::min(min, interval);
    max = std::max(max, interval);
  }
  IntervalTotals totals() const {
    IntervalTotals out;
    out.intervals = count;
    out.slow_intervals = slow;
    if (count > 0) {
      out.min_interval = min;
      out.mean_interval = sum / static_cast<double>(count);
      out.max_interval = max;
    }
    return out;
  }
};

// `value` with as many decimals (2 to 6) as it takes to read above `limit` printed shortest.
std::string decimals_above(double value, double limit) {
  for (int decimals = 2; decimals < 6; ++decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    if (std::strtod(text.c_str(), nullptr) > limit) {
      return text;
    }
  }
  return fmt::format("{:.6f}", value);
}

// The same figures from any sequence of times, oldest first, given as size and accessor.
template <typename At>
TimingStats timing_over(std::size_t size, At at, double now, double window, double slow_limit);

TimingStats timing_of(const Arrivals& arrivals, double now, double window, double slow_limit) {
  return timing_over(
      arrivals.size(), [&](std::size_t i) { return arrivals.at(i); }, now, window, slow_limit);
}

TimingStats timing_of(const std::deque<double>& arrivals, double now, double window,
                      double slow_limit) {
  return timing_over(
      arrivals.size(), [&](std::size_t i) { return arrivals[i]; }, now, window, slow_limit);
}

template <typename At>
TimingStats timing_over(std::size_t size, At at, double now, double window, double slow_limit) {
  TimingStats stats;
  std::size_t first = 0;
  while (first < size && at(first) < now - window) {
    ++first;
  }
  const std::size_t packets = size - first;
  if (packets == 0) {
    return stats;
  }
  stats.window = std::min(window, now - at(first));
  if (first > 0) {
    // Arrivals from before the window are kept: the whole window is covered.
    stats.rate = static_cast<double>(packets) / window;
  } else if (packets > 1 && now > at(0)) {
    // Only the last part of the window is known (a young stream, or a fast one whose oldest
    // arrivals were let go): the rate over that part, falling while the stream stays silent.
    stats.rate = static_cast<double>(packets - 1) / (now - at(0));
  }
  stats.intervals = packets - 1;
  if (stats.intervals == 0) {
    return stats;
  }
  // p99 is the k-th largest interval with k = n - ceil(0.99 n) + 1; k stays small, so the k
  // largest are kept in a short sorted array instead of sorting them all.
  const std::size_t n = stats.intervals;
  const std::size_t k = std::min<std::size_t>(n - ((n * 99 + 99) / 100 - 1), 16);
  std::array<double, 16> largest{};
  std::size_t held = 0;
  double sum = 0.0;
  stats.min_interval = std::numeric_limits<double>::infinity();
  for (std::size_t j = first + 1; j < size; ++j) {
    const double i = at(j) - at(j - 1);
    sum += i;
    stats.min_interval = std::min(stats.min_interval, i);
    stats.max_interval = std::max(stats.max_interval, i);
    stats.slow_intervals += slow_interval(i, slow_limit) ? 1 : 0;
    if (held < k || i > largest[held - 1]) {
      std::size_t at = held < k ? held++ : held - 1;
      while (at > 0 && largest[at - 1] < i) {
        largest[at] = largest[at - 1];
        --at;
      }
      largest[at] = i;
    }
  }
  stats.mean_interval = sum / static_cast<double>(n);
  stats.p99_interval = largest[k - 1];
  return stats;
}

}  // namespace

SequenceClass classify_sequence(std::uint8_t last, std::uint8_t next) {
  const auto d = static_cast<std::int8_t>(static_cast<std::uint8_t>(next - last));
  if (d == 1) {
    return SequenceClass::InOrder;
  }
  if (d > 1) {
    return SequenceClass::Gap;
  }
  if (d == 0) {
    return SequenceClass::Duplicate;
  }
  if (d > -20) {
    return SequenceClass::OutOfOrder;
  }
  return SequenceClass::Restart;
}

std::string_view to_string(SequenceClass kind) {
  switch (kind) {
    case SequenceClass::InOrder:
      return "in_order";
    case SequenceClass::Gap:
      return "gap";
    case SequenceClass::Duplicate:
      return "duplicate";
    case SequenceClass::OutOfOrder:
      return "out_of_order";
    case SequenceClass::Restart:
      return "restart";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// The events timeline: chunks of events that are written once and never changed. The writer
// fills a slot and then publishes the chunk's count; a reader copies the list of chunks under
// the lock (a few dozen pointers) and reads the published slots after releasing it.

class StreamAnalysis::Timeline {
 public:
  explicit Timeline(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Writer side; one thread at a time (the engine's lock).
  std::uint64_t append(Event event) {
    const std::uint64_t id = last_id_.load(std::memory_order_relaxed) + 1;
    if (!current_ || current_->count.load(std::memory_order_relaxed) == EVENT_CHUNK) {
      auto chunk = std::make_shared<Chunk>();
      chunk->first_id = id;
      std::lock_guard guard(mutex_);
      chunks_.push_back(chunk);
      current_ = chunk.get();
      // Keep only chunks that still hold one of the newest `capacity_` events.
      while (!chunks_.empty() && chunks_.front()->first_id + EVENT_CHUNK + capacity_ <= id) {
        chunks_.pop_front();
      }
    }
    event.id = id;
    const std::size_t slot = current_->count.load(std::memory_order_relaxed);
    current_->events[slot] = std::move(event);
    current_->count.store(slot + 1, std::memory_order_release);
    last_id_.store(id, std::memory_order_release);
    return id;
  }

  const Event& last() const { return current_->events[current_->count.load() - 1]; }

  // Copies every event held into chunks allocated by the calling thread, and lets go of the old
  // ones (a reader still holding one keeps it until it is done). Writer side.
  void repack() {
    std::deque<std::shared_ptr<Chunk>> fresh;
    std::lock_guard guard(mutex_);
    for (const auto& old : chunks_) {
      auto copy = std::make_shared<Chunk>();
      copy->first_id = old->first_id;
      const std::size_t count = old->count.load(std::memory_order_relaxed);
      std::copy_n(old->events.begin(), count, copy->events.begin());
      copy->count.store(count, std::memory_order_relaxed);
      fresh.push_back(std::move(copy));
    }
    chunks_.swap(fresh);
    current_ = chunks_.empty() ? nullptr : chunks_.back().get();
  }

  std::uint64_t last_id() const { return last_id_.load(std::memory_order_acquire); }

  std::uint64_t dropped() const {
    const std::uint64_t last = last_id();
    return last > capacity_ ? last - capacity_ : 0;
  }

  EventBatch since(std::uint64_t after, std::size_t max_events) const {
    std::vector<std::shared_ptr<const Chunk>> chunks;
    {
      std::lock_guard guard(mutex_);
      chunks.assign(chunks_.begin(), chunks_.end());
    }
    EventBatch batch;
    batch.last_id = after;
    const std::uint64_t newest = last_id();
    const std::uint64_t oldest = newest > capacity_ ? newest - capacity_ + 1 : 1;
    if (after + 1 < oldest) {
      batch.missed = oldest - after - 1;
    }
    const std::uint64_t from = std::max(after + 1, oldest);
    for (const auto& chunk : chunks) {
      const std::size_t count = chunk->count.load(std::memory_order_acquire);
      if (chunk->first_id + count <= from) {
        continue;
      }
      for (std::size_t i = from > chunk->first_id ? from - chunk->first_id : 0; i < count; ++i) {
        if (batch.events.size() >= max_events) {
          return batch;
        }
        batch.events.push_back(chunk->events[i]);
        batch.last_id = chunk->events[i].id;
      }
    }
    return batch;
  }

 private:
  struct Chunk {
    std::uint64_t first_id = 0;
    std::array<Event, EVENT_CHUNK> events;
    std::atomic<std::size_t> count{0};
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards chunks_ (the list, not the events)
  std::deque<std::shared_ptr<Chunk>> chunks_;
  Chunk* current_ = nullptr;
  std::atomic<std::uint64_t> last_id_{0};
};

// ---------------------------------------------------------------------------------------------
// The engine: all state, touched only under StreamAnalysis::mutex_.

class StreamAnalysis::Engine {
 public:
  Engine(const AnalysisConfig& config, Timeline& timeline)
      : config_(config),
        timeline_(timeline),
        findings_(config.max_findings, config.finding_hold, counters,
                  [this](Event e) { append(std::move(e)); }) {
    receiver_limit_ = config.receiver_limit;
  }

  std::shared_ptr<const EventHook> hook;
  AnalysisCounters counters;
  int receiver_limit_ = 4;

  std::size_t stream_count() const { return streams_.size(); }

  // --- input ---

  // Files one data packet; false when the sequence rule discards it (late or repeated): such a
  // packet is counted, and its levels, priorities and options are not used.
  bool data(const e131::DataPacket& packet, const DatagramInfo& info) {
    const double now = info.receive_time;
    ++counters.data_packets;
    Stream* s = find_stream(packet.cid, packet.universe);
    if (s == nullptr) {
      s = create_stream(packet, info);
      if (s == nullptr) {
        return false;
      }
    }
    Universe& u = *s->u;
    const Addressing addressing = classify_destination(info.destination_ip, packet.universe);
    ++u.path.addressing.datagrams[static_cast<std::size_t>(addressing)];
    ++s->addressing[static_cast<std::size_t>(addressing)];
    s->addressing_last[static_cast<std::size_t>(addressing)] = now;
    first_packet_of(u, now, s);
    u.path.last_packet = now;

    ++s->packets;
    count_start_code(*s, packet.start_code);
    // Late level packets are set aside; other START codes are taken as they come, as senders
    // are not all strict about numbering them in the same run as the levels.
    if (!sequence(*s, packet.sequence, info.interface_index, now, packet.stream_terminated()) &&
        packet.start_code == e131::START_CODE_DMX && !packet.stream_terminated()) {
      s->last_seen = now;
      return false;
    }
    s->last_seen = now;
    identity(*s, packet, info, now);
    packet_findings(*s, addressing, now);

    if (packet.stream_terminated()) {
      ++counters.terminated;
      ++s->terminated_packets;
      if (!s->terminated) {
        ++s->terminations;
        s->terminated = true;
        s->terminated_at = now;
        s->reported = StreamState::Terminated;
        emit(EventKind::StreamTerminated, now, *s, "stream-terminated bit received");
      }
      return true;
    }
    if (packet.preview()) {
      ++counters.preview;
    }
    if (packet.start_code == e131::START_CODE_DMX) {
      ++counters.level_packets;
      const std::size_t n = std::min(packet.slots.size(), DMX_CHANNELS);
      if (n > 0) {  // an empty packet may come without a buffer at all
        std::memcpy(s->levels.data(), packet.slots.data(), n);
      }
      if (n < s->slot_count) {
        std::memset(s->levels.data() + n, 0, s->slot_count - n);
      }
      s->slot_count = static_cast<std::uint16_t>(n);
      s->has_levels = true;
      s->last_levels = now;
      if (!packet.preview()) {
        s->last_live_levels = now;
      }
      if (!s->arrivals.empty()) {
        s->lifetime.add(now - s->arrivals.back(), config_.keepalive_limit);
      }
      if (!s->arrivals.empty() &&
          slow_interval(now - s->arrivals.back(), config_.keepalive_limit)) {
        s->last_slow = now;
        s->slow_interval = now - s->arrivals.back();
      }
      s->arrivals.push(now);
      if (s->terminated || s->reported == StreamState::Lost) {
        const char* from = s->terminated ? "after termination" : "after loss";
        s->terminated = false;
        s->terminated_at = 0.0;
        s->reported = StreamState::Live;
        emit(EventKind::StreamRecovered, now, *s, fmt::format("levels again {}", from));
      }
    } else if (packet.start_code == START_CODE_PAP) {
      ++counters.pap_packets;
      const std::size_t n = std::min(packet.slots.size(), DMX_CHANNELS);
      if (n > 0) {
        std::memcpy(s->pap.data(), packet.slots.data(), n);
      }
      std::memset(s->pap.data() + n, 0, DMX_CHANNELS - n);
      s->pap_last = now;
      if (!s->pap_on) {
        s->pap_on = true;
        emit(EventKind::PapStarted, now, *s, "per-address priority (0xDD) started");
      }
    } else {
      ++counters.other_start_codes;
    }
    return true;
  }

  void sync(const e131::SyncPacket& packet, const DatagramInfo& info) {
    const double now = info.receive_time;
    ++counters.sync_packets;
    SyncState* st = sync_state(packet.sync_address);
    if (st == nullptr) {
      return;
    }
    ++st->packets;
    st->last_packet = now;
    push_arrival(st->arrivals, now, config_.timing_window);
    auto sender = std::find_if(st->senders.begin(), st->senders.end(),
                               [&](const auto& p) { return p.first == packet.cid; });
    if (sender == st->senders.end()) {
      if (st->senders.size() < MAX_SYNC_SENDERS) {
        st->senders.emplace_back(packet.cid, packet.sequence);
      }
    } else {
      const SequenceClass kind = classify_sequence(sender->second, packet.sequence);
      if (kind == SequenceClass::Gap || kind == SequenceClass::Duplicate ||
          kind == SequenceClass::OutOfOrder) {
        ++st->sequence_errors;
      }
      if (kind != SequenceClass::Duplicate && kind != SequenceClass::OutOfOrder) {
        sender->second = packet.sequence;
      }
    }
    const std::uint32_t dst = info.destination_ip;
    if (dst != 0 && (dst >> 28) == 0xe && dst != universe_group_address(packet.sync_address)) {
      raise(FindingKind::SyncWrongGroup, now, packet.sync_address, packet.cid, info.source_ip, {},
            0,
            fmt::format("sync packets for sync address {} sent to {} instead of {}",
                        packet.sync_address, ipv4_text(dst),
                        ipv4_text(universe_group_address(packet.sync_address))));
    }
  }

  void discovery(const e131::DiscoveryPacket& packet, const DatagramInfo& info) {
    const double now = info.receive_time;
    ++counters.discovery_packets;
    auto found = discovery_.find(packet.cid);
    if (found == discovery_.end()) {
      if (discovery_.size() >= config_.max_discovery_sources) {
        ++counters.discovery_dropped;
        capacity(now, 2, "discovery sources");
        return;
      }
      found = discovery_.emplace(packet.cid, DiscoveryState{}).first;
    }
    DiscoveryState& d = found->second;
    d.name = packet.source_name;
    d.last_packet = now;
    ++d.packets;
    if (packet.page == 0 || packet.last_page != d.last_page) {
      d.pages.clear();
      d.last_page = packet.last_page;
    }
    bool sorted = std::adjacent_find(packet.universes.begin(), packet.universes.end(),
                                     std::greater_equal<>()) == packet.universes.end();
    if (packet.page > 0 && !packet.universes.empty()) {
      const auto previous = d.pages.find(static_cast<std::uint8_t>(packet.page - 1));
      if (previous != d.pages.end() && !previous->second.empty() &&
          previous->second.back() >= packet.universes.front()) {
        sorted = false;
      }
    }
    if (!sorted) {
      raise(FindingKind::DiscoveryUnsorted, now, 0, packet.cid, info.source_ip, packet.source_name,
            0,
            fmt::format("discovery page {} of \"{}\" lists its universes out of order", packet.page,
                        packet.source_name));
    }
    if (d.pages.size() < MAX_DISCOVERY_PAGES) {
      d.pages[packet.page] = packet.universes;
    }
    if (d.pages.size() == static_cast<std::size_t>(d.last_page) + 1) {
      std::vector<int> all;
      for (const auto& [page, list] : d.pages) {
        all.insert(all.end(), list.begin(), list.end());
      }
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      d.announced = std::move(all);
      if (d.complete) {
        d.interval = now - d.last_complete;
      } else {
        d.first_complete = now;
      }
      d.complete = true;
      d.last_complete = now;
      d.pages.clear();
    }
  }

  void rejected(e131::ParseError error, const DatagramInfo& info) {
    ++counters.rejected;
    raise(FindingKind::Malformed, info.receive_time, 0, Cid{}, info.source_ip, {},
          static_cast<int>(error),
          fmt::format("malformed datagrams from {}: {}", ipv4_text(info.source_ip),
                      e131::to_string(error)));
  }

  void joined(int first, int last, double now) {
    for (int n = first; n <= last; ++n) {
      Universe& u = universe(n);
      u.path.joined = true;
      u.path.joined_since = now;
      u.path.join_to_first_packet.reset();
      u.awaiting_first = true;
    }
    Event e;
    e.time = now;
    e.kind = EventKind::UniverseJoined;
    e.universe = first == last ? first : 0;
    e.detail = first == last ? fmt::format("joined universe {}", first)
                             : fmt::format("joined universes {}-{}", first, last);
    append(std::move(e));
  }

  void left(int n) {
    const auto found = universes_.find(n);
    if (found != universes_.end()) {
      found->second.path.joined = false;
      found->second.awaiting_first = false;
    }
  }

  void kernel_drops(std::uint64_t total, double now) {
    if (total > counters.kernel_drops) {
      const std::uint64_t delta = total - counters.kernel_drops;
      counters.kernel_drops = total;
      raise(FindingKind::KernelDrops, now, 0, Cid{}, 0, {}, 0,
            fmt::format("the system dropped {} datagrams in its receive queues ({} in all)", delta,
                        total),
            delta,
            {{"drops", static_cast<std::int64_t>(delta)},
             {"drops_total", static_cast<std::int64_t>(total)}});
    }
    counters.kernel_drops = total;
  }

  // --- periodic checks ---

  void maybe_check(double now) {
    if (now >= last_check_ && now - last_check_ < config_.check_interval) {
      return;
    }
    last_check_ = now;
    check(now);
  }

  void check(double now) {
    findings_.begin_pass();
    std::map<int, std::pair<bool, bool>> sync_named;  // address -> (lost, frozen)
    evictable_.clear();
    const bool near_cap = streams_.size() * 2 >= config_.max_streams;
    for (auto& [key, owned] : streams_) {
      Stream& s = *owned;
      const StreamState state = state_of(s, now);
      if (state == StreamState::Lost && s.reported != StreamState::Lost &&
          s.reported != StreamState::Terminated) {
        s.reported = StreamState::Lost;
        emit(EventKind::StreamLost, now, s,
             fmt::format("no levels for {:.1f} s", config_.loss_timeout));
      }
      if (near_cap && (state == StreamState::Lost || state == StreamState::Terminated)) {
        evictable_.emplace_back(s.last_seen, key);
      }
      if (s.pap_on && now - s.pap_last >= config_.pap_timeout) {
        s.pap_on = false;
        emit(EventKind::PapStopped, now, s,
             "per-address priority (0xDD) timed out; the universe priority applies");
      }
      const bool active = state == StreamState::Live || state == StreamState::PreviewOnly;
      if (active) {
        stream_findings(s, now);
      }
      if (s.pap_on && (!s.has_levels || now - s.last_levels >= config_.loss_timeout)) {
        raise_state(FindingKind::PapWithoutLevels, now, s,
                    "sends per-address priority (0xDD) but no levels: not in control");
      }
      if (state == StreamState::Live && s.sync_address != 0) {
        const SyncState* st = find_sync(s.sync_address);
        const bool silent = st == nullptr || st->last_packet <= 0.0 ||
                            now - st->last_packet >= config_.sync_timeout;
        const bool lost = silent && now - s.sync_named_since >= config_.sync_timeout;
        auto& entry = sync_named[s.sync_address];
        entry.first = entry.first || lost;
        entry.second = entry.second || (lost && !s.force_sync());
        if (lost) {
          raise_state(FindingKind::SyncLost, now, s,
                      fmt::format("names sync address {} but no sync packet came for {:.1f} s{}",
                                  s.sync_address, config_.sync_timeout,
                                  s.force_sync() ? "" : "; receivers hold their output"),
                      0, {{"sync_address", s.sync_address}});
        }
      }
    }
    std::sort(evictable_.begin(), evictable_.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [address, st] : sync_) {
      const auto named = sync_named.find(address);
      const bool lost = named != sync_named.end() && named->second.first;
      st.frozen = named != sync_named.end() && named->second.second;
      if (lost != st.lost) {
        st.lost = lost;
        Event e;
        e.time = now;
        e.kind = lost ? EventKind::SyncLost : EventKind::SyncResumed;
        e.universe = address;
        e.detail = lost ? fmt::format("no sync packet on sync address {} for {:.1f} s{}", address,
                                      config_.sync_timeout,
                                      st.frozen ? "; receivers hold their output" : "")
                        : fmt::format("sync packets on sync address {} again", address);
        append(std::move(e));
      }
    }
    for (const auto& [address, flags] : sync_named) {
      if (flags.first && find_sync(address) == nullptr) {
        SyncState* st = sync_state(address);
        if (st != nullptr) {
          st->lost = true;
          st->frozen = flags.second;
          Event e;
          e.time = now;
          e.kind = EventKind::SyncLost;
          e.universe = address;
          e.detail = fmt::format("no sync packet on sync address {} has ever come", address);
          append(std::move(e));
        }
      }
    }
    std::uint64_t mask = bit(FindingKind::PriorityOutOfRange) | bit(FindingKind::ZeroCid) |
                         bit(FindingKind::InvalidCid) | bit(FindingKind::NameNotTerminated) |
                         bit(FindingKind::WrongGroup) | bit(FindingKind::Unicast) |
                         bit(FindingKind::Broadcast) | bit(FindingKind::SlowKeepalive) |
                         bit(FindingKind::PapWithoutLevels) | bit(FindingKind::SyncLost);
    if (now < last_merge_check_ || now - last_merge_check_ >= config_.merge_check_interval) {
      last_merge_check_ = now;
      merge_findings(now);
      identity_findings(now);
      discovery_findings(now);
      mask |= bit(FindingKind::SourcesExceeded) | bit(FindingKind::TopPriorityConflict) |
              bit(FindingKind::CidOnSeveralAddresses) | bit(FindingKind::NameOnSeveralCids) |
              bit(FindingKind::AnnouncedNotSent) | bit(FindingKind::SentNotAnnounced);
    }
    end_pass(now, mask);
  }

  // --- queries ---

  std::optional<UniverseMerge> merge(int n, double now) const {
    const auto found = universes_.find(n);
    if (found == universes_.end()) {
      return std::nullopt;
    }
    UniverseMerge out;
    out.universe = n;
    out.time = now;
    std::vector<const Stream*> candidates = candidates_of(found->second, now);
    for (const Stream* s : candidates) {
      MergeCandidate c;
      c.cid = s->cid;
      c.name = s->names.empty() ? std::string() : s->names.front().name;
      c.sender = s->senders.empty() ? 0 : s->senders.front().address;
      c.priority = s->priority;
      c.uses_pap = pap_active(*s, now);
      c.levels = s->levels;
      c.slot_count = s->slot_count;
      for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
        c.pap[a] = a < s->slot_count
                       ? (c.uses_pap ? s->pap[a] : static_cast<std::uint8_t>(s->priority))
                       : 0;
      }
      out.candidates.push_back(std::move(c));
    }
    compute(candidates, now, out.with_pap, out.without_pap);
    for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
      if (out.with_pap[a].level != out.without_pap[a].level) {
        out.differing_addresses.push_back(static_cast<int>(a) + 1);
      }
    }
    return out;
  }

  AnalysisSnapshot snapshot(double now) const {
    AnalysisSnapshot out;
    out.time = now;
    out.counters = counters;
    out.counters.events_dropped = timeline_.dropped();
    out.last_event_id = timeline_.last_id();
    out.streams.reserve(streams_.size());
    std::unordered_map<const Stream*, Winning> winning;
    winning.reserve(streams_.size());
    for (const auto& [n, u] : universes_) {
      const std::vector<Winning> w = winning_of(u, now);
      for (std::size_t i = 0; i < w.size(); ++i) {
        winning.emplace(u.streams[i], w[i]);
      }
    }
    for (const auto& [key, s] : streams_) {
      StreamSnapshot& ss = out.streams.emplace_back(stream_snapshot(*s, now));
      const auto found = winning.find(s.get());
      ss.winning = found != winning.end() ? found->second : Winning::None;
      ss.in_control = wins(ss.winning);
    }
    std::sort(out.streams.begin(), out.streams.end(), [](const auto& a, const auto& b) {
      return std::tie(a.universe, a.cid) < std::tie(b.universe, b.cid);
    });
    std::vector<int> numbers;
    numbers.reserve(universes_.size());
    for (const auto& [n, u] : universes_) {
      numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    for (const int n : numbers) {
      const Universe& u = universes_.at(n);
      UniverseSnapshot us;
      us.universe = n;
      us.path = u.path;
      for (const Stream* s : u.streams) {
        us.streams.push_back(s->cid);
      }
      std::sort(us.streams.begin(), us.streams.end());
      const std::vector<const Stream*> candidates = candidates_of(u, now);
      us.candidates = static_cast<int>(candidates.size());
      for (const Stream* s : u.streams) {
        const Winning w = winning.at(s);
        us.in_control += wins(w) ? 1 : 0;
        us.conflict = us.conflict || w == Winning::Conflict;
        us.tie = us.tie || w == Winning::Tie;
      }
      for (const Stream* s : candidates) {
        us.top_priority = std::max(us.top_priority, s->priority);
        us.pap_in_use = us.pap_in_use || pap_active(*s, now);
      }
      for (const Stream* s : candidates) {
        us.sources_at_top += s->priority == us.top_priority ? 1 : 0;
      }
      us.sources_exceeded = us.candidates > receiver_limit_;
      us.differing_addresses = us.pap_in_use ? u.differing : 0;
      out.universes.push_back(std::move(us));
    }
    for (const auto& [address, st] : sync_) {
      SyncSnapshot ss;
      ss.sync_address = address;
      ss.packets = st.packets;
      ss.rate = timing_of(st.arrivals, now, config_.timing_window, config_.keepalive_limit).rate;
      ss.sequence_errors = st.sequence_errors;
      ss.last_packet = st.last_packet;
      for (const auto& [cid, sequence] : st.senders) {
        ss.senders.push_back(cid);
      }
      ss.lost = st.lost;
      ss.receivers_frozen = st.lost && st.frozen;
      out.sync.push_back(std::move(ss));
    }
    for (const auto& [key, s] : streams_) {
      if (s->sync_address == 0) {
        continue;
      }
      const auto at = std::lower_bound(
          out.sync.begin(), out.sync.end(), s->sync_address,
          [](const SyncSnapshot& ss, int address) { return ss.sync_address < address; });
      if (at != out.sync.end() && at->sync_address == s->sync_address) {
        at->streams.emplace_back(s->cid, s->universe);
      }
    }
    for (auto& ss : out.sync) {
      std::sort(ss.streams.begin(), ss.streams.end());
    }
    for (const auto& [cid, d] : discovery_) {
      DiscoverySnapshot ds;
      ds.cid = cid;
      ds.name = d.name;
      ds.universes = d.announced;
      ds.complete = d.complete;
      ds.cycle_interval = d.interval;
      ds.last_packet = d.last_packet;
      ds.packets = d.packets;
      ds.announced_not_sent = d.announced_not_sent;
      ds.sent_not_announced = d.sent_not_announced;
      out.discovery.push_back(std::move(ds));
    }
    out.findings = findings_.list();
    return out;
  }

  std::size_t forget_ended(double now) {
    std::size_t gone = 0;
    std::set<std::pair<int, Cid>> forgotten;
    for (auto it = streams_.begin(); it != streams_.end();) {
      const StreamState state = state_of(*it->second, now);
      if (state == StreamState::Lost || state == StreamState::Terminated) {
        const auto next = std::next(it);
        forgotten.emplace(it->first.universe, it->first.cid);
        erase_stream(it);
        it = next;
        ++gone;
      } else {
        ++it;
      }
    }
    if (gone > 0) {
      // The findings about the streams forgotten go with them. What outlives the purge is
      // copied afresh by the calling thread: the old copies lie among the freed streams and
      // entries, and one small string per page is enough to keep those pages from going back
      // to the system.
      // So do the cleared findings about a universe that has no stream left: they told of what
      // the forgotten streams did together (how many were in control, ...).
      std::set<int> emptied;
      for (const auto& [universe, cid] : forgotten) {
        const Universe* u = by_number_[static_cast<std::size_t>(universe & 0xffff)];
        if (u == nullptr || u->streams.empty()) {
          emptied.insert(universe);
        }
      }
      findings_.forget_if([&](const Finding& f) {
        return forgotten.count({f.universe, f.cid}) > 0 ||
               (f.cid == Cid{} && !f.active && emptied.count(f.universe) > 0);
      });
      timeline_.repack();
    }
    return gone;
  }

  void clear() {
    streams_.clear();
    universes_.clear();
    std::fill(by_number_.begin(), by_number_.end(), nullptr);
    sync_.clear();
    discovery_.clear();
    findings_.clear();
    evictable_.clear();
    newcomers_.clear();
    const std::uint64_t kernel = counters.kernel_drops;
    counters = AnalysisCounters{};
    counters.kernel_drops = kernel;
  }

 private:
  struct Universe;

  struct Stream {
    // What every level packet touches comes first, in as few cache lines as it takes.
    Universe* u = nullptr;
    std::uint64_t packets = 0;
    std::uint64_t level_packets = 0;  // START code 0x00
    double last_seen = 0.0;
    double last_levels = 0.0;
    double last_live_levels = 0.0;
    double sender_seen = 0.0;
    double name_seen = 0.0;
    std::uint32_t sender_address = 0;
    std::uint16_t sender_port = 0;
    std::uint16_t slot_count = 0;
    int priority = 0;
    int sync_address = 0;
    int last_interface = 0;
    std::uint8_t options = 0;
    std::uint8_t name_size = 0;  // 255: longer than the buffer, compare with names.front()
    std::uint8_t last_sequence = 0;
    bool name_terminated = true;
    bool has_levels = false;
    bool terminated = false;
    bool have_sequence = false;
    StreamState reported = StreamState::Live;
    SequenceCounts sequence;
    Arrivals arrivals;
    LifetimeIntervals lifetime;
    double last_slow = 0.0;  // when the last interval above the keep-alive limit ended
    std::array<std::uint64_t, ADDRESSING_COUNT> addressing{};
    std::array<double, ADDRESSING_COUNT> addressing_last{};
    std::array<char, 64> name_buffer{};
    std::array<InterfaceCounts, MAX_INTERFACES> interfaces{};
    std::size_t interface_count = 0;
    DmxLevels levels{};

    // The rest.
    Cid cid{};
    int universe = 0;
    // History, most recent first; the current entry's last_seen lives in the fields above.
    std::vector<SenderSeen> senders;
    std::vector<NameSeen> names;
    double sync_named_since = 0.0;
    double first_seen = 0.0;
    double terminated_at = 0.0;
    int terminated_packets = 0;  // over the stream's life
    int terminations = 0;
    std::uint64_t pap_packets = 0;                                    // START code 0xDD
    std::vector<std::pair<std::uint8_t, std::uint64_t>> start_codes;  // every other
    std::uint64_t duplicates_across = 0;
    double last_error = NEVER;
    double slow_interval = 0.0;
    std::uint64_t raised = 0;  // kinds the packet path raised since the check of `raised_pass`
    std::uint64_t raised_pass = 0;
    double pap_last = 0.0;
    bool pap_on = false;
    std::array<std::uint8_t, DMX_CHANNELS> pap{};

    bool force_sync() const { return (options & e131::OPTION_FORCE_SYNC) != 0; }
    const std::string& name() const {
      static const std::string none;
      return names.empty() ? none : names.front().name;
    }
    std::uint32_t sender() const { return sender_address; }
    double seen_at(std::size_t i) const { return i == 0 ? sender_seen : senders[i].last_seen; }

    bool same_name(const std::string& name) const {
      if (name_size == 255 || name.size() >= name_buffer.size()) {
        return names.front().name == name;
      }
      return name.size() == name_size &&
             std::memcmp(name.data(), name_buffer.data(), name_size) == 0;
    }
    void set_name(const std::string& name) {
      if (name.size() >= name_buffer.size()) {
        name_size = 255;
        return;
      }
      name_size = static_cast<std::uint8_t>(name.size());
      std::memcpy(name_buffer.data(), name.data(), name.size());
    }
  };

  struct Universe {
    int number = 0;
    std::vector<Stream*> streams;
    std::vector<Cid> cids;  // of `streams`, in the same order: the packet path's lookup
    MulticastPath path;
    bool awaiting_first = false;
    bool seen = false;
    int differing = 0;  // from the last merge check
  };

  struct SyncState {
    std::uint64_t packets = 0;
    std::deque<double> arrivals;
    std::uint64_t sequence_errors = 0;
    double last_packet = 0.0;
    std::vector<std::pair<Cid, std::uint8_t>> senders;
    bool lost = false;
    bool frozen = false;
  };

  struct DiscoveryState {
    std::string name;
    std::uint8_t last_page = 0;
    std::map<std::uint8_t, std::vector<std::uint16_t>> pages;
    std::vector<int> announced;
    bool complete = false;
    double first_complete = 0.0;
    double last_complete = 0.0;
    double interval = 0.0;
    double last_packet = 0.0;
    std::uint64_t packets = 0;
    std::vector<int> announced_not_sent;
    std::vector<int> sent_not_announced;
  };

  static constexpr std::uint64_t bit(FindingKind kind) { return FindingTable::bit(kind); }

  Stream* find_stream(const Cid& cid, int universe) {
    const Universe* u = by_number_[static_cast<std::size_t>(universe)];
    if (u == nullptr) {
      return nullptr;
    }
    for (std::size_t i = 0; i < u->cids.size(); ++i) {
      if (u->cids[i] == cid) {
        return u->streams[i];
      }
    }
    return nullptr;
  }

  const SyncState* find_sync(int address) const {
    const auto found = sync_.find(address);
    return found == sync_.end() ? nullptr : &found->second;
  }

  SyncState* sync_state(int address) {
    auto found = sync_.find(address);
    if (found != sync_.end()) {
      return &found->second;
    }
    if (sync_.size() >= config_.max_sync_addresses) {
      ++counters.sync_addresses_dropped;
      capacity(last_check_, 3, "sync addresses");
      return nullptr;
    }
    return &sync_[address];
  }

  Universe& universe(int n) {
    Universe& u = universes_[n];
    u.number = n;
    by_number_[static_cast<std::size_t>(n & 0xffff)] = &u;
    return u;
  }

  Stream* create_stream(const e131::DataPacket& packet, const DatagramInfo& info) {
    const double now = info.receive_time;
    if (streams_.size() >= config_.max_streams) {
      while (!evictable_.empty()) {
        const StreamKey key = evictable_.back().second;
        evictable_.pop_back();
        const auto found = streams_.find(key);
        if (found != streams_.end()) {
          const StreamState state = state_of(*found->second, now);
          if (state == StreamState::Lost || state == StreamState::Terminated) {
            erase_stream(found);
            ++counters.streams_dropped;
            capacity(now, 0, "streams: the oldest lost streams are dropped");
            break;
          }
        }
      }
      // Then a stream that sent one packet and nothing since: a flood's, most likely.
      while (streams_.size() >= config_.max_streams && !newcomers_.empty() &&
             newcomers_.front().first <= now - ONE_PACKET_GRACE) {
        const StreamKey key = newcomers_.front().second;
        newcomers_.pop_front();
        const auto found = streams_.find(key);
        if (found != streams_.end() && found->second->packets <= 1) {
          erase_stream(found);
          ++counters.streams_dropped;
          capacity(now, 0, "streams: streams of a single packet give way to new ones");
        }
      }
      if (streams_.size() >= config_.max_streams) {
        ++counters.streams_dropped;
        capacity(now, 1, "streams: new streams are not followed");
        return nullptr;
      }
    }
    auto owned = std::make_unique<Stream>();
    Stream* s = owned.get();
    s->cid = packet.cid;
    s->universe = packet.universe;
    s->u = &universe(packet.universe);
    s->u->streams.push_back(s);
    s->u->cids.push_back(s->cid);
    s->first_seen = now;
    s->last_seen = now;
    s->priority = packet.priority;
    s->sync_address = packet.sync_address;
    s->sync_named_since = now;
    s->options = packet.options;
    s->names.push_back(NameSeen{packet.source_name, now, now});
    s->set_name(packet.source_name);
    s->name_seen = now;
    s->senders.push_back(SenderSeen{info.source_ip, info.source_port, now, now});
    s->sender_address = info.source_ip;
    s->sender_port = info.source_port;
    s->sender_seen = now;
    streams_.emplace(StreamKey{packet.cid, packet.universe}, std::move(owned));
    if (newcomers_.size() >= config_.max_streams) {
      newcomers_.pop_front();
    }
    newcomers_.emplace_back(now, StreamKey{packet.cid, packet.universe});
    emit(EventKind::StreamStarted, now, *s,
         fmt::format("priority {}, from {}", packet.priority, ipv4_text(info.source_ip)),
         {{"priority", packet.priority}});
    return s;
  }

  void erase_stream(
      std::unordered_map<StreamKey, std::unique_ptr<Stream>, StreamKeyHash>::iterator found) {
    Stream* s = found->second.get();
    auto& list = s->u->streams;
    const auto at = std::find(list.begin(), list.end(), s);
    s->u->cids.erase(s->u->cids.begin() + (at - list.begin()));
    list.erase(at);
    if (list.empty()) {
      // A universe a flood filled keeps no room for its streams once they are gone.
      list.shrink_to_fit();
      s->u->cids.shrink_to_fit();
    }
    streams_.erase(found);
  }

  void first_packet_of(Universe& u, double now, const Stream* s) {
    if (u.awaiting_first || !u.seen) {
      if (u.awaiting_first && u.path.joined) {
        u.path.join_to_first_packet = now - u.path.joined_since;
      }
      const bool after_join = u.awaiting_first;
      u.awaiting_first = false;
      u.seen = true;
      emit(EventKind::FirstPacket, now, *s,
           after_join
               ? fmt::format("first packet {:.3f} s after the join", *u.path.join_to_first_packet)
               : std::string("first packet"));
    }
  }

  static void count_start_code(Stream& s, std::uint8_t code) {
    if (code == e131::START_CODE_DMX) {
      ++s.level_packets;
      return;
    }
    if (code == START_CODE_PAP) {
      ++s.pap_packets;
      return;
    }
    for (auto& [c, n] : s.start_codes) {
      if (c == code) {
        ++n;
        return;
      }
    }
    s.start_codes.emplace_back(code, 1);
    std::sort(s.start_codes.begin(), s.start_codes.end());
  }

  // The standard's sequence rule; false for a packet to discard. A stream's history starts
  // afresh after it ended or was lost: what comes next is a new episode, never an error.
  bool sequence(Stream& s, std::uint8_t seq, int interface_index, double now,
                bool terminating = false) {
    InterfaceCounts* at = nullptr;
    for (std::size_t i = 0; i < s.interface_count; ++i) {
      if (s.interfaces[i].interface_index == interface_index) {
        at = &s.interfaces[i];
        break;
      }
    }
    if (at == nullptr && s.interface_count < MAX_INTERFACES) {
      at = &s.interfaces[s.interface_count++];
      at->interface_index = interface_index;
    }
    if (at != nullptr) {
      ++at->packets;
    }
    if (s.have_sequence && s.packets > 1) {
      // The further stream-terminated packets of one end still count in its run.
      const StreamState state = state_of(s, now);
      if ((state == StreamState::Terminated && !terminating) || state == StreamState::Lost) {
        s.have_sequence = false;
      }
    }
    if (!s.have_sequence) {
      s.have_sequence = true;
      s.last_sequence = seq;
      s.last_interface = interface_index;
      return true;
    }
    const SequenceClass kind = classify_sequence(s.last_sequence, seq);
    const int lost = static_cast<std::uint8_t>(seq - s.last_sequence) - 1;
    count_class(s.sequence, kind, lost);
    if (at != nullptr) {
      count_class(at->sequence, kind, lost);
    }
    if (kind == SequenceClass::Duplicate && interface_index != s.last_interface) {
      ++s.duplicates_across;
    }
    if (kind == SequenceClass::InOrder || kind == SequenceClass::Gap ||
        kind == SequenceClass::Restart) {
      s.last_sequence = seq;
      s.last_interface = interface_index;
    }
    if (kind == SequenceClass::Gap || kind == SequenceClass::Duplicate ||
        kind == SequenceClass::OutOfOrder) {
      sequence_error(s, kind, lost, now);
    }
    return kind == SequenceClass::InOrder || kind == SequenceClass::Gap ||
           kind == SequenceClass::Restart;
  }

  void sequence_error(Stream& s, SequenceClass kind, int lost, double now) {
    const std::string what =
        kind == SequenceClass::Gap ? fmt::format("gap of {}", lost) : std::string(to_string(kind));
    if (now - s.last_error > BURST_GAP) {
      emit(EventKind::SequenceErrorBurst, now, s, fmt::format("sequence errors began: {}", what),
           {{"lost", kind == SequenceClass::Gap ? lost : 0}});
    }
    s.last_error = now;
    raise(FindingKind::SequenceErrors, now, s.universe, s.cid, s.sender(), s.name(), 0,
          fmt::format("sequence errors: {} gaps ({} lost), {} duplicates, {} out of order",
                      s.sequence.gaps, s.sequence.lost, s.sequence.duplicates,
                      s.sequence.out_of_order),
          1,
          {{"gaps", static_cast<std::int64_t>(s.sequence.gaps)},
           {"lost", static_cast<std::int64_t>(s.sequence.lost)},
           {"duplicates", static_cast<std::int64_t>(s.sequence.duplicates)},
           {"out_of_order", static_cast<std::int64_t>(s.sequence.out_of_order)}});
  }

  void identity(Stream& s, const e131::DataPacket& packet, const DatagramInfo& info, double now) {
    s.name_terminated = packet.name_terminated;
    if (!s.same_name(packet.source_name)) {
      const std::string before = s.names.front().name;
      s.names.front().last_seen = s.name_seen;
      remember(s.names, NameSeen{packet.source_name, now, now},
               [&](const NameSeen& n) { return n.name == packet.source_name; });
      s.set_name(packet.source_name);
      emit(EventKind::NameChanged, now, s,
           fmt::format("name \"{}\" -> \"{}\"", before, packet.source_name));
    }
    s.name_seen = now;
    if (s.sender_address != info.source_ip || s.sender_port != info.source_port) {
      const std::uint32_t before = s.sender_address;
      s.senders.front().last_seen = s.sender_seen;
      remember(s.senders, SenderSeen{info.source_ip, info.source_port, now, now},
               [&](const SenderSeen& x) {
                 return x.address == info.source_ip && x.port == info.source_port;
               });
      s.sender_address = info.source_ip;
      s.sender_port = info.source_port;
      if (before != info.source_ip) {
        emit(EventKind::AddressChanged, now, s,
             fmt::format("sender {} -> {}", ipv4_text(before), ipv4_text(info.source_ip)));
      }
    }
    s.sender_seen = now;
    if (packet.priority != s.priority) {
      emit(EventKind::PriorityChanged, now, s,
           fmt::format("priority {} -> {}", s.priority, packet.priority),
           {{"priority", packet.priority}, {"previous_priority", s.priority}});
      s.priority = packet.priority;
    }
    if (packet.sync_address != s.sync_address) {
      s.sync_address = packet.sync_address;
      s.sync_named_since = now;
    }
    s.options = packet.options;
  }

  // Moves the matching entry (or a new one) to the front, keeping the list bounded.
  template <typename T, typename Match>
  static void remember(std::vector<T>& list, T fresh, Match match) {
    const auto found = std::find_if(list.begin(), list.end(), match);
    if (found != list.end()) {
      T kept = *found;
      kept.last_seen = fresh.last_seen;
      list.erase(found);
      list.insert(list.begin(), std::move(kept));
      return;
    }
    list.insert(list.begin(), std::move(fresh));
    if (list.size() > (std::is_same_v<T, NameSeen> ? MAX_NAMES : MAX_SENDERS)) {
      list.pop_back();
    }
  }

  StreamState state_of(const Stream& s, double now) const {
    if (s.terminated) {
      return StreamState::Terminated;
    }
    const double reference = s.has_levels ? s.last_levels : s.first_seen;
    if (now - reference >= config_.loss_timeout) {
      return StreamState::Lost;
    }
    if (s.has_levels &&
        (s.last_live_levels <= 0.0 || now - s.last_live_levels >= config_.loss_timeout)) {
      return StreamState::PreviewOnly;
    }
    return StreamState::Live;
  }

  bool in_control(const Stream& s, double now) const {
    return s.has_levels && state_of(s, now) == StreamState::Live;
  }

  bool pap_active(const Stream& s, double now) const {
    return s.pap_last > 0.0 && now - s.pap_last < config_.pap_timeout;
  }

  std::vector<const Stream*> candidates_of(const Universe& u, double now) const {
    std::vector<const Stream*> out;
    for (const Stream* s : u.streams) {
      if (in_control(*s, now)) {
        out.push_back(s);
      }
    }
    return out;
  }

  // Both merges of a universe: per address, the highest priority wins and a tie is merged
  // highest-takes-precedence. A candidate sources the slots its last packet carried; with 0xDD a
  // value of 0 means it does not source the address.
  void compute(const std::vector<const Stream*>& candidates, double now,
               std::array<AddressMerge, DMX_CHANNELS>& with,
               std::array<AddressMerge, DMX_CHANNELS>& without) const {
    with.fill(AddressMerge{});
    without.fill(AddressMerge{});
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Stream& s = *candidates[i];
      const bool pap = pap_active(s, now);
      const auto index = static_cast<std::int16_t>(i);
      const auto universe_priority = static_cast<std::uint8_t>(s.priority);
      for (std::size_t a = 0; a < s.slot_count; ++a) {
        const std::uint8_t level = s.levels[a];
        merge_in(without[a], universe_priority, level, index);
        const std::uint8_t p = pap ? s.pap[a] : universe_priority;
        if (!pap || p != 0) {
          merge_in(with[a], p, level, index);
        }
      }
    }
  }

  // The top of one address of the merge with 0xDD: its priority, how many candidates are at
  // it, and the lowest and highest level among them.
  struct AddressTop {
    std::uint8_t priority = 0;
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    std::uint16_t count = 0;
  };
  using AddressTops = std::array<AddressTop, DMX_CHANNELS>;

  // Calls `visit(address, priority, level)` for every address `s` sources in the merge with
  // 0xDD: the slots of its last packet, less those its per-address priority leaves out (0).
  template <typename Visit>
  void sourced(const Stream& s, double now, Visit&& visit) const {
    const bool pap = pap_active(s, now);
    const auto universe_priority = static_cast<std::uint8_t>(s.priority);
    for (std::size_t a = 0; a < s.slot_count; ++a) {
      const std::uint8_t p = pap ? s.pap[a] : universe_priority;
      if (!pap || p != 0) {
        visit(a, p, s.levels[a]);
      }
    }
  }

  void address_tops(const std::vector<const Stream*>& candidates, double now,
                    AddressTops& tops) const {
    tops.fill(AddressTop{});
    for (const Stream* s : candidates) {
      sourced(*s, now, [&](std::size_t a, std::uint8_t p, std::uint8_t level) {
        AddressTop& t = tops[a];
        if (t.count == 0 || p > t.priority) {
          t = AddressTop{p, level, level, 1};
        } else if (p == t.priority) {
          ++t.count;
          t.low = std::min(t.low, level);
          t.high = std::max(t.high, level);
        }
      });
    }
  }

  // How each stream of `u` fares in the merge, in the order of `u.streams`.
  std::vector<Winning> winning_of(const Universe& u, double now) const {
    std::vector<Winning> out(u.streams.size(), Winning::None);
    std::vector<const Stream*> candidates;
    for (std::size_t i = 0; i < u.streams.size(); ++i) {
      if (in_control(*u.streams[i], now)) {
        candidates.push_back(u.streams[i]);
        out[i] = Winning::Backup;
      }
    }
    if (candidates.empty()) {
      return out;
    }
    AddressTops tops;
    address_tops(candidates, now, tops);
    for (std::size_t i = 0; i < u.streams.size(); ++i) {
      if (out[i] == Winning::None) {
        continue;
      }
      Winning w = Winning::Backup;
      sourced(*u.streams[i], now, [&](std::size_t a, std::uint8_t p, std::uint8_t) {
        const AddressTop& t = tops[a];
        if (p != t.priority) {
          return;
        }
        const Winning here = t.count == 1      ? Winning::InControl
                             : t.low != t.high ? Winning::Conflict
                                               : Winning::Tie;
        w = std::max(w, here);
      });
      out[i] = w;
    }
    return out;
  }

 public:
  // How each stream of universe `n` fares, by CID; empty for an unknown universe.
  std::vector<std::pair<Cid, Winning>> winning(int n, double now) const {
    std::vector<std::pair<Cid, Winning>> out;
    const Universe* u = by_number_[static_cast<std::size_t>(n & 0xffff)];
    if (u == nullptr || u->number != n) {
      return out;
    }
    const std::vector<Winning> w = winning_of(*u, now);
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
      out.emplace_back(u->streams[i]->cid, w[i]);
    }
    return out;
  }

  // Of the newest `newest` level packets of one stream, those that arrived after
  // `now - window`. The ring holds the last MAX_ARRIVALS: when all of them count, the figure is
  // scaled from the span they cover.
  double recent_level_packets(const Cid& cid, int universe, double now, std::uint64_t newest,
                              double window) const {
    const Stream* s = const_cast<Engine*>(this)->find_stream(cid, universe & 0xffff);
    if (s == nullptr || newest == 0) {
      return 0.0;
    }
    const Arrivals& a = s->arrivals;
    const double after = now - window;
    const std::size_t first = a.size() - std::min<std::uint64_t>(newest, a.size());
    std::size_t count = 0;
    // The newest that are in order end at the first one too old; any older ones came before a
    // step back of the clock and are looked at one by one.
    const std::size_t ordered_from = std::max(first, a.size() - a.ordered());
    std::size_t i = a.size();
    while (i > ordered_from && a.at(i - 1) > after) {
      ++count;
      --i;
    }
    for (i = std::min(i, ordered_from); i-- > first;) {
      count += a.at(i) > after ? 1 : 0;
    }
    if (count == MAX_ARRIVALS && a.back() > a.at(0)) {
      return static_cast<double>(count) * window / (a.back() - a.at(0));
    }
    return static_cast<double>(count);
  }

 private:
  static void merge_in(AddressMerge& m, std::uint8_t priority, std::uint8_t level,
                       std::int16_t index) {
    ++m.sources;
    if (m.winner < 0 || priority > m.priority) {
      m.priority = priority;
      m.level = level;
      m.winner = index;
      m.winners = 1;
    } else if (priority == m.priority) {
      ++m.winners;
      if (level > m.level) {
        m.level = level;
        m.winner = index;
      }
    }
  }

  StreamSnapshot stream_snapshot(const Stream& s, double now) const {
    StreamSnapshot out;
    out.cid = s.cid;
    out.universe = s.universe;
    out.state = state_of(s, now);
    out.senders = s.senders;
    out.senders.front().last_seen = s.sender_seen;
    out.names = s.names;
    out.names.front().last_seen = s.name_seen;
    out.priority = s.priority;
    out.sync_address = s.sync_address;
    out.options = s.options;
    out.preview = (s.options & e131::OPTION_PREVIEW) != 0;
    out.force_sync = s.force_sync();
    out.first_seen = s.first_seen;
    out.last_seen = s.last_seen;
    out.last_levels = s.last_levels;
    out.terminated_at = s.terminated_at;
    out.terminated_packets = s.terminated_packets;
    out.terminations = s.terminations;
    out.packets = s.packets;
    if (s.level_packets > 0) {
      out.start_codes.emplace_back(e131::START_CODE_DMX, s.level_packets);
    }
    out.start_codes.insert(out.start_codes.end(), s.start_codes.begin(), s.start_codes.end());
    if (s.pap_packets > 0) {
      out.start_codes.emplace_back(START_CODE_PAP, s.pap_packets);
    }
    std::sort(out.start_codes.begin(), out.start_codes.end());
    out.sequence = s.sequence;
    out.duplicates_across_interfaces = s.duplicates_across;
    out.interfaces.assign(s.interfaces.begin(),
                          s.interfaces.begin() + static_cast<std::ptrdiff_t>(s.interface_count));
    out.timing = timing_of(s.arrivals, now, config_.timing_window, config_.keepalive_limit);
    out.intervals = s.lifetime.totals();
    out.pap_active = pap_active(s, now);
    out.pap_last = s.pap_last;
    out.candidate = in_control(s, now);
    out.slot_count = s.slot_count;
    out.name_terminated = s.name_terminated;
    return out;
  }

  // --- findings ---

  // What a packet shows by itself is raised as it comes, so that a moment between two checks is
  // not missed (a priority of 250 for 200 ms). When nothing is wrong this is a few compares; a
  // stream raises each kind from here at most once between two checks, which keep the text and
  // counts up to date.
  void packet_findings(Stream& s, Addressing addressing, double now) {
    const bool misaddressed = addressing == Addressing::WrongGroup ||
                              addressing == Addressing::Unicast ||
                              addressing == Addressing::Broadcast;
    if (s.priority <= 200 && s.name_terminated && !misaddressed && s.packets > 1) {
      return;
    }
    if (s.raised_pass != findings_.pass()) {
      s.raised_pass = findings_.pass();
      s.raised = 0;
    }
    std::uint64_t kinds = 0;
    kinds |= s.priority > 200 ? bit(FindingKind::PriorityOutOfRange) : 0;
    kinds |= !s.name_terminated ? bit(FindingKind::NameNotTerminated) : 0;
    kinds |= s.packets == 1 ? bit(FindingKind::ZeroCid) | bit(FindingKind::InvalidCid) : 0;
    kinds |= addressing == Addressing::WrongGroup ? bit(FindingKind::WrongGroup) : 0;
    kinds |= addressing == Addressing::Unicast ? bit(FindingKind::Unicast) : 0;
    kinds |= addressing == Addressing::Broadcast ? bit(FindingKind::Broadcast) : 0;
    kinds &= ~s.raised;
    if (kinds != 0) {
      s.raised |= kinds;
      field_findings(s, now, kinds);
    }
  }

  void stream_findings(Stream& s, double now) {
    field_findings(s, now, ~std::uint64_t{0});
    keepalive_finding(s, now);
  }

  // The findings of `kinds` about what the stream's packets carry.
  void field_findings(Stream& s, double now, std::uint64_t kinds) {
    if ((kinds & bit(FindingKind::PriorityOutOfRange)) != 0 && s.priority > 200) {
      raise_state(FindingKind::PriorityOutOfRange, now, s,
                  fmt::format("universe priority {} is above the highest allowed, 200", s.priority),
                  0, {{"priority", s.priority}});
    }
    if ((kinds & bit(FindingKind::ZeroCid)) != 0 && cid_zero(s.cid)) {
      raise_state(FindingKind::ZeroCid, now, s, "the CID is all zeros");
    } else if ((kinds & bit(FindingKind::InvalidCid)) != 0 && !cid_zero(s.cid) &&
               !cid_valid(s.cid)) {
      raise_state(FindingKind::InvalidCid, now, s,
                  fmt::format("CID {} is not a version 1-5 UUID of variant 10", cid_text(s.cid)));
    }
    if ((kinds & bit(FindingKind::NameNotTerminated)) != 0 && !s.name_terminated) {
      raise_state(FindingKind::NameNotTerminated, now, s,
                  "the source name field has no NUL within its 64 bytes");
    }
    const std::pair<Addressing, FindingKind> misaddressed[] = {
        {Addressing::WrongGroup, FindingKind::WrongGroup},
        {Addressing::Unicast, FindingKind::Unicast},
        {Addressing::Broadcast, FindingKind::Broadcast}};
    for (const auto& [addressing, kind] : misaddressed) {
      const auto i = static_cast<std::size_t>(addressing);
      if ((kinds & bit(kind)) != 0 && s.addressing[i] > 0 &&
          now - s.addressing_last[i] < config_.finding_hold) {
        const char* how = addressing == Addressing::WrongGroup ? "to another multicast group"
                          : addressing == Addressing::Unicast  ? "by unicast"
                                                               : "by broadcast";
        raise_state(FindingKind(kind), now, s,
                    fmt::format("{} packets of universe {} came {} instead of {}", s.addressing[i],
                                s.universe, how, ipv4_text(universe_group_address(s.universe))),
                    s.addressing[i]);
      }
    }
  }

  void keepalive_finding(Stream& s, double now) {
    if (state_of(s, now) == StreamState::Live && s.last_slow > 0.0 &&
        now - s.last_slow < config_.timing_window) {
      // Printed so that the interval reads above the limit, never "1.00 s (limit 1.0 s)".
      raise_state(FindingKind::SlowKeepalive, now, s,
                  fmt::format("{} s between two level packets (keep-alive limit {} s)",
                              decimals_above(s.slow_interval, config_.keepalive_limit),
                              config_.keepalive_limit),
                  0,
                  {{"interval_us", std::llround(s.slow_interval * 1e6)},
                   {"limit_us", std::llround(config_.keepalive_limit * 1e6)}});
    }
  }

  void merge_findings(double now) {
    std::array<AddressMerge, DMX_CHANNELS> with{};
    std::array<AddressMerge, DMX_CHANNELS> without{};
    AddressTops tops;
    for (auto& [n, u] : universes_) {
      const std::vector<const Stream*> candidates = candidates_of(u, now);
      u.differing = 0;
      if (std::any_of(candidates.begin(), candidates.end(),
                      [&](const Stream* s) { return pap_active(*s, now); })) {
        compute(candidates, now, with, without);
        for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
          u.differing += with[a].level != without[a].level ? 1 : 0;
        }
      }
      if (static_cast<int>(candidates.size()) > receiver_limit_) {
        raise_state(FindingKind::SourcesExceeded, now, n, Cid{}, 0, {},
                    fmt::format("{} sources in control of universe {}; a receiver follows {}",
                                candidates.size(), n, receiver_limit_));
      }
      if (candidates.size() < 2) {
        continue;
      }
      address_tops(candidates, now, tops);
      int conflicting = 0;
      int first = 0;
      int priority = 0;
      int sources = 0;
      for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
        const AddressTop& t = tops[a];
        if (t.count > 1 && t.low != t.high) {
          if (first == 0) {
            first = static_cast<int>(a) + 1;
            priority = t.priority;
            sources = t.count;
          }
          ++conflicting;
        }
      }
      if (conflicting > 0) {
        raise_state(FindingKind::TopPriorityConflict, now, n, Cid{}, 0, {},
                    fmt::format("{} sources at priority {} on universe {} send different levels "
                                "to {} {} (first {}); the highest level wins",
                                sources, priority, n, conflicting,
                                conflicting == 1 ? "address" : "addresses", first),
                    0, 0,
                    {{"priority", priority}, {"sources", sources}, {"addresses", conflicting}});
      }
    }
  }

  void identity_findings(double now) {
    // One CID from several senders: first the CIDs that show a second address at all.
    std::unordered_map<Cid, std::uint32_t, CidHash> first_address;
    std::set<Cid> several;
    for (const auto& [key, s] : streams_) {
      for (std::size_t i = 0; i < s->senders.size(); ++i) {
        const SenderSeen& seen = s->senders[i];
        if (now - s->seen_at(i) < config_.address_window) {
          const auto [at, fresh] = first_address.emplace(s->cid, seen.address);
          if (!fresh && at->second != seen.address) {
            several.insert(s->cid);
          }
        }
      }
    }
    for (const Cid& cid : several) {
      std::set<std::uint32_t> set;
      const Stream* any = nullptr;
      for (const auto& [key, s] : streams_) {
        if (s->cid != cid) {
          continue;
        }
        for (std::size_t i = 0; i < s->senders.size(); ++i) {
          if (now - s->seen_at(i) < config_.address_window) {
            set.insert(s->senders[i].address);
            any = s.get();
          }
        }
      }
      std::string list;
      for (const std::uint32_t a : set) {
        list += (list.empty() ? "" : ", ") + ipv4_text(a);
      }
      raise_state(FindingKind::CidOnSeveralAddresses, now, 0, cid, any->sender(), any->name(),
                  fmt::format("CID {} comes from {} senders within {:.0f} s: {}", cid_text(cid),
                              set.size(), config_.address_window, list));
    }
    // One name on one universe from several CIDs (streams of a universe have distinct CIDs).
    for (const auto& [n, u] : universes_) {
      for (std::size_t i = 0; i < u.streams.size(); ++i) {
        const Stream& a = *u.streams[i];
        if (!active(a, now)) {
          continue;
        }
        std::size_t same = 1;
        bool first = true;
        for (std::size_t j = 0; j < u.streams.size(); ++j) {
          const Stream& b = *u.streams[j];
          if (j != i && active(b, now) && b.name() == a.name()) {
            first = first && j > i;
            ++same;
          }
        }
        if (same >= 2 && first) {
          raise_state(
              FindingKind::NameOnSeveralCids, now, n, Cid{}, 0, a.name(),
              fmt::format("\"{}\" sends universe {} under {} different CIDs", a.name(), n, same), 0,
              static_cast<std::int64_t>(std::hash<std::string>{}(a.name())));
        }
      }
    }
  }

  bool active(const Stream& s, double now) const {
    const StreamState state = state_of(s, now);
    return state == StreamState::Live || state == StreamState::PreviewOnly;
  }

  void discovery_findings(double now) {
    if (discovery_.empty()) {
      return;
    }
    std::map<Cid, std::vector<const Stream*>> by_cid;
    for (const auto& [key, s] : streams_) {
      by_cid[s->cid].push_back(s.get());
    }
    for (auto& [cid, d] : discovery_) {
      d.announced_not_sent.clear();
      d.sent_not_announced.clear();
      if (!d.complete) {
        continue;
      }
      const auto& streams = by_cid[cid];
      if (now - d.first_complete >= config_.announce_silence) {
        for (const int n : d.announced) {
          const auto s = std::find_if(streams.begin(), streams.end(),
                                      [n](const Stream* x) { return x->universe == n; });
          const double last = s == streams.end() ? 0.0 : (*s)->last_levels;
          if (last <= 0.0 || now - last >= config_.announce_silence) {
            d.announced_not_sent.push_back(n);
          }
        }
      }
      for (const Stream* s : streams) {
        if (state_of(*s, now) == StreamState::Live &&
            !std::binary_search(d.announced.begin(), d.announced.end(), s->universe)) {
          d.sent_not_announced.push_back(s->universe);
        }
      }
      std::sort(d.sent_not_announced.begin(), d.sent_not_announced.end());
      if (!d.announced_not_sent.empty()) {
        raise_state(
            FindingKind::AnnouncedNotSent, now, 0, cid, 0, d.name,
            fmt::format("\"{}\" announces universes it has not sent for {:.0f} s: {}", d.name,
                        config_.announce_silence, universe_list(d.announced_not_sent)));
      }
      if (!d.sent_not_announced.empty()) {
        raise_state(FindingKind::SentNotAnnounced, now, 0, cid, 0, d.name,
                    fmt::format("\"{}\" sends universes its discovery does not announce: {}",
                                d.name, universe_list(d.sent_not_announced)));
      }
    }
  }

  void capacity(double now, int which, const std::string& what) {
    findings_.capacity(now, which, what);
  }

  void raise_state(FindingKind kind, double now, const Stream& s, const std::string& text,
                   std::uint64_t count = 0, Figures figures = {}) {
    raise_state(kind, now, s.universe, s.cid, s.sender(), s.name(), text, count, 0,
                std::move(figures));
  }

  void raise_state(FindingKind kind, double now, int universe, const Cid& cid, std::uint32_t sender,
                   const std::string& name, const std::string& text, std::uint64_t count = 0,
                   std::int64_t sub = 0, Figures figures = {}) {
    findings_.hold(kind, now, FindingSubject{universe, cid, sender, sub}, name, text, count,
                   std::move(figures));
  }

  void raise(FindingKind kind, double now, int universe, const Cid& cid, std::uint32_t sender,
             const std::string& name, std::int64_t sub, const std::string& text,
             std::uint64_t count = 1, Figures figures = {}) {
    findings_.occur(kind, now, FindingSubject{universe, cid, sender, sub}, name, text, count,
                    std::move(figures));
  }

  void end_pass(double now, std::uint64_t state_kinds) { findings_.end_pass(now, state_kinds); }

  void emit(EventKind kind, double now, const Stream& s, std::string detail, Figures figures = {}) {
    Event e;
    e.time = now;
    e.kind = kind;
    e.universe = s.universe;
    e.cid = s.cid;
    e.sender = s.sender();
    e.name = s.name();
    e.detail = std::move(detail);
    e.figures = std::move(figures);
    append(std::move(e));
  }

  void append(Event e) {
    timeline_.append(std::move(e));
    if (hook) {
      (*hook)(timeline_.last());
    }
  }

  const AnalysisConfig& config_;
  Timeline& timeline_;
  std::unordered_map<StreamKey, std::unique_ptr<Stream>, StreamKeyHash> streams_;
  std::unordered_map<int, Universe> universes_;
  std::vector<Universe*> by_number_ = std::vector<Universe*>(65536, nullptr);
  std::map<int, SyncState> sync_;
  std::map<Cid, DiscoveryState> discovery_;
  FindingTable findings_;
  // Lost or terminated at the last check (kept only near the cap), oldest last.
  std::vector<std::pair<double, StreamKey>> evictable_;
  std::deque<std::pair<double, StreamKey>> newcomers_;  // by creation, for the cap
  double last_check_ = NEVER;
  double last_merge_check_ = NEVER;
};

// ---------------------------------------------------------------------------------------------

StreamAnalysis::StreamAnalysis(AnalysisConfig config, Clock clock)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      timeline_(std::make_unique<Timeline>(config_.max_events)),
      engine_(std::make_unique<Engine>(config_, *timeline_)) {}

StreamAnalysis::~StreamAnalysis() = default;

bool StreamAnalysis::on_parsed(const e131::ParseResult& result, const DatagramInfo& info) {
  std::lock_guard guard(mutex_);
  ++engine_->counters.datagrams;
  latest_time_ = std::max(latest_time_, info.receive_time);
  bool accepted = true;
  if (const auto* data = std::get_if<e131::DataPacket>(&result)) {
    accepted = engine_->data(*data, info);
  } else if (const auto* error = std::get_if<e131::ParseError>(&result)) {
    engine_->rejected(*error, info);
  } else if (const auto* sync = std::get_if<e131::SyncPacket>(&result)) {
    engine_->sync(*sync, info);
  } else {
    engine_->discovery(std::get<e131::DiscoveryPacket>(result), info);
  }
  engine_->maybe_check(info.receive_time);
  publish_if_wanted(info.receive_time);
  return accepted;
}

std::vector<std::pair<Cid, Winning>> StreamAnalysis::winning(int universe) const {
  std::lock_guard guard(mutex_);
  return engine_->winning(universe, latest_time_);
}

double StreamAnalysis::recent_level_packets(const Cid& cid, int universe, double now,
                                            std::uint64_t newest) const {
  std::lock_guard guard(mutex_);
  return engine_->recent_level_packets(cid, universe, now, newest, LIST_RATE_WINDOW);
}

void StreamAnalysis::on_tick(double now) {
  std::lock_guard guard(mutex_);
  last_tick_.store(now, std::memory_order_relaxed);
  latest_time_ = std::max(latest_time_, now);
  engine_->maybe_check(now);
  publish_if_wanted(now);
}

// Under mutex_.
void StreamAnalysis::publish_if_wanted(double now) {
  activity_.fetch_add(1, std::memory_order_relaxed);
  // A snapshot of many thousand streams takes a while to build; it is built less often then, so
  // that the processing thread spends a bounded share of its time on it.
  const double interval =
      config_.publish_interval *
      std::max(1.0, static_cast<double>(engine_->stream_count()) / STREAMS_PER_INTERVAL);
  if (!wanted_.load(std::memory_order_relaxed) || now - published_time_ < interval) {
    return;
  }
  wanted_.store(false, std::memory_order_relaxed);
  published_time_ = now;
  auto fresh = std::make_shared<const AnalysisSnapshot>(build_snapshot(now));
  std::lock_guard guard(publish_mutex_);
  published_ = std::move(fresh);
}

void StreamAnalysis::note_joined(int universe, std::optional<double> time) {
  note_joined_range(universe, universe, time);
}

void StreamAnalysis::note_joined_range(int first, int last, std::optional<double> time) {
  const double now = time ? *time : clock_();
  std::lock_guard guard(mutex_);
  engine_->joined(first, last, now);
}

void StreamAnalysis::note_left(int universe) {
  std::lock_guard guard(mutex_);
  engine_->left(universe);
}

void StreamAnalysis::set_kernel_drops(std::uint64_t total, std::optional<double> time) {
  const double now = time ? *time : clock_();
  std::lock_guard guard(mutex_);
  engine_->kernel_drops(total, now);
}

void StreamAnalysis::set_receiver_limit(int limit) {
  std::lock_guard guard(mutex_);
  engine_->receiver_limit_ = std::max(1, limit);
}

void StreamAnalysis::clear() {
  std::lock_guard guard(mutex_);
  engine_->clear();
  latest_time_ = 0.0;
  std::lock_guard publish(publish_mutex_);
  published_.reset();
}

std::size_t StreamAnalysis::forget_ended(double now) {
  std::lock_guard guard(mutex_);
  const std::size_t gone = engine_->forget_ended(now);
  if (gone > 0) {
    // The last snapshot still names them: the next one is built afresh.
    std::lock_guard publish(publish_mutex_);
    published_.reset();
  }
  return gone;
}

std::shared_ptr<const AnalysisSnapshot> StreamAnalysis::snapshot() {
  wanted_.store(true, std::memory_order_relaxed);
  const double now = clock_();
  {
    std::lock_guard guard(publish_mutex_);
    // The processing thread's latest is taken while that thread keeps publishing, even when it
    // works through a backlog and the snapshot's own time lags: building one here would hold it
    // up further.
    // The processing thread is at work when it handled something since the last request; it
    // publishes a fresh one when due. Only when it is idle (stopped, a replay paused or at its
    // end) does the caller build one.
    const std::uint64_t activity = activity_.load(std::memory_order_relaxed);
    const bool busy = activity != activity_seen_;
    activity_seen_ = activity;
    if (published_ && (now - published_->time < 3 * config_.publish_interval || busy)) {
      return published_;
    }
  }
  auto fresh = std::make_shared<const AnalysisSnapshot>(snapshot_now());
  std::lock_guard guard(publish_mutex_);
  published_ = fresh;
  return fresh;
}

AnalysisSnapshot StreamAnalysis::snapshot_now() {
  const double now = clock_();
  std::lock_guard guard(mutex_);
  return build_snapshot(now);
}

AnalysisSnapshot StreamAnalysis::build_snapshot(double now) {
  AnalysisSnapshot out = engine_->snapshot(now);
  if (const int universe = watched_universe_.load(std::memory_order_relaxed); universe > 0) {
    out.watched_merge = engine_->merge(universe, now);
  }
  return out;
}

std::optional<UniverseMerge> StreamAnalysis::merge(int universe) {
  const double now = clock_();
  std::lock_guard guard(mutex_);
  return engine_->merge(universe, now);
}

EventBatch StreamAnalysis::events_since(std::uint64_t after_id, std::size_t max_events) const {
  return timeline_->since(after_id, max_events);
}

std::uint64_t StreamAnalysis::last_event_id() const {
  return timeline_->last_id();
}

void StreamAnalysis::set_event_hook(EventHook hook) {
  auto shared = hook ? std::make_shared<const EventHook>(std::move(hook)) : nullptr;
  std::lock_guard guard(mutex_);
  engine_->hook = std::move(shared);
}

AnalysisCounters StreamAnalysis::counters() const {
  std::lock_guard guard(mutex_);
  AnalysisCounters out = engine_->counters;
  out.events_dropped = timeline_->dropped();
  return out;
}

}  // namespace tessara::analysis
