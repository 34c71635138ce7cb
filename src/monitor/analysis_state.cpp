/*
 * Follows streams through loss and termination: a periodic pass raises events and findings, a
 * purge frees what has stopped, and a snapshot copies everything out. A stream's state is not
 * stored but derived from its times at each `now`; `reported` and `pap_on` only remember what was
 * already announced, so each change gives one event. The pass brackets all its state findings
 * between begin_pass and end_pass. The snapshot changes nothing in the engine and works out each
 * stream's place in the merge once, for both the stream and the universe rows.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "monitor/analysis_engine.h"
#include "monitor/analysis_timeline.h"

// Loss and termination: the periodic check of every stream's state, the purge of the ended
// ones, and the snapshot that shows them.

namespace tessara::analysis {

void StreamAnalysis::Engine::check(double now) {
  findings_.begin_pass();
  std::map<int, std::pair<bool, bool>> sync_named;  // address -> (lost, frozen)
  evictable_.clear();
  // Collecting starts at half the cap: with max_streams at 1000, from 500 streams on.
  const bool near_cap = streams_.size() * 2 >= config_.max_streams;
  for (auto& [key, owned] : streams_) {
    Stream& s = *owned;
    const StreamState state = state_of(s, now);
    // Said once per loss. A stream whose end was already reported is not reported as lost on top
    // of that.
    if (state == StreamState::Lost && s.reported != StreamState::Lost &&
        s.reported != StreamState::Terminated) {
      s.reported = StreamState::Lost;
      emit(EventKind::StreamLost, now, s,
           fmt::format("no levels for {:.1f} s", config_.loss_timeout));
    }
    if (near_cap && (state == StreamState::Lost || state == StreamState::Terminated)) {
      // Holds the key, not a pointer, since the entry can outlive its stream until the next check.
      evictable_.emplace_back(s.last_seen, key);
    }
    // Clearing the flag makes this a single event, and it comes before the 0xDD test below, which
    // then sees only streams whose per-address priority is still fresh.
    if (s.pap_on && now - s.pap_last >= config_.pap_timeout) {
      s.pap_on = false;
      emit(EventKind::PapStopped, now, s,
           "per-address priority (0xDD) timed out; the universe priority applies");
    }
    const bool active = state == StreamState::Live || state == StreamState::PreviewOnly;
    if (active) {
      stream_findings(s, now);
    }
    // Covers both a stream that never sent levels and one whose levels stopped while its 0xDD
    // packets go on.
    if (s.pap_on && (!s.has_levels || now - s.last_levels >= config_.loss_timeout)) {
      raise_state(FindingKind::PapWithoutLevels, now, s,
                  "sends per-address priority (0xDD) but no levels: not in control");
    }
    if (state == StreamState::Live && s.sync_address != 0) {
      stream_sync(s, now, sync_named);
    }
  }
  std::sort(evictable_.begin(), evictable_.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Needs what all streams name, so it waits for the end of the loop.
  check_sync(now, sync_named);
  // The kinds this pass has looked at. Those of the slower merge check join only when that check
  // ran, so a pass that skipped it does not speak for them.
  std::uint64_t mask = bit(FindingKind::PriorityOutOfRange) | bit(FindingKind::ZeroCid) |
                       bit(FindingKind::InvalidCid) | bit(FindingKind::NameNotTerminated) |
                       bit(FindingKind::WrongGroup) | bit(FindingKind::Unicast) |
                       bit(FindingKind::Broadcast) | bit(FindingKind::SlowKeepalive) |
                       bit(FindingKind::PapWithoutLevels) | bit(FindingKind::SyncLost);
  // The first test restarts the interval when time steps back. The initial value of minus infinity
  // makes the first pass run the merge check.
  if (now < last_merge_check_ || now - last_merge_check_ >= config_.merge_check_interval) {
    last_merge_check_ = now;
    merge_findings(now);
    identity_findings(now);
    discovery_findings(now);
    mask |= bit(FindingKind::SourcesExceeded) | bit(FindingKind::TopPriorityConflict) |
            bit(FindingKind::CidOnSeveralAddresses) | bit(FindingKind::NameOnSeveralCids) |
            bit(FindingKind::SeveralInterfaces) | bit(FindingKind::AnnouncedNotSent) |
            bit(FindingKind::SentNotAnnounced);
  }
  end_pass(now, mask);
}

// Removes the lost and terminated streams, then the findings that concerned them, and returns how
// many streams went.
std::size_t StreamAnalysis::Engine::forget_ended(double now) {
  std::size_t gone = 0;
  std::set<std::pair<int, Cid>> forgotten;
  for (auto it = streams_.begin(); it != streams_.end();) {
    const StreamState state = state_of(*it->second, now);
    if (state == StreamState::Lost || state == StreamState::Terminated) {
      // Erasing invalidates only the erased iterator, so the next one is taken first; the key is
      // copied for the same reason.
      const auto next = std::next(it);
      forgotten.emplace(it->first.universe, it->first.cid);
      // The universe remembers how many went and how they had stopped: the purge tidies the
      // list, and what happened still shows on the map.
      Universe& u = *it->second->u;
      // Must precede the erase, as the universe is reached through the stream.
      ++(state == StreamState::Lost ? u.purged_lost : u.purged_ended);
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
    // A finding with a CID goes when its stream went. One with the zero CID goes only if it is no
    // longer active and its universe was emptied; an active one is kept.
    findings_.forget_if([&](const Finding& f) {
      return forgotten.count({f.universe, f.cid}) > 0 ||
             (f.cid == Cid{} && !f.active && emptied.count(f.universe) > 0);
    });
    timeline_.repack();
  }
  return gone;
}

// Needs at least one sender and one name in the stream's history, since it writes to the front of
// both.
StreamSnapshot StreamAnalysis::Engine::stream_snapshot(const Stream& s, double now) const {
  StreamSnapshot out;
  out.cid = s.cid;
  out.universe = s.universe;
  out.state = state_of(s, now);
  out.senders = s.senders;
  // The history entry's own time is out of date for the current sender; the live one is kept in
  // the stream's fields. The same holds for the name below.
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
  // Levels and 0xDD have their own counters, so they are added to the other START codes here. 100
  // level packets, 5 of code 0x17 and 40 of 0xDD give three entries, sorted by code.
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
  // Only the first `interface_count` places of the fixed array are in use.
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

AnalysisSnapshot StreamAnalysis::Engine::snapshot(double now) const {
  AnalysisSnapshot out;
  out.time = now;
  out.counters = counters;
  // The timeline keeps this count, so it replaces the one just copied.
  out.counters.events_dropped = timeline_.dropped();
  out.last_event_id = timeline_.last_id();
  out.streams.reserve(streams_.size());
  std::unordered_map<const Stream*, Winning> winning;
  winning.reserve(streams_.size());
  for (const auto& [n, u] : universes_) {
    // One merge per universe serves all its streams; asking per stream would repeat it for each.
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
  // Hash order is arbitrary; universe, then CID, gives a stable list.
  std::sort(out.streams.begin(), out.streams.end(), [](const auto& a, const auto& b) {
    return std::tie(a.universe, a.cid) < std::tie(b.universe, b.cid);
  });
  universe_snapshots(now, winning, out.universes);
  sync_snapshots(now, out);
  discovery_snapshots(now, out);
  out.findings = findings_.list();
  return out;
}

}  // namespace tessara::analysis
