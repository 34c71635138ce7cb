/*
 * Takes the levels of one side out of a universe's merge, either the merged output or one
 * candidate's own, and compares two such sides address by address.
 */
#include "monitor/level_compare.h"

namespace tessara::analysis {

SideLevels side_levels(const std::optional<UniverseMerge>& merge, const CompareSide& side) {
  SideLevels out;
  if (!merge || merge->candidates.empty()) {
    return out;
  }
  if (!side.source) {
    out.present = true;
    for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
      const AddressMerge& m = merge->with_pap[a];
      // A negative winner means that nothing sources the address, so it reads 0.
      out.levels[a] = m.winner >= 0 ? m.level : 0;
    }
    return out;
  }
  for (const MergeCandidate& c : merge->candidates) {
    if (c.cid == *side.source) {
      out.present = true;
      out.levels = c.levels;
      break;
    }
  }
  return out;
}

std::vector<int> differing_addresses(const SideLevels& a, const SideLevels& b) {
  std::vector<int> out;
  // An absent side still holds all zeros; comparing it would report differences that nobody sent.
  if (!a.present || !b.present) {
    return out;
  }
  for (std::size_t i = 0; i < DMX_CHANNELS; ++i) {
    if (a.levels[i] != b.levels[i]) {
      out.push_back(static_cast<int>(i) + 1);
    }
  }
  return out;
}

}  // namespace tessara::analysis
