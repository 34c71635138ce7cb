/*
 * Works out, for each DMX address of a universe, which source wins and how each source fares, then
 * turns that into snapshots and findings. Two folds over borrowed MergeSource views carry the
 * work: merge_sources builds the merged levels with and without per-address priority, and
 * address_tops records the top priority, its source count and its level spread. winning_in,
 * address_winning and top_conflict only read those tops, so address_tops must run first. The
 * engine methods pick the streams with in_control and feed them to the folds. merge_findings also
 * stores the count of differing addresses in each universe, which universe_snapshots later reads.
 */
#include "monitor/analysis_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "monitor/analysis_engine.h"

namespace tessara::analysis {

void merge_sources(std::span<const MergeSource> sources, AddressMerges& with,
                   AddressMerges& without) {
  // merge_in takes a negative winner as "no source yet", so both arrays are reset first;
  // merge_findings passes the same two for universe after universe.
  with.fill(AddressMerge{});
  without.fill(AddressMerge{});
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const MergeSource& s = sources[i];
    const bool pap = s.pap != nullptr;
    const auto index = static_cast<std::int16_t>(i);
    for (std::size_t a = 0; a < s.slot_count; ++a) {
      const std::uint8_t level = s.levels[a];
      merge_in(without[a], s.priority, level, index);
      const std::uint8_t p = pap ? s.pap[a] : s.priority;
      // Zero leaves an address out only when it is a per-address priority. A universe priority of
      // 0 without 0xDD still sources the address, at the lowest rank.
      if (!pap || p != 0) {
        merge_in(with[a], p, level, index);
      }
    }
  }
}

void address_tops(std::span<const MergeSource> sources, AddressTops& tops) {
  tops.fill(AddressTop{});
  for (const MergeSource& s : sources) {
    sourced(s, [&](std::size_t a, std::uint8_t p, std::uint8_t level) {
      AddressTop& t = tops[a];
      // The count test lets a source of priority 0 open an address, since 0 > 0 is false. Without
      // it, a level of 80 would be folded into the zeroed entry as low 0, high 80 and look like a
      // disagreement.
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

Winning winning_in(const MergeSource& s, const AddressTops& tops) {
  Winning w = Winning::Backup;
  sourced(s, [&](std::size_t a, std::uint8_t p, std::uint8_t) {
    const AddressTop& t = tops[a];
    // `tops` already includes this source, so its priority cannot be above the top; unequal means
    // below.
    if (p != t.priority) {
      return;
    }
    const Winning here = t.count == 1      ? Winning::InControl
                         : t.low != t.high ? Winning::Conflict
                                           : Winning::Tie;
    // std::max compares enumerators, so the declared order of Winning decides which address speaks
    // for the whole universe.
    w = std::max(w, here);
  });
  return w;
}

std::vector<Winning> winnings(std::span<const MergeSource> sources) {
  std::vector<Winning> out(sources.size(), Winning::Backup);
  // Must come before sources.front(), which is undefined on an empty span.
  if (sources.empty()) {
    return out;
  }
  // Without per-address priority, and with one slot count, every address has the same sources
  // at its top: the answer then comes from the priorities and one comparison of the top sources'
  // levels, not from each address in turn. This is the usual case, and the list settles it for
  // every universe at each refresh.
  const std::uint16_t slots = sources.front().slot_count;
  const bool uniform = std::all_of(sources.begin(), sources.end(), [slots](const MergeSource& s) {
    return s.pap == nullptr && s.slot_count == slots;
  });
  if (uniform) {
    // With no slots nobody sources an address, so all stay Backup, as winning_in would answer;
    // going on would put the top source in control of nothing.
    if (slots == 0) {
      return out;
    }
    std::uint8_t top = 0;
    for (const MergeSource& s : sources) {
      top = std::max(top, s.priority);
    }
    const MergeSource* first = nullptr;
    std::size_t at_top = 0;
    bool disagree = false;
    for (const MergeSource& s : sources) {
      if (s.priority != top) {
        continue;
      }
      ++at_top;
      if (first == nullptr) {
        first = &s;
      } else if (!disagree) {
        // Comparing with the first top source is enough: if any two of them differ, at least one
        // differs from the first.
        disagree = std::memcmp(first->levels, s.levels, slots) != 0;
      }
    }
    const Winning shared = disagree ? Winning::Conflict : Winning::Tie;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].priority == top) {
        out[i] = at_top == 1 ? Winning::InControl : shared;
      }
    }
    return out;
  }
  AddressTops tops;
  address_tops(sources, tops);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    out[i] = winning_in(sources[i], tops);
  }
  return out;
}

