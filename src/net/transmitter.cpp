/*
 * Builds E1.31 packets for sets of universes on a schedule and multicasts them from one thread.
 * TransmitEngine does the timing and the packet building without touching a socket: run() appends
 * what is due to a list and returns the time of the next wake-up, taken from a heap of due times.
 * Transmitter pairs one engine with one socket per source; its loop() runs the engines under
 * mutex_, then sends their lists with the mutex released. Setters change the engines under that
 * same mutex and wake the loop. stop() has the loop send the termination packets and waits for it
 * to end.
 */
#include "net/transmitter.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "base/thread_name.h"
#include "net/interface_watch.h"
#include "net/platform_net.h"
#include "net/sacn_socket.h"

namespace tessara::net {
namespace {

// Asked of each socket, since one run may hand over a packet for each universe of a source at
// once, as it does with a sync universe.
constexpr int SEND_BUFFER_BYTES = 4 * 1024 * 1024;

// The level at `frame` of a triangle from 0 up to `level` and back, FADE_FRAMES each way.
std::uint8_t fade_level(std::uint8_t level, std::uint64_t frame) {
  // The period is 2 * FADE_FRAMES: phase 0 gives 0, phase FADE_FRAMES the full level, and the last
  // phase of the period is one step above 0, so the turn at the bottom does not repeat a frame.
  const std::uint64_t phase = frame % (2 * FADE_FRAMES);
  const std::uint64_t up = phase <= FADE_FRAMES ? phase : 2 * FADE_FRAMES - phase;
  // Multiplies before dividing, as the integer division would otherwise give 0 for each step below
  // the peak. Halfway up with level 200 this gives 100.
  return static_cast<std::uint8_t>(up * level / FADE_FRAMES);
}

}  // namespace

// Steady leaves `out` as the caller filled it, while the other patterns overwrite the whole span.
// Ramp ignores `level`.
void pattern_levels(TransmitPattern pattern, std::uint8_t level, std::uint64_t frame,
                    std::span<std::uint8_t> out) {
  switch (pattern) {
    case TransmitPattern::Steady:
      break;
    case TransmitPattern::Ramp:
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>((i + frame) % 256);
      }
      break;
    case TransmitPattern::Chase:
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      if (!out.empty()) {
        // The lit slot wraps at the length of the span: with 512 slots, frame 513 lights index 1.
        // An empty span has to be kept out, as the remainder by 0 is undefined.
        out[frame % out.size()] = level;
      }
      break;
    case TransmitPattern::Fade:
      std::fill(out.begin(), out.end(), fade_level(level, frame));
      break;
  }
}

// --- TransmitEngine

TransmitEngine::TransmitEngine(TransmitSource source, bool allow_fast)
    : source_(std::move(source)), frame_(0.0) {
  // Written as a negated comparison so that a NaN rate is refused too. The check has to come
  // before frame_ is derived, which divides by the rate.
  if (!(source_.rate > 0.0) || (!allow_fast && source_.rate > MAX_TRANSMIT_RATE)) {
    throw std::invalid_argument("the rate is above 0 and at most 44 packets per second");
  }
  if (source_.keepalive < KEEPALIVE_MIN || source_.keepalive > KEEPALIVE_MAX) {
    throw std::invalid_argument("the keep-alive interval is 0.8 to 1.0 seconds");
  }
  if (source_.priority < 0 || source_.priority > 255) {
    throw std::invalid_argument("the priority is 0 to 255");
  }
  // Counts the list as given, before duplicates are removed below, so a list over the limit is
  // refused even if it has fewer distinct universes.
  if (source_.universes.empty() || source_.universes.size() > MAX_TRANSMIT_UNIVERSES) {
    throw std::invalid_argument("a source sends 1 to 4096 universes");
  }
  for (const int u : source_.universes) {
    if (u < e131::UNIVERSE_MIN || u > e131::UNIVERSE_MAX) {
      throw std::invalid_argument("universes are 1 to 63999");
    }
  }
  if (source_.sync_universe != 0 &&
      (source_.sync_universe < e131::UNIVERSE_MIN || source_.sync_universe > e131::UNIVERSE_MAX)) {
    throw std::invalid_argument("the sync universe is 1 to 63999");
  }
  // Unlike the values above, a slot count out of range is adjusted and not refused: 0 becomes 1.
  source_.slot_count = std::clamp(source_.slot_count, 1, static_cast<int>(DMX_CHANNELS));
  frame_ = 1.0 / source_.rate;
  std::vector<int> numbers = source_.universes;
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  source_.universes = numbers;
  // Sized once here. Heap entries refer to universes by index and push() derives that index from
  // the address, so the elements must stay in this vector.
  universes_.resize(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    universes_[i].number = numbers[i];
    universes_[i].sequence = source_.sequence_start;
  }
}

