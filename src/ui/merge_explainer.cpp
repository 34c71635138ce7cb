/*
 * Puts the merge result for one address of a universe into a single sentence. The first clause
 * names the winner or says that nobody sources the address; each other candidate then adds a
 * clause saying why it does not win. Winner, level and priority are taken from the result as
 * given, and nothing is merged again here.
 */
#include "ui/merge_explainer.h"

#include <QStringList>

namespace tessara {

QString candidate_label(const analysis::MergeCandidate& candidate) {
  if (!candidate.name.empty()) {
    return QString::fromStdString(candidate.name);
  }
  return QString::fromStdString(candidate.sender.to_string());
}

QString explain_address(const analysis::UniverseMerge& merge, int address, bool with_pap) {
  if (address < 1 || address > static_cast<int>(DMX_CHANNELS)) {
    return {};
  }
  // The range check above keeps this index inside the per-address arrays: address 1 reads index 0.
  const auto a = static_cast<std::size_t>(address - 1);
  const analysis::AddressMerge& result = with_pap ? merge.with_pap[a] : merge.without_pap[a];
  if (merge.candidates.empty()) {
    return QStringLiteral("No source is in control of universe %1: address %2 outputs 0.")
        .arg(merge.universe)
        .arg(address);
  }

  QStringList clauses;
  // A negative winner matches no index in the loop below, so each candidate then gets its own
  // clause.
  if (result.winner < 0) {
    clauses << QStringLiteral("Nobody sources this address: it outputs 0");
  } else {
    const analysis::MergeCandidate& winner =
        merge.candidates[static_cast<std::size_t>(result.winner)];
    const bool per_address = with_pap && winner.uses_pap;
    const QString origin = per_address ? QStringLiteral("per-address") : QStringLiteral("universe");
    if (result.winners > 1) {
      clauses << QStringLiteral(
                     "%1 wins with level %2, the highest of %3 sources tied at priority %4 (%5; "
                     "highest takes precedence)")
                     .arg(candidate_label(winner))
                     .arg(result.level)
                     .arg(result.winners)
                     .arg(result.priority)
                     .arg(origin);
    } else {
      clauses << QStringLiteral("%1 wins at priority %2 (%3)")
                     .arg(candidate_label(winner))
                     .arg(result.priority)
                     .arg(origin);
    }
  }

  for (std::size_t i = 0; i < merge.candidates.size(); ++i) {
    if (static_cast<int>(i) == result.winner) {
      continue;
    }
    const analysis::MergeCandidate& c = merge.candidates[i];
    // A source sending 24 slots carries addresses 1 to 24: address 24 is index 23 and passes,
    // address 25 is index 24 and does not.
    const bool carried = a < c.slot_count;
    const bool pap = with_pap && c.uses_pap;
    if (!carried) {
      clauses << QStringLiteral("%1 is not sourcing this address (it sends %2 slots)")
                     .arg(candidate_label(c))
                     .arg(c.slot_count);
      continue;
    }
    // A per-address priority of 0 means the source does not drive this address, so it must be
    // caught before the value is used as a priority.
    if (pap && c.pap[a] == 0) {
      clauses
          << QStringLiteral("%1 is not sourcing this address (0xDD = 0)").arg(candidate_label(c));
      continue;
    }
    const int priority = pap ? c.pap[a] : c.priority;
    // Levels decide only between sources at the winning priority. With two sources tied at 150, a
    // third at 100 is reported as ignored whatever level it sends.
    if (result.winners > 1 && priority == result.priority) {
      clauses << QStringLiteral("%1 at %2 sends the lower level %3")
                     .arg(candidate_label(c))
                     .arg(priority)
                     .arg(c.levels[a]);
    } else {
      clauses << QStringLiteral("%1 at %2 is ignored").arg(candidate_label(c)).arg(priority);
    }
  }
  return clauses.join(QStringLiteral("; ")) + QLatin1Char('.');
}

}  // namespace tessara