AddressWinning address_winning(const UniverseMerge& merge, const Cid& cid) {
  AddressWinning out;
  out.fill(Winning::None);
  std::vector<MergeSource> sources;
  sources.reserve(merge.candidates.size());
  const MergeSource* own = nullptr;
  for (const MergeCandidate& c : merge.candidates) {
    // The candidate's pap array is filled even without 0xDD, with the universe priority. It is
    // passed on only when in use, as a universe priority of 0 would otherwise read as "address
    // left out".
    sources.push_back({c.levels.data(), c.uses_pap ? c.pap.data() : nullptr, c.slot_count,
                       static_cast<std::uint8_t>(c.priority)});
  }
  for (std::size_t i = 0; i < merge.candidates.size(); ++i) {
    if (merge.candidates[i].cid == cid) {
      own = &sources[i];
    }
  }
  // A CID that is no candidate leaves every address at None. The same value stays at addresses the
  // source does not send, because sourced() never visits them.
  if (own == nullptr) {
    return out;
  }
  AddressTops tops;
  address_tops(sources, tops);
  sourced(*own, [&](std::size_t a, std::uint8_t p, std::uint8_t) {
    const AddressTop& t = tops[a];
    out[a] = p != t.priority   ? Winning::Backup
             : t.count == 1    ? Winning::InControl
             : t.low != t.high ? Winning::Conflict
                               : Winning::Tie;
  });
  return out;
}

TopConflict top_conflict(const AddressTops& tops) {
  TopConflict out;
  for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
    const AddressTop& t = tops[a];
    if (t.count > 1 && t.low != t.high) {
      // Addresses are 1-based, so 0 can stand for "none yet". Conflicts at indices 4 and 9 give
      // first 5 and addresses 2, with priority and sources taken from index 4 alone.
      if (out.first == 0) {
        out.first = static_cast<int>(a) + 1;
        out.priority = t.priority;
        out.sources = t.count;
      }
      ++out.addresses;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The engine's side: which streams take part, and what the merge tells about each universe.

auto StreamAnalysis::Engine::candidates_of(const Universe& u, double now) const
    -> std::vector<const Stream*> {
  std::vector<const Stream*> out;
  for (const Stream* s : u.streams) {
    if (in_control(*s, now)) {
      out.push_back(s);
    }
  }
  return out;
}

std::optional<UniverseMerge> StreamAnalysis::Engine::merge(int n, double now) const {
  // An unknown universe gives nullopt, while a known one without candidates gives a merge with an
  // empty candidate list.
  const auto found = universes_.find(n);
  if (found == universes_.end()) {
    return std::nullopt;
  }
  UniverseMerge out;
  out.universe = n;
  out.time = now;
  const std::vector<const Stream*> candidates = candidates_of(found->second, now);
  std::vector<MergeSource> sources;
  sources.reserve(candidates.size());
  for (const Stream* s : candidates) {
    MergeCandidate c;
    c.cid = s->cid;
    c.name = s->names.empty() ? std::string() : s->names.front().name;
    c.sender = s->senders.empty() ? IpAddress{} : s->senders.front().address;
    c.priority = s->priority;
    c.uses_pap = pap_active(*s, now);
    c.levels = s->levels;
    c.slot_count = s->slot_count;
    for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
      // With 24 slots, universe priority 100 and no 0xDD, entries 0 to 23 hold 100 and the rest 0.
      c.pap[a] =
          a < s->slot_count ? (c.uses_pap ? s->pap[a] : static_cast<std::uint8_t>(s->priority)) : 0;
    }
    out.candidates.push_back(std::move(c));
    // Pushed in step with out.candidates, so the winner indices from merge_sources also index the
    // candidates.
    sources.push_back(merge_source(*s, now));
  }
  merge_sources(sources, out.with_pap, out.without_pap);
  for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
    // Only the output level counts, not the winner. Two sources at priority 100 send 200 and 50:
    // without 0xDD the result is 200, but if the first has per-address priority 0 here it is 50,
    // and the address is listed.
    if (out.with_pap[a].level != out.without_pap[a].level) {
      out.differing_addresses.push_back(static_cast<int>(a) + 1);
    }
  }
  return out;
}

