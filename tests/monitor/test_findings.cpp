#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "monitor/findings.h"

namespace tessara {
namespace {

using namespace analysis;

struct Table {
  AnalysisCounters counters;
  std::vector<Event> events;
  FindingTable table{4, 10.0, counters, [this](Event e) { events.push_back(std::move(e)); }};

  void hold(FindingKind kind, double now, std::int64_t sub = 0) {
    table.hold(kind, now, FindingSubject{1, Cid{}, IpAddress{}, sub}, {}, "x");
  }
  void occur(FindingKind kind, double now) {
    table.occur(kind, now, FindingSubject{1, Cid{}, IpAddress{}, 0}, {}, "x");
  }
  std::vector<FindingKind> kept(bool active_only = false) const {
    std::vector<FindingKind> out;
    for (const Finding& f : table.list()) {
      if ((f.active || !active_only) && f.kind != FindingKind::CapacityReached) {
        out.push_back(f.kind);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A full table lets go of the least severe finding, among equals a cleared one before an active
// one, then the one seen longest ago; only an incident replaces an active equal, and a newcomer
// less severe than all the table holds is dropped.
TEST(FindingTable, AFullTableLetsTheLeastSevereGo) {
  using K = FindingKind;
  Table t;
  t.hold(K::Broadcast, 1, 1);        // info, older, stays active
  t.hold(K::Broadcast, 2, 2);        // info, newer, cleared below
  t.hold(K::SlowKeepalive, 3);       // warning
  t.hold(K::PriorityOutOfRange, 4);  // error
  t.table.begin_pass();
  t.hold(K::Broadcast, 5, 1);
  t.hold(K::SlowKeepalive, 5);
  t.hold(K::PriorityOutOfRange, 5);
  t.table.end_pass(5, ~std::uint64_t{0});
  ASSERT_EQ(t.table.size(), 4u);

  t.hold(K::ZeroCid, 6);            // takes the cleared info's place, not the older active one's
  t.hold(K::InvalidCid, 7);         // then the active info's
  t.hold(K::NameNotTerminated, 8);  // a warning state finds only an active warning: dropped
  t.occur(K::SequenceErrors, 9);    // a warning incident replaces it
  t.hold(K::SyncLost, 10);          // an error the incident
  t.hold(K::SourcesExceeded, 11);   // an error state finds only active errors: dropped
  t.occur(K::Malformed, 12);        // an error incident replaces the error seen longest ago
  t.hold(K::WrongGroup, 13);        // a warning, below all that is kept: dropped
  EXPECT_EQ(t.kept(), (std::vector<K>{K::Malformed, K::ZeroCid, K::InvalidCid, K::SyncLost}));
  const auto& by = t.counters.findings_dropped_by_severity;
  EXPECT_EQ(by[static_cast<std::size_t>(Severity::Info)], 2u);
  EXPECT_EQ(by[static_cast<std::size_t>(Severity::Warning)], 4u);
  EXPECT_EQ(by[static_cast<std::size_t>(Severity::Error)], 2u);
  EXPECT_EQ(t.counters.findings_dropped, 8u);

  // The cap was said, beside the four kept; every active finding let go was told as cleared.
  const auto list = t.table.list();
  EXPECT_EQ(list.size(), 5u);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const Finding& f) {
    return f.kind == K::CapacityReached && f.active;
  }));
  const auto let_go = std::count_if(t.events.begin(), t.events.end(), [](const Event& e) {
    return e.kind == EventKind::FindingCleared && e.detail.rfind("let go", 0) == 0;
  });
  EXPECT_EQ(let_go, 4);
}

}  // namespace
}  // namespace tessara
