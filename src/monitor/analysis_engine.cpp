/*
 * Follows E1.31 traffic stream by stream, a stream being one CID on one universe. A data packet
 * finds or creates its stream, has its destination counted, passes the sequence test, then updates
 * name, sender and priority before its slots are stored. Streams are owned by `streams_`;
 * universes and the `by_number_` table hold raw pointers that creation, erasure and clearing must
 * keep in step. Changes leave as events through `emit` and `append`, problems as findings through
 * `raise` and `raise_state`. The order inside `data` matters, since later steps overwrite the
 * times and counts that earlier ones judge by.
 */
#include "monitor/analysis_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "monitor/analysis_timeline.h"

// The packet path of the engine (streams, sequence, identity), the control calls, and how the
// engine files findings and events.

namespace tessara::analysis {
namespace {

constexpr double BURST_GAP = 1.0;  // sequence errors this close together are one burst

// Moves the matching entry (or a new one) to the front, keeping the list at most `limit` long.
template <typename T, typename Match>
void remember(std::vector<T>& list, T fresh, Match match, std::size_t limit) {
  // A known entry moves forward with its other fields intact, so its first sighting survives; only
  // `last_seen` is taken from `fresh`. That path cannot lengthen the list. A new entry adds one,
  // so a single `pop_back` restores the limit and drops the entry longest out of use.
  const auto found = std::find_if(list.begin(), list.end(), match);
  if (found != list.end()) {
    T kept = *found;
    kept.last_seen = fresh.last_seen;
    list.erase(found);
    list.insert(list.begin(), std::move(kept));
    return;
  }
  list.insert(list.begin(), std::move(fresh));
  if (list.size() > limit) {
    list.pop_back();
  }
}

}  // namespace

// Allocates with `calloc` because `FreeTable` releases with `std::free`; `new[]` here would not
// match that deleter. A zeroed entry reads as a null pointer, which `find_stream` takes to mean
// that the universe has no entry.
StreamAnalysis::Engine::UniverseTable StreamAnalysis::Engine::zeroed_table() {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the table's entries are pointers
  auto* table = static_cast<Universe**>(std::calloc(UNIVERSE_NUMBERS, sizeof(Universe*)));
  if (table == nullptr) {
    throw std::bad_alloc();
  }
  return UniverseTable(table);
}

// Keeps references to `config` and `timeline`, so both must outlive the engine. The callback given
// to `findings_` captures `this`, so the engine must also stay at one address; through it the
// table's own events reach the timeline and the hook like those from `emit`.
StreamAnalysis::Engine::Engine(const AnalysisConfig& config, Timeline& timeline)
    : config_(config),
      timeline_(timeline),
      findings_(config.max_findings, config.finding_hold, counters,
                [this](Event e) { append(std::move(e)); }) {
  receiver_limit_ = config.receiver_limit;
}

// Returns false in two cases: no room for a new stream, or a level packet the sequence rule
// refuses. Such a refused packet still counts in the totals, in its addressing and as a sign of
// life, but changes no name, priority or slot value.
bool StreamAnalysis::Engine::data(const e131::DataPacket& packet, const DatagramInfo& info) {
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

  // Counted before `sequence` and `packet_findings` run: both read `packets > 1` as "not the first
  // packet of this stream".
  ++s->packets;
  count_start_code(*s, packet.start_code);
  // Late level packets are set aside; other START codes are taken as they come, as senders
  // are not all strict about numbering them in the same run as the levels.
  if (!sequence(*s, packet.sequence, info.interface_index, info.source_ip.is_v6(), now,
                packet.stream_terminated()) &&
      packet.start_code == e131::START_CODE_DMX && !packet.stream_terminated()) {
    s->last_seen = now;
    return false;
  }
  s->last_seen = now;
  identity(*s, packet, info, now);
  packet_findings(*s, addressing, now);

  // A source may repeat its stream-terminated packet. Each repeat is counted, but the event and
  // `terminated_at` belong to the first one. Returning here keeps the slots of such a packet out
  // of `levels` and its time out of `arrivals`.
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
    // Clamped to the 512 bytes `levels` can hold, whatever length the packet carried.
    const std::size_t n = std::min(packet.slots.size(), DMX_CHANNELS);
    if (n > 0) {  // an empty packet may come without a buffer at all
      std::memcpy(s->levels.data(), packet.slots.data(), n);
    }
    // Clears what a longer earlier packet left behind, so slots past `slot_count` stay zero. Going
    // from 512 slots to 100 zeroes indexes 100 to 511; going from 100 to 512 clears nothing.
    if (n < s->slot_count) {
      std::memset(s->levels.data() + n, 0, s->slot_count - n);
    }
    s->slot_count = static_cast<std::uint16_t>(n);
    s->has_levels = true;
    s->last_levels = now;
    if (!packet.preview()) {
      s->last_live_levels = now;
    }
    // Both interval tests compare with the previous level packet and so must come before
    // `push(now)`; after it, `back()` would be this packet and the interval zero. The first level
    // packet of a stream has no interval.
    if (!s->arrivals.empty()) {
      s->lifetime.add(now - s->arrivals.back(), config_.keepalive_limit);
    }
    if (!s->arrivals.empty() && slow_interval(now - s->arrivals.back(), config_.keepalive_limit)) {
      s->last_slow = now;
      s->slow_interval = now - s->arrivals.back();
    }
    s->arrivals.push(now);
    // Only level packets bring a stream back; a 0xDD packet does not. The wording is picked before
    // `terminated` is cleared, or a return after termination would read as one after loss.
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
    // The unsent tail is zeroed on each 0xDD packet, so the whole array reflects the newest one
    // and no older per-slot priority lingers.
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

double StreamAnalysis::Engine::recent_level_packets(const Cid& cid, int universe, double now,
                                                    std::uint64_t newest, double window) const {
  // `find_stream` is not const because it returns a mutable stream, but it changes nothing, so the
  // cast is sound. The mask keeps a caller's number inside the 65536-entry table. An unknown
  // stream gives 0.0, the same as a silent one.
  const Stream* s = const_cast<Engine*>(this)->find_stream(cid, universe & 0xffff);
  if (s == nullptr) {
    return 0.0;
  }
  return recent_arrivals(s->arrivals, now, newest, window);
}

void StreamAnalysis::Engine::rejected(e131::ParseError error, const DatagramInfo& info) {
  ++counters.rejected;
  // The parse error goes in as the `sub` part of the subject, so two kinds of malformed datagram
  // from one sender are filed under different subjects. Universe 0 and an empty CID stand in
  // because a rejected datagram has neither to offer.
  raise(FindingKind::Malformed, info.receive_time, 0, Cid{}, info.source_ip, {},
        static_cast<int>(error),
        fmt::format("malformed datagrams from {}: {}", info.source_ip.to_string(),
                    e131::to_string(error)));
}

void StreamAnalysis::Engine::neighbour(const e131::NeighbourPacket& packet,
                                       const DatagramInfo& info) {
  ++counters.neighbours[static_cast<std::size_t>(packet.kind)];
  const FindingKind kind = neighbour_finding(packet.kind);
  std::string text =
      fmt::format("{} from {}", e131::describe(packet.kind), info.source_ip.to_string());
  // The suffix depends on what the packet gave: ` ("Desk", universe 7)`, ` ("Desk")`, ` (universe
  // 7)` or nothing. Universe 0 means none was given.
  if (!packet.source_name.empty()) {
    text += fmt::format(" (\"{}\"", packet.source_name);
    text += packet.universe != 0 ? fmt::format(", universe {})", packet.universe) : ")";
  } else if (packet.universe != 0) {
    text += fmt::format(" (universe {})", packet.universe);
  }
  raise(kind, info.receive_time, packet.universe, packet.cid, info.source_ip, packet.source_name, 0,
        text);
}

// The range includes both ends. `universe(n)` creates missing entries, so a joined universe is
// known before it has traffic, and `awaiting_first` makes `first_packet_of` time the next packet
// even if the universe was seen before. The whole range yields one event, with universe 0 when it
// spans several.
void StreamAnalysis::Engine::joined(int first, int last, double now) {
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

void StreamAnalysis::Engine::left(int n) {
  // Looks up without creating, so leaving an unknown universe adds no entry. Streams already seen
  // stay; they age out by the usual rules.
  const auto found = universes_.find(n);
  if (found != universes_.end()) {
    found->second.path.joined = false;
    found->second.awaiting_first = false;
  }
}

// `total` is a running count, not an increment: 120 followed by 150 raises a finding for 30. An
// equal total raises nothing, and a lower one quietly becomes the new baseline.
void StreamAnalysis::Engine::kernel_drops(std::uint64_t total, double now) {
  if (total > counters.kernel_drops) {
    const std::uint64_t delta = total - counters.kernel_drops;
    counters.kernel_drops = total;
    raise(FindingKind::KernelDrops, now, 0, Cid{}, IpAddress{}, {}, 0,
          fmt::format("the system dropped {} datagrams in its receive queues ({} in all)", delta,
                      total),
          delta,
          {{"drops", static_cast<std::int64_t>(delta)},
           {"drops_total", static_cast<std::int64_t>(total)}});
  }
  counters.kernel_drops = total;
}

void StreamAnalysis::Engine::clear() {
  streams_.clear();
  universes_.clear();
  // The table points into `universes_`, whose entries have just been destroyed, so it has to be
  // emptied in the same call or the next lookup would follow a dangling pointer.
  std::fill_n(by_number_.get(), UNIVERSE_NUMBERS, nullptr);
  sync_.clear();
  discovery_.clear();
  findings_.clear();
  evictable_.clear();
  newcomers_.clear();
  // The drop total outlives the reset because it is the baseline for `kernel_drops`; starting from
  // zero would report all earlier drops again as new.
  const std::uint64_t kernel = counters.kernel_drops;
  counters = AnalysisCounters{};
  counters.kernel_drops = kernel;
}

// Expects `universe` in 0 to 65535, since it indexes the table unmasked. The scan runs over `cids`
// without touching the streams themselves, and relies on `cids[i]` belonging to `streams[i]`.
auto StreamAnalysis::Engine::find_stream(const Cid& cid, int universe) -> Stream* {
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

// Creates the entry when missing. References to `unordered_map` elements survive a rehash, which
// lets `by_number_` and `Stream::u` keep plain pointers; erasing a single universe would require
// clearing both.
auto StreamAnalysis::Engine::universe(int n) -> Universe& {
  Universe& u = universes_[n];
  u.number = n;
  by_number_[static_cast<std::size_t>(n & 0xffff)] = &u;
  return u;
}

auto StreamAnalysis::Engine::create_stream(const e131::DataPacket& packet, const DatagramInfo& info)
    -> Stream* {
  const double now = info.receive_time;
  if (streams_.size() >= config_.max_streams) {
    // The list dates from an earlier check, so a stream in it may have come back or gone since;
    // its state is asked again before erasing. The oldest is taken first, from the back. One
    // eviction is enough, as streams are added one at a time.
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
    // Nothing could be evicted. The refused packet leaves no stream behind, so a source that keeps
    // sending raises `streams_dropped` with each packet.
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
  // Both lists grow together to keep their indexes paired.
  s->u->streams.push_back(s);
  s->u->cids.push_back(s->cid);
  s->first_seen = now;
  s->last_seen = now;
  s->priority = packet.priority;
  s->sync_address = packet.sync_address;
  s->sync_named_since = now;
  s->options = packet.options;
  // From here on `names` and `senders` hold at least one entry, with the current one at the front;
  // `identity` uses `front()` without testing for empty.
  s->names.push_back(NameSeen{packet.source_name, now, now});
  s->set_name(packet.source_name);
  s->name_seen = now;
  s->senders.push_back(SenderSeen{info.source_ip, info.source_port, now, now});
  s->sender_address = info.source_ip;
  s->sender_port = info.source_port;
  s->sender_seen = now;
  streams_.emplace(StreamKey{packet.cid, packet.universe}, std::move(owned));
  // Entries of erased streams may still sit in the queue, so it is bounded by itself rather than
  // by the number of streams.
  if (newcomers_.size() >= config_.max_streams) {
    newcomers_.pop_front();
  }
  newcomers_.emplace_back(now, StreamKey{packet.cid, packet.universe});
  emit(EventKind::StreamStarted, now, *s,
       fmt::format("priority {}, from {}", packet.priority, info.source_ip.to_string()),
       {{"priority", packet.priority}});
  return s;
}

void StreamAnalysis::Engine::erase_stream(Streams::iterator found) {
  Stream* s = found->second.get();
  auto& list = s->u->streams;
  const auto at = std::find(list.begin(), list.end(), s);
  // The stream's position in `streams` gives its position in `cids`, so it must be worked out
  // before either list shrinks. The stream itself is freed last, because `s->u` is read until
  // then.
  s->u->cids.erase(s->u->cids.begin() + (at - list.begin()));
  list.erase(at);
  if (list.empty()) {
    // A universe a flood filled keeps no room for its streams once they are gone.
    list.shrink_to_fit();
    s->u->cids.shrink_to_fit();
  }
  streams_.erase(found);
}

void StreamAnalysis::Engine::first_packet_of(Universe& u, double now, const Stream* s) {
  // True for the first packet after a join, and for the first ever on a universe nobody joined.
  // Joined at 10.000 and heard at 10.250, the event reads 0.250 s.
  if (u.awaiting_first || !u.seen) {
    // A packet the kernel stamped before the join call returned counts as at the join: the join
    // is timed once it is done, and the group may have been joined a moment before.
    const bool after_join = u.awaiting_first && u.path.joined;
    if (after_join) {
      u.path.join_to_first_packet = std::max(0.0, now - u.path.joined_since);
    }
    u.awaiting_first = false;
    u.seen = true;
    emit(EventKind::FirstPacket, now, *s,
         after_join
             ? fmt::format("first packet {:.3f} s after the join", *u.path.join_to_first_packet)
             : std::string("first packet"));
  }
}

void StreamAnalysis::Engine::count_start_code(Stream& s, std::uint8_t code) {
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
  // Codes are unique in the list, so sorting the pairs orders them by code.
  s.start_codes.emplace_back(code, 1);
  std::sort(s.start_codes.begin(), s.start_codes.end());
}

bool StreamAnalysis::Engine::sequence(Stream& s, std::uint8_t seq, int interface_index, bool ipv6,
                                      double now, bool terminating) {
  InterfaceCounts* at = nullptr;
  for (std::size_t i = 0; i < s.interface_count; ++i) {
    if (s.interfaces[i].interface_index == interface_index && s.interfaces[i].ipv6 == ipv6) {
      at = &s.interfaces[i];
      break;
    }
  }
  // Past `MAX_INTERFACES` paths `at` stays null: the packet is judged against the stream alone,
  // and copies by that path count as ordinary sequence errors.
  if (at == nullptr && s.interface_count < MAX_INTERFACES) {
    at = &s.interfaces[s.interface_count++];
    at->interface_index = interface_index;
    at->ipv6 = ipv6;
  }
  // Whether the packet is in its place among those of its own interface: a copy that came by a
  // slower path is late only against the other interface's packets.
  bool in_place_here = false;
  if (at != nullptr) {
    ++at->packets;
    at->last_seen = now;
    if (at->have_sequence) {
      const SequenceClass here = classify_sequence(at->last_sequence, seq);
      in_place_here = here != SequenceClass::Duplicate && here != SequenceClass::OutOfOrder;
    } else {
      in_place_here = true;
    }
    if (in_place_here) {
      at->last_sequence = seq;
      at->have_sequence = true;
    }
  }
  // This works because `data` has not yet updated `last_levels` or cleared `terminated`, so the
  // state is the one before this packet. Forgetting the old number makes the next block accept any
  // number as a fresh start.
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
    s.last_ipv6 = ipv6;
    return true;
  }
  const SequenceClass kind = classify_sequence(s.last_sequence, seq);
  if ((kind == SequenceClass::Duplicate || kind == SequenceClass::OutOfOrder) &&
      (interface_index != s.last_interface || ipv6 != s.last_ipv6) && in_place_here) {
    // A packet the stream already gave by another path, in its place on this one: the
    // stream reaches the host more than once, which is no fault of its sequence. Counted apart,
    // and discarded.
    ++s.duplicates_across;
    return false;
  }
  // The cast to 8 bits handles the wrap: from 254 to 1 the difference is 3, so 2 packets (255 and
  // 0) are missing. The figure means something for a gap alone; a duplicate gives -1.
  const int lost = static_cast<std::uint8_t>(seq - s.last_sequence) - 1;
  count_class(s.sequence, kind, lost);
  if (at != nullptr) {
    count_class(at->sequence, kind, lost);
  }
  // A duplicate or late packet must not move the reference back, or the next good packet would
  // look like a gap.
  if (kind == SequenceClass::InOrder || kind == SequenceClass::Gap ||
      kind == SequenceClass::Restart) {
    s.last_sequence = seq;
    s.last_interface = interface_index;
    s.last_ipv6 = ipv6;
  }
  if (kind == SequenceClass::Gap || kind == SequenceClass::Duplicate ||
      kind == SequenceClass::OutOfOrder) {
    sequence_error(s, kind, lost, now);
  }
  return kind == SequenceClass::InOrder || kind == SequenceClass::Gap ||
         kind == SequenceClass::Restart;
}

void StreamAnalysis::Engine::sequence_error(Stream& s, SequenceClass kind, int lost, double now) {
  const std::string what =
      kind == SequenceClass::Gap ? fmt::format("gap of {}", lost) : std::string(to_string(kind));
  // Measured from the previous error, not from the start of the burst: errors at 5.0, 5.8 and 6.6
  // s are one burst, and one at 7.7 begins another. `last_error` starts at minus infinity, so the
  // first error emits an event.
  if (now - s.last_error > BURST_GAP) {
    emit(EventKind::SequenceErrorBurst, now, s, fmt::format("sequence errors began: {}", what),
         {{"lost", kind == SequenceClass::Gap ? lost : 0}});
  }
  s.last_error = now;
  raise(
      FindingKind::SequenceErrors, now, s.universe, s.cid, s.sender(), s.name(), 0,
      fmt::format("sequence errors: {} gaps ({} lost), {} duplicates, {} out of order",
                  s.sequence.gaps, s.sequence.lost, s.sequence.duplicates, s.sequence.out_of_order),
      1,
      {{"gaps", static_cast<std::int64_t>(s.sequence.gaps)},
       {"lost", static_cast<std::int64_t>(s.sequence.lost)},
       {"duplicates", static_cast<std::int64_t>(s.sequence.duplicates)},
       {"out_of_order", static_cast<std::int64_t>(s.sequence.out_of_order)}});
}

void StreamAnalysis::Engine::identity(Stream& s, const e131::DataPacket& packet,
                                      const DatagramInfo& info, double now) {
  s.name_terminated = packet.name_terminated;
  if (!s.same_name(packet.source_name)) {
    const std::string before = s.names.front().name;
    // The current entry's time lives in `name_seen` while it is at the front, so it is written
    // back before `remember` moves the entry down. `set_name` must follow, because a name too long
    // for the buffer is compared with `names.front()`.
    s.names.front().last_seen = s.name_seen;
    remember(
        s.names, NameSeen{packet.source_name, now, now},
        [&](const NameSeen& n) { return n.name == packet.source_name; }, MAX_NAMES);
    s.set_name(packet.source_name);
    emit(EventKind::NameChanged, now, s,
         fmt::format("name \"{}\" -> \"{}\"", before, packet.source_name));
  }
  s.name_seen = now;
  const bool same_sender = s.sender_address == info.source_ip && s.sender_port == info.source_port;
  // `sender_seen` is left alone in this branch. Once the shown sender has been silent for
  // `loss_timeout`, the test fails and the other family's address takes over below.
  if (!same_sender && info.source_ip.is_v6() != s.sender_address.is_v6() &&
      now - s.sender_seen < config_.loss_timeout) {
    // A source may send each packet over IPv4 and over IPv6. While the sender shown is still
    // heard, the other family's address is kept beside it in the history and changes nothing
    // shown: no change of sender every other packet.
    const auto other =
        std::find_if(s.senders.begin() + 1, s.senders.end(), [&](const SenderSeen& x) {
          return x.address == info.source_ip && x.port == info.source_port;
        });
    if (other != s.senders.end()) {
      other->last_seen = now;
    } else if (s.senders.size() < MAX_SENDERS) {
      s.senders.push_back(SenderSeen{info.source_ip, info.source_port, now, now});
    } else {
      s.senders.back() = SenderSeen{info.source_ip, info.source_port, now, now};
    }
  } else if (!same_sender) {
    const IpAddress before = s.sender_address;
    s.senders.front().last_seen = s.sender_seen;
    remember(
        s.senders, SenderSeen{info.source_ip, info.source_port, now, now},
        [&](const SenderSeen& x) {
          return x.address == info.source_ip && x.port == info.source_port;
        },
        MAX_SENDERS);
    s.sender_address = info.source_ip;
    s.sender_port = info.source_port;
    // A new port on the same address updates the history and the sender shown, but emits no event.
    if (before != info.source_ip) {
      emit(EventKind::AddressChanged, now, s,
           fmt::format("sender {} -> {}", before.to_string(), info.source_ip.to_string()));
    }
    s.sender_seen = now;
  } else {
    s.sender_seen = now;
  }
  if (packet.priority != s.priority) {
    // Emitted before the assignment, as both texts and figures need the old priority.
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

void StreamAnalysis::Engine::capacity(double now, int which, const std::string& what) {
  findings_.capacity(now, which, what);
}

void StreamAnalysis::Engine::raise_state(FindingKind kind, double now, const Stream& s,
                                         const std::string& text, std::uint64_t count,
                                         Figures figures) {
  raise_state(kind, now, s.universe, s.cid, s.sender(), s.name(), text, count, 0,
              std::move(figures));
}

void StreamAnalysis::Engine::raise_state(FindingKind kind, double now, int universe, const Cid& cid,
                                         const IpAddress& sender, const std::string& name,
                                         const std::string& text, std::uint64_t count,
                                         std::int64_t sub, Figures figures) {
  // Findings about this program's own streams stop here and in `raise`, while their events still
  // pass through `emit`. This path files a condition with `hold`, `raise` files an occurrence with
  // `occur`.
  if (own(cid)) {
    return;
  }
  findings_.hold(kind, now, FindingSubject{universe, cid, sender, sub}, name, text, count,
                 std::move(figures));
}

void StreamAnalysis::Engine::raise(FindingKind kind, double now, int universe, const Cid& cid,
                                   const IpAddress& sender, const std::string& name,
                                   std::int64_t sub, const std::string& text, std::uint64_t count,
                                   Figures figures) {
  if (own(cid)) {
    return;
  }
  findings_.occur(kind, now, FindingSubject{universe, cid, sender, sub}, name, text, count,
                  std::move(figures));
}

void StreamAnalysis::Engine::emit(EventKind kind, double now, const Stream& s, std::string detail,
                                  Figures figures) {
  Event e;
  e.time = now;
  e.kind = kind;
  e.universe = s.universe;
  e.cid = s.cid;
  e.sender = s.sender();
  e.name = s.name();
  e.detail = std::move(detail);
  e.figures = std::move(figures);
  // `last_source` tells whether the universe is left without an active stream. The ending stream
  // is skipped by address, so the answer does not depend on its own state; a stream sending only
  // preview data still counts as active.
  if (kind == EventKind::StreamTerminated || kind == EventKind::StreamLost) {
    const Universe* u = by_number_[static_cast<std::size_t>(s.universe & 0xffff)];
    e.last_source = u == nullptr ||
                    std::none_of(u->streams.begin(), u->streams.end(), [&](const Stream* other) {
                      return other != &s && active(*other, now);
                    });
  }
  append(std::move(e));
}

void StreamAnalysis::Engine::append(Event e) {
  // Stored first, so the hook gets the timeline's own entry. The hook runs inside the call that
  // caused the event, so a slow one holds up the packet path.
  timeline_.append(std::move(e));
  if (hook) {
    (*hook)(timeline_.last());
  }
}

}  // namespace tessara::analysis