// Universe 0 selects the whole set. A number the source does not send gives an empty list, which
// makes the setters do nothing.
std::vector<TransmitEngine::Universe*> TransmitEngine::targets(int universe) {
  std::vector<Universe*> found;
  for (Universe& u : universes_) {
    if (universe == 0 || u.number == universe) {
      found.push_back(&u);
    }
  }
  return found;
}

// Schedules `u` at `time` and outdates its earlier heap entries by raising its generation; run()
// discards those when they surface, which avoids searching the heap. std::greater puts the
// earliest time at the front.
void TransmitEngine::push(Universe& u, double time) {
  u.next_due = time;
  heap_.push_back({time, static_cast<std::size_t>(&u - universes_.data()), ++u.generation});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

// The dirty flag makes the next packet count as new, which restarts the run of repeats before the
// keep-alive pace.
void TransmitEngine::mark_dirty(Universe& u) {
  u.dirty = true;
  // A universe waiting out its keep-alive sends the change one frame after its last packet.
  const bool done = source_.packet_limit > 0 && u.sent >= source_.packet_limit;
  // Only moves a send forward, never back. At 40 packets per second, with the last packet at 10.0
  // and the next due at 11.0, the change goes out at 10.025; a universe already due by then keeps
  // its time. Before begin() there is no schedule to move.
  if (begun_ && !done && u.next_due > u.last_sent + frame_) {
    push(u, u.last_sent + frame_);
  }
}

// Input beyond DMX_CHANNELS is cut off. Shorter input replaces only the first slots, and the
// others keep their earlier levels.
void TransmitEngine::set_levels(int universe, std::span<const std::uint8_t> levels) {
  levels = levels.first(std::min(levels.size(), DMX_CHANNELS));
  for (Universe* u : targets(universe)) {
    std::copy(levels.begin(), levels.end(), u->levels.begin());
    mark_dirty(*u);
  }
}

void TransmitEngine::set_priorities(int universe, std::span<const std::uint8_t> priorities) {
  priorities = priorities.first(std::min(priorities.size(), DMX_CHANNELS));
  for (Universe* u : targets(universe)) {
    std::copy(priorities.begin(), priorities.end(), u->priorities.begin());
    mark_dirty(*u);
  }
}

void TransmitEngine::set_per_address_priority(bool on) {
  per_address_priority_ = on;
  for (Universe& u : universes_) {
    mark_dirty(u);
  }
}

void TransmitEngine::set_pattern(TransmitPattern pattern, std::uint8_t level) {
  pattern_ = pattern;
  pattern_level_ = level;
  for (Universe& u : universes_) {
    mark_dirty(u);
  }
}

void TransmitEngine::set_priority(int priority) {
  source_.priority = std::clamp(priority, 0, 255);
  for (Universe& u : universes_) {
    mark_dirty(u);
  }
}

void TransmitEngine::set_preview(bool on) {
  source_.preview = on;
  for (Universe& u : universes_) {
    mark_dirty(u);
  }
}

// Discards any earlier schedule and makes each universe due within one frame from `now`.
void TransmitEngine::begin(double now) {
  heap_.clear();
  begun_ = true;
  const bool spread = source_.sync_universe == 0;
  const auto count = static_cast<double>(universes_.size());
  for (std::size_t i = 0; i < universes_.size(); ++i) {
    Universe& u = universes_[i];
    u.dirty = true;
    u.repeats = 0;
    // One frame back, so that a change made before the first packet can pull that packet forward
    // to `now`.
    u.last_sent = now - frame_;
    // Spreading avoids a burst: four universes at 40 packets per second start at 0, 6.25, 12.5 and
    // 18.75 ms. With a sync universe they are due together, because one sync packet follows the
    // whole group.
    push(u, spread ? now + frame_ * static_cast<double>(i) / count : now);
  }
}

// Returns the number to use now and advances the counter, wrapping within a byte: after 255 a step
// of 1 gives 0.
int TransmitEngine::next_sequence(int& sequence) const {
  const int current = sequence;
  sequence = (sequence + source_.sequence_step) % 256;
  return current;
}

void TransmitEngine::send(Universe& u, double now, std::vector<OutgoingDatagram>& out) {
  const auto slots = static_cast<std::size_t>(source_.slot_count);
  // The pattern is drawn on a copy, so the levels that were set survive it and are sent again once
  // the pattern returns to Steady.
  DmxLevels levels = u.levels;
  if (pattern_ != TransmitPattern::Steady) {
    pattern_levels(pattern_, pattern_level_, u.frame, std::span(levels).first(slots));
  }
  ++u.frame;
  // Compares only the slots that are sent. Priorities count only while they are sent as well.
  const bool same = u.sent_once && !u.dirty &&
                    std::equal(levels.begin(), levels.begin() + static_cast<long>(slots),
                               u.sent_levels.begin()) &&
                    (!per_address_priority_ || u.priorities == u.sent_priorities);
  // Counts identical packets in a row, the first included; run() reads it to choose between the
  // frame pace and the keep-alive.
  u.repeats = same ? u.repeats + 1 : 1;
  u.dirty = false;
  u.sent_once = true;
  u.sent_levels = levels;
  u.sent_priorities = u.priorities;
  u.last_sent = now;

  e131::DataPacketFields fields;
  fields.universe = u.number;
  fields.priority = source_.priority;
  fields.source_name = source_.name;
  fields.cid = source_.cid;
  fields.sync_address = source_.sync_universe;
  fields.options = source_.preview ? e131::OPTION_PREVIEW : 0;
  if (per_address_priority_) {
    fields.start_code = 0xdd;
    // Priority and level packets draw on the same counter, so a send with per-address priorities
    // uses two sequence numbers.
    fields.sequence = next_sequence(u.sequence);
    out.push_back(
        {u.number, e131::build_data_packet(fields, std::span(u.priorities).first(slots))});
  }
  fields.start_code = e131::START_CODE_DMX;
  fields.sequence = next_sequence(u.sequence);
  out.push_back({u.number, e131::build_data_packet(fields, std::span(levels).first(slots))});
  ++level_packets_;
  // One per send, whether or not a priority packet went with it, so the packet limit counts level
  // packets.
  ++u.sent;
}

// A packet limit of 0 means no limit, and such a source is never finished.
bool TransmitEngine::finished() const {
  return source_.packet_limit > 0 &&
         std::all_of(universes_.begin(), universes_.end(),
                     [this](const Universe& u) { return u.sent >= source_.packet_limit; });
}

// Appends the packets due at `now` to `out` and returns when to call again. The first call starts
// the schedule if begin() has not.
double TransmitEngine::run(double now, std::vector<OutgoingDatagram>& out) {
  if (!begun_) {
    begin(now);
  }
  bool sent = false;
  while (!heap_.empty() && heap_.front().time <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const Due due = heap_.back();
    heap_.pop_back();
    Universe& u = universes_[due.index];
    // This entry was replaced by a later push(), so sending for it would be one packet too many.
    if (due.generation != u.generation) {
      continue;
    }
    send(u, now, out);
    sent = true;
    if (source_.packet_limit > 0 && u.sent >= source_.packet_limit) {
      // Not pushed again, so a universe at its limit drops out of the schedule.
      continue;
    }
    const bool moving = pattern_ != TransmitPattern::Steady || u.repeats < UNCHANGED_REPEATS;
    // Counting from the due time and not from `now` keeps small delays from adding up: due at
    // 1.000 and woken at 1.003, the next packet is due at 1.025 at 40 per second.
    double next = moving ? due.time + frame_ : now + source_.keepalive;
    // A late wake-up is not made up for with a burst: the schedule starts again from now.
    if (next <= now) {
      // Due at 1.000 but woken at 1.050, the next is 1.075. This also keeps the new time after
      // `now`, so the loop does not pick the same universe again in this call.
      next = now + frame_;
    }
    push(u, next);
  }
  // Comes after the level packets in the list, so receivers have the new levels before the sync
  // packet tells them to act on them.
  if (sent && source_.sync_universe != 0) {
    out.push_back(
        {source_.sync_universe, e131::build_sync_packet(source_.cid, next_sequence(sync_sequence_),
                                                        source_.sync_universe)});
  }
  // With nothing left to send, the caller still gets a time to wake at. The front may also be an
  // outdated entry, which costs one wake-up and no packet.
  return heap_.empty() ? now + source_.keepalive : heap_.front().time;
}

// Repeats the last levels sent with the stream-terminated option set, continuing the sequence
// numbers. Without `terminate` nothing is appended, but the schedule is cleared either way, and a
// later run() begins anew.
void TransmitEngine::terminate(std::vector<OutgoingDatagram>& out) {
  const auto slots = static_cast<std::size_t>(source_.slot_count);
  e131::DataPacketFields fields;
  fields.priority = source_.priority;
  fields.source_name = source_.name;
  fields.cid = source_.cid;
  fields.sync_address = source_.sync_universe;
  fields.options = static_cast<std::uint8_t>(e131::OPTION_STREAM_TERMINATED |
                                             (source_.preview ? e131::OPTION_PREVIEW : 0));
  for (Universe& u : universes_) {
    fields.universe = u.number;
    for (int i = 0; i < (source_.terminate ? TERMINATION_PACKETS : 0); ++i) {
      fields.sequence = next_sequence(u.sequence);
      out.push_back(
          {u.number, e131::build_data_packet(fields, std::span(u.sent_levels).first(slots))});
    }
  }
  heap_.clear();
  begun_ = false;
}

// --- Transmitter

struct Transmitter::Source {
  Source(TransmitSource settings, bool allow_fast) : engine(std::move(settings), allow_fast) {}
  TransmitEngine engine;
  UdpSocket socket;
};

double Transmitter::monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool Transmitter::is_loopback(const std::string& address) {
  const auto parsed = parse_ipv4(address);
  return parsed && (ntohl(parsed->s_addr) >> 24) == 127;
}

// Checks the network settings, then opens one bound socket per source. Throws if a setting is
// refused or the multicast interface cannot be set.
Transmitter::Transmitter(std::vector<TransmitSource> sources, TransmitNetwork network, Clock clock,
                         bool allow_fast)
    : network_(std::move(network)), clock_(std::move(clock)) {
  const auto iface = parse_ipv4(network_.interface_address);
  if (!iface) {
    throw std::invalid_argument("the interface is an IPv4 address, not '" +
                                network_.interface_address + "'");
  }
  const bool loopback = is_loopback(network_.interface_address);
  if (allow_fast && !loopback) {
    throw std::invalid_argument("rates above 44 packets per second stay on loopback");
  }
  // A negative setting means the default: 0 on loopback, which keeps packets on the host, and 1
  // elsewhere, which keeps them on the local network.
  const int ttl = network_.ttl >= 0 ? network_.ttl : (loopback ? 0 : 1);
  if (network_.ipv6) {
    if (loopback) {
      // Linux neither routes IPv6 multicast onto lo nor loops it back there.
      throw std::invalid_argument(
          "IPv6 multicast does not loop back on the loop-back interface; name an interface");
    }
    // The interface is named by its IPv4 address even for IPv6; the lookup turns that into the
    // index IPv6 multicast needs. Index 0 means none was found.
    if (const auto holder = find_interface_with(network_.interface_address)) {
      ipv6_interface_ = static_cast<unsigned>(holder->index);
    }
    if (ipv6_interface_ == 0) {
      throw std::invalid_argument("no interface to send IPv6 multicast out of for " +
                                  network_.interface_address);
    }
  }
  for (TransmitSource& settings : sources) {
    if (network_.ipv6) {
      auto source = std::make_unique<Source>(std::move(settings), allow_fast);
      source->socket = UdpSocket::open_ipv6();
      const int index = static_cast<int>(ipv6_interface_);
      source->socket.set_option(IPPROTO_IPV6, IPV6_MULTICAST_IF, index, "IPV6_MULTICAST_IF");
      source->socket.set_option(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl, "IPV6_MULTICAST_HOPS");
      source->socket.set_option(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1, "IPV6_MULTICAST_LOOP");
      source->socket.set_option(SOL_SOCKET, SO_SNDBUF, SEND_BUFFER_BYTES, "SO_SNDBUF");
      // The system picks the interface's own address (its link-local one when it has no other).
      source->socket.bind(in6addr_any, 0);
      sources_.push_back(std::move(source));
      continue;
    }
    auto source = std::make_unique<Source>(std::move(settings), allow_fast);
    // Read from the engine because `settings` has been moved into it. Without a source address of
    // its own, the source sends from the interface's address.
    const std::string& bind_text = source->engine.source().bind_address.empty()
                                       ? network_.interface_address
                                       : source->engine.source().bind_address;
    const auto bind_address = parse_ipv4(bind_text);
    if (!bind_address) {
      throw std::invalid_argument("the source address is an IPv4 address, not '" + bind_text + "'");
    }
    source->socket = UdpSocket::open();
    if (const int error =
            source->socket.try_set_option(IPPROTO_IP, IP_MULTICAST_IF, &*iface, sizeof *iface);
        error != 0) {
      throw std::system_error(error, std::generic_category(),
                              "cannot send multicast out of " + network_.interface_address);
    }
    source->socket.set_option(IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL");
    // Our own monitor on this host hears what we send.
    source->socket.set_option(IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP");
    source->socket.set_option(SOL_SOCKET, SO_SNDBUF, SEND_BUFFER_BYTES, "SO_SNDBUF");
    // Port 0 lets the system choose the source port.
    source->socket.bind(*bind_address, 0);
    sources_.push_back(std::move(source));
  }
  if (sources_.empty()) {
    throw std::invalid_argument("nothing to send");
  }
}

// The thread uses this object, so it has to be joined before the members go.
Transmitter::~Transmitter() {
  stop();
}

// The exchange makes a second call while running do nothing. stopping_ is cleared before the
// thread exists, so a stopped transmitter can be started again.
void Transmitter::start() {
  if (running_.exchange(true)) {
    return;
  }
  {
    std::lock_guard guard(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { loop(); });
  set_thread_name(thread_, "sacn-transmit");
}

void Transmitter::stop() {
  if (!running_.load()) {
    return;
  }
  {
    // Set under the mutex, so the loop cannot check the flag, miss the change and then go to sleep
    // without the notification.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  // Cleared only after the join; a start() before that would assign to a thread that is still
  // joinable, which ends the process.
  running_.store(false);
}

// Runs without mutex_, using sockets and settings that stay as the constructor left them. A failed
// datagram is counted and not retried, and the ones after it are still sent.
void Transmitter::send(std::size_t source, const std::vector<OutgoingDatagram>& datagrams) {
  Source& s = *sources_[source];
  for (const OutgoingDatagram& d : datagrams) {
    int error = 0;
    if (network_.ipv6) {
      in6_addr group{};
      const auto bytes = universe_group_ipv6_bytes(d.universe);
      std::copy(bytes.begin(), bytes.end(), group.s6_addr);
      error = s.socket.send_to(d.bytes, group, network_.port, ipv6_interface_);
    } else {
      in_addr group{};
      // The universe fills the two low bytes: 258 gives 239.255.1.2.
      group.s_addr = htonl((239U << 24) | (255U << 16) | static_cast<std::uint32_t>(d.universe));
      error = s.socket.send_to(d.bytes, group, network_.port);
    }
    if (error == 0) {
      sent_.fetch_add(1, std::memory_order_relaxed);
    } else {
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void Transmitter::loop() {
  set_current_thread_name("sacn-transmit");
  std::vector<std::vector<OutgoingDatagram>> due(sources_.size());
  std::unique_lock lock(mutex_);
  const double start = clock_();
  for (std::size_t s = 0; s < sources_.size(); ++s) {
    // Several sources are spread evenly over a frame, as their universes are.
    const double frame = 1.0 / sources_[s]->engine.source().rate;
    // Two sources at 40 packets per second start 12.5 ms apart.
    sources_[s]->engine.begin(start + frame * static_cast<double>(s) /
                                          static_cast<double>(sources_.size()));
  }
  while (!stopping_) {
    const double now = clock_();
    double next = now + KEEPALIVE_MAX;
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      due[s].clear();
      next = std::min(next, sources_[s]->engine.run(now, due[s]));
    }
    // Cleared before the mutex is released, so that a change made during sending sets it again and
    // the wait below is skipped. Clearing it after the send would lose that change until the next
    // due time.
    changed_ = false;
    // Setters need not wait for the system calls of a send.
    lock.unlock();
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      send(s, due[s]);
    }
    lock.lock();
    // Measured again after sending, which takes time itself. If the next packet is already due,
    // the loop goes round without waiting.
    const double wait = next - clock_();
    if (wait > 0 && !stopping_ && !changed_) {
      wake_.wait_for(lock, std::chrono::duration<double>(wait),
                     [this] { return stopping_ || changed_; });
    }
  }
  // Reached once stop() was called. The termination packets are built under the mutex and sent
  // outside it, before stop() returns from its join.
  for (std::size_t s = 0; s < sources_.size(); ++s) {
    due[s].clear();
    sources_[s]->engine.terminate(due[s]);
  }
  lock.unlock();
  for (std::size_t s = 0; s < sources_.size(); ++s) {
    send(s, due[s]);
  }
}

// Runs `apply` under the mutex and wakes the loop to work out its next due time again. If `apply`
// throws, the mutex is released and the loop is not woken.
template <typename Change>
void Transmitter::change(Change&& apply) {
  {
    std::lock_guard guard(mutex_);
    apply();
    changed_ = true;
  }
  wake_.notify_all();
}

void Transmitter::set_levels(int universe, std::span<const std::uint8_t> levels,
                             std::size_t source) {
  // An index beyond the sources throws std::out_of_range to the caller.
  change([&] { sources_.at(source)->engine.set_levels(universe, levels); });
}

void Transmitter::set_priorities(int universe, std::span<const std::uint8_t> priorities,
                                 std::size_t source) {
  change([&] { sources_.at(source)->engine.set_priorities(universe, priorities); });
}

void Transmitter::set_per_address_priority(bool on) {
  change([&] {
    for (auto& s : sources_) {
      s->engine.set_per_address_priority(on);
    }
  });
}

void Transmitter::set_pattern(TransmitPattern pattern, std::uint8_t level) {
  change([&] {
    for (auto& s : sources_) {
      s->engine.set_pattern(pattern, level);
    }
  });
}

void Transmitter::set_priority(int priority) {
  change([&] {
    for (auto& s : sources_) {
      s->engine.set_priority(priority);
    }
  });
}

void Transmitter::set_preview(bool on) {
  change([&] {
    for (auto& s : sources_) {
      s->engine.set_preview(on);
    }
  });
}

// Returns copies of the settings as the engines hold them: universes sorted without duplicates,
// the slot count clamped, and later priority and preview changes included.
std::vector<TransmitSource> Transmitter::sources() const {
  std::lock_guard guard(mutex_);
  std::vector<TransmitSource> out;
  for (const auto& s : sources_) {
    out.push_back(s->engine.source());
  }
  return out;
}

// True once each source has reached its packet limit. The thread keeps running until stop(), which
// also sends the termination packets.
bool Transmitter::finished() const {
  std::lock_guard guard(mutex_);
  return std::all_of(sources_.begin(), sources_.end(),
                     [](const auto& s) { return s->engine.finished(); });
}

// Takes the mutex because the transmit thread advances these counts while it builds packets.
std::uint64_t Transmitter::level_packets() const {
  std::lock_guard guard(mutex_);
  std::uint64_t total = 0;
  for (const auto& s : sources_) {
    total += s->engine.level_packets();
  }
  return total;
}

}  // namespace tessara::net
