#pragma once

// Two sets of 512 levels side by side: the output of one universe's merge, or the levels of one
// of its sources, against another. For a backup console that should track the main one, and for
// a node fed twice.

#include <optional>
#include <string>
#include <vector>

#include "monitor/analysis_types.h"

namespace tessara::analysis {

// What one side shows: the output of `universe` after the merge, or the last levels of the
// source `source` there.
struct CompareSide {
  int universe = 1;
  std::optional<Cid> source;
  bool operator==(const CompareSide&) const = default;
};

// The levels of one side as of a merge. Absent when the universe has no source in its merge, or
// when the source named is not one of its candidates (silent, lost, ended or preview only).
struct SideLevels {
  bool present = false;
  DmxLevels levels{};  // addresses nobody sources, and slots beyond a source's packet, are 0
};
SideLevels side_levels(const std::optional<UniverseMerge>& merge, const CompareSide& side);

// The 1-based addresses whose levels differ; none when either side is absent.
std::vector<int> differing_addresses(const SideLevels& a, const SideLevels& b);

}  // namespace tessara::analysis
