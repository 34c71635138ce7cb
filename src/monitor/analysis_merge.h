#pragma once

// The merge of one universe, address by address, over the levels and priorities of its sources:
// per address the highest priority wins and a tie is merged highest-takes-precedence. Pure
// functions over plain views; the engine decides which streams take part.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "monitor/analysis_types.h"

namespace tessara::analysis {

// One source as the merge sees it: the slots of its last level packet, its universe priority,
// and its per-address priorities (0xDD) when they are in use. The pointers are borrowed.
struct MergeSource {
  const std::uint8_t* levels = nullptr;  // `slot_count` levels
  const std::uint8_t* pap = nullptr;     // `slot_count` priorities; null: no 0xDD in use
  std::uint16_t slot_count = 0;
  std::uint8_t priority = 0;
};

// Calls `visit(address, priority, level)` for every address `s` sources in the merge with 0xDD:
// the slots of its last packet, less those its per-address priority leaves out (0).
template <typename Visit>
void sourced(const MergeSource& s, Visit&& visit) {
  for (std::size_t a = 0; a < s.slot_count; ++a) {
    const std::uint8_t p = s.pap != nullptr ? s.pap[a] : s.priority;
    if (s.pap == nullptr || p != 0) {
      visit(a, p, s.levels[a]);
    }
  }
}

// Adds one source's `level` at `priority` to the merge of one address; `index` names it.
inline void merge_in(AddressMerge& m, std::uint8_t priority, std::uint8_t level,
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

using AddressMerges = std::array<AddressMerge, DMX_CHANNELS>;

// Both merges of a universe: `with` as a receiver that honours 0xDD outputs it (a per-address
// priority of 0 does not source the address), `without` as one that knows only the universe
// priority. A source sources the slots its last packet carried; winners are indices into
// `sources`.
void merge_sources(std::span<const MergeSource> sources, AddressMerges& with,
                   AddressMerges& without);

// The top of one address of the merge with 0xDD: its priority, how many sources are at it, and
// the lowest and highest level among them.
struct AddressTop {
  std::uint8_t priority = 0;
  std::uint8_t low = 0;
  std::uint8_t high = 0;
  std::uint16_t count = 0;
};
using AddressTops = std::array<AddressTop, DMX_CHANNELS>;

void address_tops(std::span<const MergeSource> sources, AddressTops& tops);

// How source `s`, one of those `tops` was taken over, fares: in control where it is alone at
// the top, a tie or a conflict where it shares the top with others, and backup elsewhere.
Winning winning_in(const MergeSource& s, const AddressTops& tops);

// `winning_in` for each of `sources`, in their order, over their own tops.
std::vector<Winning> winnings(std::span<const MergeSource> sources);

// How the candidate `cid` of `merge` fares address by address in the merge with 0xDD, in the
// same sense as `winning_in` for the whole universe: None where it does not source the address
// (everywhere when it is no candidate), Backup where another source is above it, and InControl,
// Tie or Conflict where it is at the top. The grid of one source draws its tiles from this.
using AddressWinning = std::array<Winning, DMX_CHANNELS>;
AddressWinning address_winning(const UniverseMerge& merge, const Cid& cid);

// The addresses whose top sources send different levels.
struct TopConflict {
  int addresses = 0;  // how many
  int first = 0;      // the first, 1-based; 0 when none
  int priority = 0;   // the top priority at the first
  int sources = 0;    // sources at the top of the first
};
TopConflict top_conflict(const AddressTops& tops);

}  // namespace tessara::analysis
