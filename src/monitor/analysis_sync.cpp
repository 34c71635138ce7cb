/*
 * Keeps a record per sync address and per discovery source, and turns both into findings, events
 * and snapshots. Arriving packets go through `sync` and `discovery`, which find or create the
 * record and let `note_sync` or `note_discovery_page` update it. Loss is judged separately:
 * `stream_sync` merges its verdict on each stream into `named`, and `check_sync` then turns that
 * map into the `lost` and `frozen` flags, so it has to run after the streams were judged.
 * `discovery_findings` likewise refreshes the comparison lists that `discovery_snapshots` copies
 * out.
 */
#include "monitor/analysis_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "monitor/analysis_engine.h"

namespace tessara::analysis {
namespace {

constexpr std::size_t LISTED = 8;  // universes named in a finding's text

// Ten universes give the first eight and then " and 2 more"; an empty list gives an empty string.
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

}  // namespace

void note_sync(SyncState& st, const Cid& cid, std::uint8_t sequence, double now, double window) {
  ++st.packets;
  st.last_packet = now;
  push_arrival(st.arrivals, now, window);
  auto sender = std::find_if(st.senders.begin(), st.senders.end(),
                             [&](const auto& p) { return p.first == cid; });
  // A sender's first packet only sets the number later ones are compared with. Once
  // MAX_SYNC_SENDERS are held, packets of further senders still count in `packets` and `arrivals`,
  // but their sequence is not checked.
  if (sender == st.senders.end()) {
    if (st.senders.size() < MAX_SYNC_SENDERS) {
      st.senders.emplace_back(cid, sequence);
    }
    return;
  }
  const SequenceClass kind = classify_sequence(sender->second, sequence);
  if (kind == SequenceClass::Gap || kind == SequenceClass::Duplicate ||
      kind == SequenceClass::OutOfOrder) {
    ++st.sequence_errors;
  }
  // A duplicate or late packet must not move the stored number back, or the next regular packet
  // would be judged against an old one. A gap does move it on, so one jump is counted once.
  if (kind != SequenceClass::Duplicate && kind != SequenceClass::OutOfOrder) {
    sender->second = sequence;
  }
}

bool note_discovery_page(DiscoveryState& d, const e131::DiscoveryPacket& packet, double now) {
  d.name = packet.source_name;
  d.last_packet = now;
  ++d.packets;
  // Page 0 opens a new cycle, and a changed last page means the list itself changed; either way
  // the pages held so far belong to another list and must not be merged with this one.
  if (packet.page == 0 || packet.last_page != d.last_page) {
    d.pages.clear();
    d.last_page = packet.last_page;
  }
  // `greater_equal` also catches equal neighbours, so the order has to be strictly ascending: 1,
  // 2, 2 is reported just as 1, 3, 2 is.
  bool sorted = std::adjacent_find(packet.universes.begin(), packet.universes.end(),
                                   std::greater_equal<>()) == packet.universes.end();
  // The check across pages needs the previous page of this same cycle; when that one was lost or
  // empty, only the order within the page counts.
  if (packet.page > 0 && !packet.universes.empty()) {
    const auto previous = d.pages.find(static_cast<std::uint8_t>(packet.page - 1));
    if (previous != d.pages.end() && !previous->second.empty() &&
        previous->second.back() >= packet.universes.front()) {
      sorted = false;
    }
  }
  if (d.pages.size() < MAX_DISCOVERY_PAGES) {
    d.pages[packet.page] = packet.universes;
  }
  // Pages count from zero, so a last page of 2 needs three pages. A repeated page overwrites its
  // entry and does not bring the cycle nearer to its end.
  if (d.pages.size() == static_cast<std::size_t>(d.last_page) + 1) {
    std::vector<int> all;
    for (const auto& [page, list] : d.pages) {
      all.insert(all.end(), list.begin(), list.end());
    }
    // Pages may be unsorted or overlap, yet `compare_with_traffic` does a binary search in
    // `announced`, so the merged list has to be sorted here.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    d.announced = std::move(all);
    // An interval needs two complete cycles. The first one instead fixes `first_complete`, from
    // which `compare_with_traffic` counts its period of grace.
    if (d.complete) {
      d.interval = now - d.last_complete;
    } else {
      d.first_complete = now;
    }
    d.complete = true;
    d.last_complete = now;
    d.pages.clear();
  }
  return sorted;
}

void compare_with_traffic(DiscoveryState& d, const std::vector<SentUniverse>& sent, double now,
                          double silence) {
  d.announced_not_sent.clear();
  d.sent_not_announced.clear();
  if (!d.complete) {
    return;
  }
  // With a silence of 30 s and a first complete cycle at 100 s, no announced universe is held
  // against the source before 130 s.
  if (now - d.first_complete >= silence) {
    for (const int n : d.announced) {
      const auto s = std::find_if(sent.begin(), sent.end(),
                                  [n](const SentUniverse& x) { return x.universe == n; });
      // A universe without any stream gets 0.0, the same value as a stream that never had levels,
      // and so counts as not sent.
      const double last = s == sent.end() ? 0.0 : s->last_levels;
      if (last <= 0.0 || now - last >= silence) {
        d.announced_not_sent.push_back(n);
      }
    }
  }
  for (const SentUniverse& s : sent) {
    if (s.live && !std::binary_search(d.announced.begin(), d.announced.end(), s.universe)) {
      d.sent_not_announced.push_back(s.universe);
    }
  }
  // Only this list needs sorting: `sent` comes in the caller's order, while the other list was
  // filled by walking the sorted `announced`.
  std::sort(d.sent_not_announced.begin(), d.sent_not_announced.end());
}

// ---------------------------------------------------------------------------------------------
// The engine's side.

void StreamAnalysis::Engine::sync(const e131::SyncPacket& packet, const DatagramInfo& info) {
  const double now = info.receive_time;
  ++counters.sync_packets;
  SyncState* st = sync_state(packet.sync_address);
  if (st == nullptr) {
    return;
  }
  // Done before the destination is checked, so a packet sent to the wrong group still counts as
  // sync for its address.
  note_sync(*st, packet.cid, packet.sequence, now, config_.timing_window);
  const IpAddress& dst = info.destination_ip;
  if (sync_misaddressed(dst, packet.sync_address)) {
    raise(FindingKind::SyncWrongGroup, now, packet.sync_address, packet.cid, info.source_ip, {}, 0,
          fmt::format("sync packets for sync address {} sent to {} instead of {}",
                      packet.sync_address, dst.to_string(),
                      group_of_universe(packet.sync_address, dst).to_string()));
  }
}

void StreamAnalysis::Engine::discovery(const e131::DiscoveryPacket& packet,
                                       const DatagramInfo& info) {
  const double now = info.receive_time;
  ++counters.discovery_packets;
  auto found = discovery_.find(packet.cid);
  if (found == discovery_.end()) {
    // Only a CID not seen before is turned away when the table is full; known sources go on being
    // followed.
    if (discovery_.size() >= config_.max_discovery_sources) {
      ++counters.discovery_dropped;
      capacity(now, 2, "discovery sources");
      return;
    }
    found = discovery_.emplace(packet.cid, DiscoveryState{}).first;
  }
  if (!note_discovery_page(found->second, packet, now)) {
    raise(FindingKind::DiscoveryUnsorted, now, 0, packet.cid, info.source_ip, packet.source_name, 0,
          fmt::format("discovery page {} of \"{}\" lists its universes out of order", packet.page,
                      packet.source_name));
  }
}

// Finds the record of an address or creates it. Returns null when the table is full, which callers
// must check; the drop is then counted and reported with the time of `last_check_`, as no time is
// passed in.
SyncState* StreamAnalysis::Engine::sync_state(int address) {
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

void StreamAnalysis::Engine::stream_sync(const Stream& s, double now,
                                         std::map<int, std::pair<bool, bool>>& named) {
  const SyncState* st = find_sync(s.sync_address);
  const bool silent =
      st == nullptr || st->last_packet <= 0.0 || now - st->last_packet >= config_.sync_timeout;
  // The stream must also have named the address for the whole timeout. With a timeout of 3 s, a
  // last sync packet at 10 s and a stream naming the address since 12 s, the loss starts at 15 s,
  // not 13 s.
  const bool lost = silent && now - s.sync_named_since >= config_.sync_timeout;
  // Streams naming one address share this entry, and its flags only go from false to true: one
  // stream that lost sync sets the first, and one such stream without force_sync sets the second.
  auto& entry = named[s.sync_address];
  entry.first = entry.first || lost;
  entry.second = entry.second || (lost && !s.force_sync());
  if (lost) {
    raise_state(
        FindingKind::SyncLost, now, s,
        fmt::format("names sync address {} but no sync packet came for {:.1f} s{}", s.sync_address,
                    config_.sync_timeout, s.force_sync() ? "" : "; receivers hold their output"),
        0, {{"sync_address", s.sync_address}});
  }
}

void StreamAnalysis::Engine::check_sync(double now,
                                        const std::map<int, std::pair<bool, bool>>& named) {
  for (auto& [address, st] : sync_) {
    const auto entry = named.find(address);
    const bool lost = entry != named.end() && entry->second.first;
    // Refreshed on every pass, even when `lost` stays as it was, and before the event text below
    // reads it.
    st.frozen = entry != named.end() && entry->second.second;
    // Only a change makes an event, so a lasting loss is logged once.
    if (lost != st.lost) {
      st.lost = lost;
      Event e;
      e.time = now;
      e.kind = lost ? EventKind::SyncLost : EventKind::SyncResumed;
      e.universe = address;
      e.detail =
          lost ? fmt::format("no sync packet on sync address {} for {:.1f} s{}", address,
                             config_.sync_timeout, st.frozen ? "; receivers hold their output" : "")
               : fmt::format("sync packets on sync address {} again", address);
      append(std::move(e));
    }
  }
  // Addresses that streams wait for but that have no record yet. The record made here already has
  // `lost` set, so the next pass finds it in the loop above and does not report the loss again.
  // When the table is full there is no record, and no event either.
  for (const auto& [address, flags] : named) {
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
}

void StreamAnalysis::Engine::sync_snapshots(double now, AnalysisSnapshot& out) const {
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
    // The binary search relies on `out.sync` being in ascending order of address, which it takes
    // from the iteration order of `sync_`. A stream naming an address without a record is listed
    // nowhere.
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
}

std::vector<int> StreamAnalysis::Engine::announced_universes(double now) const {
  std::vector<int> all;
  for (const auto& [cid, d] : discovery_) {
    // A source whose discovery packets stopped for DISCOVERY_TIMEOUT drops out here, although its
    // record keeps the last announcement.
    if (announcing(d, now)) {
      all.insert(all.end(), d.announced.begin(), d.announced.end());
    }
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

void StreamAnalysis::Engine::discovery_snapshots(double now, AnalysisSnapshot& out) const {
  for (const auto& [cid, d] : discovery_) {
    DiscoverySnapshot ds;
    ds.cid = cid;
    ds.name = d.name;
    ds.universes = d.announced;
    ds.complete = d.complete;
    ds.announcing = announcing(d, now);
    ds.cycle_interval = d.interval;
    ds.last_packet = d.last_packet;
    ds.packets = d.packets;
    ds.announced_not_sent = d.announced_not_sent;
    ds.sent_not_announced = d.sent_not_announced;
    out.discovery.push_back(std::move(ds));
  }
}

void StreamAnalysis::Engine::discovery_findings(double now) {
  if (discovery_.empty()) {
    return;
  }
  // Streams are grouped by CID in one pass, so that each source is compared with its own streams
  // without walking them all again.
  std::map<Cid, std::vector<SentUniverse>> by_cid;
  for (const auto& [key, s] : streams_) {
    by_cid[s->cid].push_back(
        SentUniverse{s->universe, s->last_levels, state_of(*s, now) == StreamState::Live});
  }
  for (auto& [cid, d] : discovery_) {
    // For a source without streams, `by_cid[cid]` yields an empty list, so after the grace period
    // everything it announces counts as not sent.
    compare_with_traffic(d, by_cid[cid], now, config_.announce_silence);
    if (!d.announced_not_sent.empty()) {
      raise_state(FindingKind::AnnouncedNotSent, now, 0, cid, IpAddress{}, d.name,
                  fmt::format("\"{}\" announces universes it has not sent for {:.0f} s: {}", d.name,
                              config_.announce_silence, universe_list(d.announced_not_sent)));
    }
    if (!d.sent_not_announced.empty()) {
      raise_state(FindingKind::SentNotAnnounced, now, 0, cid, IpAddress{}, d.name,
                  fmt::format("\"{}\" sends universes its discovery does not announce: {}", d.name,
                              universe_list(d.sent_not_announced)));
    }
  }
}

}  // namespace tessara::analysis