std::vector<Winning> StreamAnalysis::Engine::winning_of(const Universe& u, double now) const {
  std::vector<Winning> out(u.streams.size(), Winning::None);
  std::vector<MergeSource> sources;
  for (std::size_t i = 0; i < u.streams.size(); ++i) {
    if (in_control(*u.streams[i], now)) {
      sources.push_back(merge_source(*u.streams[i], now));
      // Backup is a placeholder marking the stream as a candidate; the second loop uses it to
      // place the results.
      out[i] = Winning::Backup;
    }
  }
  if (sources.empty()) {
    return out;
  }
  const std::vector<Winning> w = winnings(sources);
  std::size_t next = 0;  // the candidates come in the order of `u.streams`
  for (std::size_t i = 0; i < u.streams.size(); ++i) {
    if (out[i] != Winning::None) {
      // With three streams and the second not in control, w has two entries: w[0] goes to out[0]
      // and w[1] to out[2].
      out[i] = w[next++];
    }
  }
  return out;
}

std::vector<std::pair<Cid, Winning>> StreamAnalysis::Engine::winning(int n, double now) const {
  std::vector<std::pair<Cid, Winning>> out;
  // The mask keeps the index within 0 to 65535, and the number check then rejects aliases: 65537
  // maps to entry 1, whose universe number is not 65537.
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

void StreamAnalysis::Engine::merge_findings(double now) {
  AddressMerges with{};
  AddressMerges without{};
  AddressTops tops;
  std::vector<MergeSource> sources;
  for (auto& [n, u] : universes_) {
    sources.clear();
    bool pap = false;
    for (const Stream* s : u.streams) {
      // Our own test source takes part in the merge, never in what is found against the network.
      if (in_control(*s, now) && !own(s->cid)) {
        sources.push_back(merge_source(*s, now));
        pap = pap || sources.back().pap != nullptr;
      }
    }
    // Cleared at each pass, so a universe whose sources stop using 0xDD does not keep an old
    // count.
    u.differing = 0;
    // Without 0xDD both merges use the same priorities and cannot differ, so the work is skipped.
    if (pap) {
      merge_sources(sources, with, without);
      for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
        u.differing += with[a].level != without[a].level ? 1 : 0;
      }
    }
    if (static_cast<int>(sources.size()) > receiver_limit_) {
      raise_state(FindingKind::SourcesExceeded, now, n, Cid{}, IpAddress{}, {},
                  fmt::format("{} sources in control of universe {}; a receiver follows {}",
                              sources.size(), n, receiver_limit_));
    }
    // A conflict needs two sources. The limit check stands above this exit so that it covers
    // universes with a single source too.
    if (sources.size() < 2) {
      continue;
    }
    address_tops(sources, tops);
    const TopConflict conflict = top_conflict(tops);
    if (conflict.addresses > 0) {
      // One finding covers the universe: the priority and source count describe the first
      // conflicting address, and other addresses may have different ones.
      raise_state(FindingKind::TopPriorityConflict, now, n, Cid{}, IpAddress{}, {},
                  fmt::format("{} sources at priority {} on universe {} send different levels "
                              "to {} {} (first {}); the highest level wins",
                              conflict.sources, conflict.priority, n, conflict.addresses,
                              conflict.addresses == 1 ? "address" : "addresses", conflict.first),
                  0, 0,
                  {{"priority", conflict.priority},
                   {"sources", conflict.sources},
                   {"addresses", conflict.addresses}});
    }
  }
}

void StreamAnalysis::Engine::universe_snapshots(
    double now, const std::unordered_map<const Stream*, Winning>& winning,
    std::vector<UniverseSnapshot>& out) const {
  std::vector<int> numbers;
  numbers.reserve(universes_.size());
  for (const auto& [n, u] : universes_) {
    numbers.push_back(n);
  }
  // Snapshots are appended in ascending universe number, whatever order universes_ iterates in.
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
      // `winning` must hold every stream of every universe, candidate or not, as at() throws for a
      // missing key.
      const Winning w = winning.at(s);
      us.in_control += wins(w) ? 1 : 0;
      us.conflict = us.conflict || w == Winning::Conflict;
      us.tie = us.tie || w == Winning::Tie;
    }
    for (const Stream* s : candidates) {
      us.top_priority = std::max(us.top_priority, s->priority);
      us.pap_in_use = us.pap_in_use || pap_active(*s, now);
    }
    // Needs its own pass, after the top is final: for priorities 100, 120, 120, counting while
    // searching would also count the 100 and give 3 instead of 2.
    for (const Stream* s : candidates) {
      us.sources_at_top += s->priority == us.top_priority ? 1 : 0;
    }
    us.sources_exceeded = us.candidates > receiver_limit_;
    // The stored count dates from the last merge_findings; it is dropped when no candidate's 0xDD
    // is active at `now`.
    us.differing_addresses = us.pap_in_use ? u.differing : 0;
    us.purged_lost = u.purged_lost;
    us.purged_ended = u.purged_ended;
    out.push_back(std::move(us));
  }
}

}  // namespace tessara::analysis
