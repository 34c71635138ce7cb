#pragma once

#include <QString>

#include "monitor/analysis_types.h"

namespace tessara {

// The one-sentence answer to "who drives this address, and why" for address `address` (1-512)
// of `merge`: the winner with its priority and where that priority comes from (per-address or
// the universe's), a tie merged highest-takes-precedence, the sources that lose, and the
// sources that do not source the address at all. `with_pap` picks the merge of a receiver that
// honours per-address priority; without it, the merge of one that ignores it.
QString explain_address(const analysis::UniverseMerge& merge, int address, bool with_pap = true);

// A candidate's display name: its source name, else its sender address.
QString candidate_label(const analysis::MergeCandidate& candidate);

}  // namespace tessara
