#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "monitor/analysis_fixture.h"

namespace tessara {
namespace {

using namespace analysis;
using testing::AnalysisFeed;
using testing::Bytes;
using testing::cid_of;
using testing::DataPlan;
using testing::group_of;

// The rate of a stream younger than the window, or faster than the arrivals kept, is taken over
// the part of the window that is known, not spread over all of it.
TEST(StreamAnalysis, RateOfAYoungOrFastStreamIsItsOwn) {
  struct Case {
    double hz;
    double seconds;
  };
  for (const Case c : {Case{30.0, 3.0}, Case{44.0, 0.5}, Case{100.0, 20.0}, Case{1.0, 30.0}}) {
    AnalysisFeed f;
    DataPlan a;
    f.run(
        c.seconds, [&] { f.data(a); }, 1.0 / c.hz);
    // Counted over the whole window, a packet more or less is 0.1 Hz.
    EXPECT_NEAR(f.stream(a.cid, 1)->timing.rate, c.hz, std::max(c.hz * 0.05, 0.15))
        << c.hz << " Hz for " << c.seconds << " s";
  }
}

TEST(StreamAnalysis, SequenceCountsShareOneCounterAndTellInterfacesApart) {
  AnalysisFeed f;
  DataPlan levels;
  DataPlan pap = levels;
  pap.start_code = 0xdd;
  f.data(levels, 10);
  f.data(pap, 11);     // 0xDD continues the same counter: in order
  f.data(levels, 15);  // gap, 3 lost
  f.data(levels, 12);  // out of order (discarded: the next is judged against 15)
  f.data(levels, 16);  // in order
  f.interface_index = 2;
  f.data(levels, 16);   // the same packet on a second interface: no sequence error
  f.data(levels, 200);  // -72: restart
  const StreamSnapshot* s = f.stream(levels.cid, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sequence.in_order, 2u);
  EXPECT_EQ(s->sequence.gaps, 1u);
  EXPECT_EQ(s->sequence.lost, 3u);
  EXPECT_EQ(s->sequence.out_of_order, 1u);
  EXPECT_EQ(s->sequence.duplicates, 0u);
  EXPECT_EQ(s->sequence.restarts, 1u);
  EXPECT_EQ(s->duplicates_across_interfaces, 1u);
  ASSERT_EQ(s->interfaces.size(), 2u);
  EXPECT_EQ(s->interfaces[1].interface_index, 2);
  EXPECT_EQ(s->interfaces[1].packets, 2u);
  EXPECT_EQ(s->interfaces[1].sequence.duplicates, 0u);
  EXPECT_EQ(s->interfaces[1].sequence.restarts, 1u);
  const auto codes = std::vector<std::pair<std::uint8_t, std::uint64_t>>{{0x00, 6}, {0xdd, 1}};
  EXPECT_EQ(s->start_codes, codes);
}

// A source that sends each packet over IPv4 and over IPv6 on one interface: one stream without
// sequence errors, the second family's copies counted apart on a path of their own, one
// interface, not several, and one sender shown, not a change of sender every other packet nor
// a CID from several addresses. When its IPv4 copies stop, the IPv6 address takes over.
TEST(StreamAnalysis, ASourceSendingBothFamiliesIsOneStreamWithoutErrors) {
  AnalysisFeed f;
  DataPlan levels;
  int sequence = 0;
  const auto v6 = IpAddress::parse("fe80::1");
  // Each packet over both families, the two paths racing: now one copy comes first, now the other.
  const auto both = [&] {
    for (const bool ipv6_first : {sequence % 2 == 1, sequence % 2 == 0}) {
      f.sender_v6 = ipv6_first ? v6 : std::nullopt;
      f.data(levels, sequence);
    }
    ++sequence;
  };
  f.run(2.0, both);
  const StreamSnapshot* s = f.stream(levels.cid, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sequence.errors(), 0u);
  EXPECT_EQ(s->sequence.in_order, 19u);
  EXPECT_EQ(s->duplicates_across_interfaces, 20u);
  ASSERT_EQ(s->interfaces.size(), 2u);
  EXPECT_FALSE(s->interfaces[0].ipv6);
  EXPECT_TRUE(s->interfaces[1].ipv6);
  EXPECT_EQ(s->interfaces[1].interface_index, s->interfaces[0].interface_index);
  EXPECT_EQ(s->interfaces[1].packets, 20u);
  EXPECT_FALSE(f.finding_active(FindingKind::SeveralInterfaces));
  f.run(11.0, both);
  EXPECT_FALSE(f.finding_active(FindingKind::CidOnSeveralAddresses));
  const auto changes = [&] {
    const auto kinds = f.event_kinds();
    return std::count(kinds.begin(), kinds.end(), EventKind::AddressChanged);
  };
  EXPECT_EQ(changes(), 0);
  ASSERT_EQ(f.stream(levels.cid, 1)->senders.size(), 2u);
  EXPECT_EQ(f.stream(levels.cid, 1)->senders[0].address, IpAddress::v4(f.sender));

  f.sender_v6 = v6;
  f.run(3.0, [&] { f.data(levels); });  // IPv6 alone from here
  EXPECT_EQ(changes(), 1);
  EXPECT_EQ(f.stream(levels.cid, 1)->senders[0].address, *v6);

  // A second IPv4 address of the same CID is still a clash.
  f.sender_v6.reset();
  f.sender = 0x0a000002;
  f.run(1.0, [&] { f.data(levels); });
  f.sender = 0x0a000001;
  f.run(1.0, [&] { f.data(levels); });
  EXPECT_TRUE(f.finding_active(FindingKind::CidOnSeveralAddresses));
}

// Two paths to the host, one slower: each packet comes on the second interface after later ones
// came on the first. Those copies are in order on their own interface, so no sequence error;
// a packet out of place on its own interface still is one.
TEST(StreamAnalysis, CopiesByASlowerInterfaceAreNoSequenceErrors) {
  AnalysisFeed f;
  DataPlan levels;
  for (const auto& [interface_index, sequence] :
       std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}, {1, 3}, {2, 2}, {2, 3}, {1, 4}}) {
    f.interface_index = interface_index;
    f.data(levels, sequence);
  }
  const StreamSnapshot* s = f.stream(levels.cid, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sequence.errors(), 0u);
  EXPECT_EQ(s->duplicates_across_interfaces, 3u);
  EXPECT_EQ(s->sequence.in_order, 3u);

  f.interface_index = 2;
  f.data(levels, 2);  // behind its own interface's 3: out of order there too
  EXPECT_EQ(f.stream(levels.cid, 1)->sequence.out_of_order, 1u);
}

// ---------------------------------------------------------------------------------------------
// State and timing

TEST(StreamAnalysis, StatesFollowTerminationLossAndPreview) {
  AnalysisFeed f;
  DataPlan a;
  f.run(1.0, [&] { f.data(a); });
  EXPECT_EQ(f.stream(a.cid, 1)->state, StreamState::Live);

  DataPlan end = a;
  end.options = e131::OPTION_STREAM_TERMINATED;
  for (int i = 0; i < 3; ++i) {
    f.data(end);
  }
  const StreamSnapshot* s = f.stream(a.cid, 1);
  EXPECT_EQ(s->state, StreamState::Terminated);
  EXPECT_EQ(s->terminated_packets, 3);
  EXPECT_DOUBLE_EQ(s->terminated_at, f.now);

  EXPECT_EQ(s->terminations, 1);

  f.run(0.5, [&] { f.data(a); });  // back again: the termination stays counted
  s = f.stream(a.cid, 1);
  EXPECT_EQ(s->state, StreamState::Live);
  EXPECT_EQ(s->terminated_packets, 3);
  EXPECT_EQ(s->terminations, 1);
  EXPECT_DOUBLE_EQ(s->terminated_at, 0.0);
  f.run(2.6);
  EXPECT_EQ(f.stream(a.cid, 1)->state, StreamState::Lost);

  DataPlan preview = a;
  preview.options = e131::OPTION_PREVIEW;
  f.run(1.0, [&] { f.data(preview); });
  EXPECT_EQ(f.stream(a.cid, 1)->state, StreamState::PreviewOnly);
  EXPECT_FALSE(f.stream(a.cid, 1)->in_control);

  using K = EventKind;
  const std::vector<K> expected = {K::UniverseJoined,   K::StreamStarted,   K::FirstPacket,
                                   K::StreamTerminated, K::StreamRecovered, K::StreamLost,
                                   K::StreamRecovered};
  auto kinds = f.event_kinds();
  kinds.erase(std::remove(kinds.begin(), kinds.end(), K::UniverseJoined), kinds.end());
  EXPECT_EQ(kinds, std::vector<K>(expected.begin() + 1, expected.end()));

  for (int i = 0; i < 3; ++i) {  // a second termination adds to the first
    f.data(end);
  }
  s = f.stream(a.cid, 1);
  EXPECT_EQ(s->terminated_packets, 6);
  EXPECT_EQ(s->terminations, 2);
}

// An ending or lost stream tells whether its universe still has another source.
TEST(StreamAnalysis, EndsTellWhenAUniverseHasNoSourceLeft) {
  AnalysisFeed f;
  DataPlan a1;
  DataPlan a2 = a1;
  a2.universe = 2;
  DataPlan b1 = a1;
  b1.cid = cid_of(2);
  f.run(1.0, [&] {
    f.data(a1);
    f.data(a2);
    f.data(b1);
  });
  for (DataPlan* plan : {&a1, &a2}) {
    plan->options = e131::OPTION_STREAM_TERMINATED;
    f.data(*plan);
  }
  f.run(3.0);  // b1 goes silent and is lost
  std::vector<std::tuple<EventKind, int, bool>> ends;
  for (const Event& e : f.analysis->events_since(0, 1000).events) {
    if (e.kind == EventKind::StreamTerminated || e.kind == EventKind::StreamLost) {
      ends.emplace_back(e.kind, e.universe, e.last_source);
    }
  }
  const std::vector<std::tuple<EventKind, int, bool>> expected = {
      {EventKind::StreamTerminated, 1, false},  // b1 still sends universe 1
      {EventKind::StreamTerminated, 2, true},
      {EventKind::StreamLost, 1, true}};
  EXPECT_EQ(ends, expected);
}

TEST(StreamAnalysis, TimingOverTheWindow) {
  AnalysisFeed f;
  DataPlan a;
  // 20 s at 40 Hz, then a 1.5 s pause, then 4 more packets 0.025 s apart.
  f.run(
      20.0, [&] { f.data(a); }, 0.025);
  f.now += 1.5;
  for (int i = 0; i < 4; ++i) {
    f.data(a);
    f.now += 0.025;
  }
  f.now -= 0.025;
  const TimingStats& t = f.stream(a.cid, 1)->timing;
  EXPECT_NEAR(t.window, 10.0, 0.03);  // arrival times are kept to the microsecond
  EXPECT_NEAR(t.min_interval, 0.025, 1e-6);
  EXPECT_NEAR(t.max_interval, 1.5, 1e-6);
  EXPECT_EQ(t.slow_intervals, 1u);
  EXPECT_NEAR(t.p99_interval, 0.025, 1e-6);  // one slow interval among ~340 is above p99
  EXPECT_NEAR(t.rate, (8.5 / 0.025 + 5) / 10.0, 1.0);
  EXPECT_TRUE(f.finding_active(FindingKind::SlowKeepalive) ||
              (f.analysis->on_tick(f.now + 0.3), f.finding_active(FindingKind::SlowKeepalive)));

  // Silent past the window: its figures empty out, the lifetime's stay.
  f.run(11.0);
  const StreamSnapshot* s = f.stream(a.cid, 1);
  EXPECT_EQ(s->timing.intervals, 0u);
  EXPECT_DOUBLE_EQ(s->timing.max_interval, 0.0);
  const IntervalTotals& life = s->intervals;
  EXPECT_EQ(life.intervals, s->packets - 1);
  EXPECT_GT(life.intervals, 800u);
  EXPECT_NEAR(life.min_interval, 0.025, 1e-6);
  EXPECT_NEAR(life.max_interval, 1.5, 1e-6);
  EXPECT_NEAR(life.mean_interval,
              (s->last_levels - s->first_seen) / static_cast<double>(life.intervals), 1e-6);
  EXPECT_EQ(life.slow_intervals, 1u);
}

// A source that refreshes once a second, with jitter up to the tolerance, keeps to E1.31; beyond
// the tolerance the finding's text shows the interval visibly above the limit.
TEST(StreamAnalysis, SlowKeepaliveOnlyBeyondTheTolerance) {
  struct Case {
    double interval;
    const char* text;  // nullptr: no finding
  };
  const Case cases[] = {
      {1.0, nullptr},
      {1.25, nullptr},
      {1.2504, "1.2504 s between two level packets (keep-alive limit 1.25 s)"},
      {1.26, "1.26 s between two level packets (keep-alive limit 1.25 s)"},
      {2.0, "2.00 s between two level packets (keep-alive limit 1.25 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    AnalysisFeed f;
    DataPlan a;
    f.run(
        6 * c.interval, [&] { f.data(a); }, c.interval);
    const auto snap = f.snapshot();
    const auto found =
        std::find_if(snap.findings.begin(), snap.findings.end(),
                     [](const Finding& x) { return x.kind == FindingKind::SlowKeepalive; });
    EXPECT_EQ(f.stream(a.cid, 1)->timing.slow_intervals, c.text ? 5u : 0u);
    if (c.text == nullptr) {
      EXPECT_EQ(found, snap.findings.end());
    } else {
      ASSERT_NE(found, snap.findings.end());
      EXPECT_EQ(found->text, c.text);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The merge

struct Source {
  int priority;
  std::uint8_t level;  // on every slot
  int pap = -1;        // 0xDD value on every slot; -1 for none
  std::uint8_t options = 0;
};

struct MergeCase {
  const char* name;
  std::vector<Source> sources;
  int level;     // expected output at address 1
  int priority;  // the winning priority
  int winners;
  int sources_count;
  int level_without_pap;
};

TEST(StreamAnalysis, MergeTable) {
  const MergeCase cases[] = {
      {"higher priority wins", {{100, 10}, {120, 5}}, 5, 120, 1, 2, 5},
      {"tie merges highest level", {{100, 10}, {100, 50}, {90, 200}}, 50, 100, 2, 3, 50},
      {"0xDD above the universe priority", {{100, 10, 150}, {120, 5}}, 10, 150, 1, 2, 5},
      {"0xDD 0 leaves the address unsourced", {{100, 10, 0}}, 0, 0, 0, 0, 10},
      {"0xDD 0 gives way to a lower source", {{150, 90, 0}, {20, 40}}, 40, 20, 1, 1, 90},
      {"preview excluded", {{100, 10}, {200, 99, -1, e131::OPTION_PREVIEW}}, 10, 100, 1, 1, 10},
      {"terminated excluded at once",
       {{100, 10}, {200, 99, -1, e131::OPTION_STREAM_TERMINATED}},
       10,
       100,
       1,
       1,
       10},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisFeed f;
    std::uint8_t n = 1;
    for (const Source& s : c.sources) {
      DataPlan plan;
      plan.cid = cid_of(n++);
      plan.priority = s.priority;
      plan.slots = Bytes(512, s.level);
      if (s.options == e131::OPTION_STREAM_TERMINATED) {
        f.data(plan);  // in control until its termination
      }
      plan.options = s.options;
      f.data(plan);
      if (s.pap >= 0) {
        DataPlan pap = plan;
        pap.start_code = 0xdd;
        pap.slots = Bytes(512, static_cast<std::uint8_t>(s.pap));
        f.data(pap);
      }
    }
    const auto merge = f.analysis->merge(1);
    ASSERT_TRUE(merge.has_value());
    const AddressMerge& m = merge->with_pap[0];
    EXPECT_EQ(m.level, c.level);
    EXPECT_EQ(m.priority, c.priority);
    EXPECT_EQ(m.winners, c.winners);
    EXPECT_EQ(m.sources, c.sources_count);
    EXPECT_EQ(merge->without_pap[0].level, c.level_without_pap);
    EXPECT_EQ(merge->differing_addresses.size(), c.level == c.level_without_pap ? 0u : 512u);
    if (m.winner >= 0) {
      EXPECT_EQ(merge->candidates[static_cast<std::size_t>(m.winner)].levels[0], c.level);
    }
  }
}

TEST(StreamAnalysis, PerAddressPriorityTimesOutToTheUniversePriority) {
  AnalysisFeed f;
  DataPlan low;
  low.cid = cid_of(1);
  low.priority = 100;
  low.slots = Bytes(512, 10);
  DataPlan high = low;
  high.cid = cid_of(2);
  high.priority = 50;
  high.slots = Bytes(512, 80);
  DataPlan pap = high;
  pap.start_code = 0xdd;
  Bytes values(512, 0);
  values[0] = 150;  // drives only address 1, above the other source
  pap.slots = values;
  f.data(pap);
  f.run(1.0, [&] {
    f.data(low);
    f.data(high);
  });
  auto merge = f.analysis->merge(1);
  EXPECT_EQ(merge->with_pap[0].level, 80);
  EXPECT_EQ(merge->with_pap[1].level, 10);  // 0xDD 0 there: only the other source
  EXPECT_EQ(merge->differing_addresses, std::vector<int>{1});
  f.run(1.0, [&] {
    f.data(low);
    f.data(high);
  });
  EXPECT_EQ(f.snapshot().universes.at(0).differing_addresses, 1);

  f.run(1.0, [&] {
    f.data(low);
    f.data(high);
  });
  merge = f.analysis->merge(1);
  EXPECT_EQ(merge->with_pap[0].level, 10);  // 0xDD dropped: universe priority 50 < 100
  EXPECT_EQ(merge->with_pap[0].priority, 100);
  EXPECT_TRUE(merge->differing_addresses.empty());
  auto kinds = f.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::PapStarted), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::PapStopped), 1);
}

TEST(StreamAnalysis, UniverseSummaryCountsTopSourcesAndTheLimit) {
  AnalysisFeed f;
  f.analysis->set_receiver_limit(2);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    DataPlan s;
    s.cid = cid_of(n);
    s.priority = n == 3 ? 90 : 100;
    s.slots = Bytes(512, n);
    f.data(s);
  }
  const UniverseSnapshot u = f.snapshot().universes.at(0);
  EXPECT_EQ(u.candidates, 3);
  EXPECT_EQ(u.in_control, 2);  // the two at 100 send different levels: both in control
  EXPECT_TRUE(u.conflict);
  EXPECT_EQ(u.top_priority, 100);
  EXPECT_EQ(u.sources_at_top, 2);
  EXPECT_TRUE(u.sources_exceeded);
}

// ---------------------------------------------------------------------------------------------
// Synchronization

TEST(StreamAnalysis, SyncLostAndResumedOnAFakeClock) {
  AnalysisFeed f;
  DataPlan a;
  a.sync_address = 7000;  // asks receivers to hold when sync goes (force-sync 0)
  const Cid syncer = cid_of(9);
  std::uint8_t seq = 0;
  f.run(2.0, [&] {
    f.data(a);
    f.raw(testing::sync_packet(syncer, 7000, seq++), group_of(7000));
  });
  auto sync = f.snapshot().sync;
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_FALSE(sync[0].lost);
  EXPECT_EQ(sync[0].packets, 20u);
  EXPECT_EQ(sync[0].streams.size(), 1u);

  f.run(3.0, [&] { f.data(a); });  // sync stops, levels go on
  sync = f.snapshot().sync;
  EXPECT_TRUE(sync[0].lost);
  EXPECT_TRUE(sync[0].receivers_frozen);
  EXPECT_TRUE(f.finding_active(FindingKind::SyncLost));

  seq += 3;  // three sync packets went missing on the wire
  f.run(1.0, [&] {
    f.data(a);
    f.raw(testing::sync_packet(syncer, 7000, seq++), group_of(7000));
  });
  sync = f.snapshot().sync;
  EXPECT_FALSE(sync[0].lost);
  EXPECT_EQ(sync[0].sequence_errors, 1u);
  EXPECT_FALSE(f.finding_active(FindingKind::SyncLost));
  const auto kinds = f.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::SyncLost), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::SyncResumed), 1);
}

// ---------------------------------------------------------------------------------------------
// Discovery

TEST(StreamAnalysis, DiscoveryPagesMakeCyclesAndAreComparedWithTraffic) {
  AnalysisFeed f;
  const Cid cid = cid_of(4);
  auto announce = [&] {
    f.raw(testing::discovery_packet(cid, "Desk", 0, 1, {1, 2, 3}));
    f.raw(testing::discovery_packet(cid, "Desk", 1, 1, {4, 5}));
  };
  f.raw(testing::discovery_packet(cid, "Desk", 1, 1, {4, 5}));  // a cycle seen from its middle
  EXPECT_FALSE(f.snapshot().discovery.at(0).complete);
  announce();
  auto d = f.snapshot().discovery.at(0);
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.universes, (std::vector<int>{1, 2, 3, 4, 5}));

  DataPlan one;
  one.cid = cid;
  DataPlan nine = one;
  nine.universe = 9;
  f.run(10.0, [&] {
    f.data(one);
    f.data(nine);
  });
  announce();
  f.run(1.1, [&] {
    f.data(one);
    f.data(nine);
  });
  d = f.snapshot().discovery.at(0);
  EXPECT_NEAR(d.cycle_interval, 10.0, 1e-6);
  EXPECT_EQ(d.announced_not_sent, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(d.sent_not_announced, std::vector<int>{9});
  EXPECT_TRUE(f.finding_active(FindingKind::AnnouncedNotSent));
  EXPECT_TRUE(f.finding_active(FindingKind::SentNotAnnounced));

  f.raw(testing::discovery_packet(cid, "Desk", 0, 0, {3, 1}));
  EXPECT_TRUE(f.finding_active(FindingKind::DiscoveryUnsorted));
}

// ---------------------------------------------------------------------------------------------
// Findings: each kind raised by its cause and cleared once the cause is gone

struct FindingCase {
  FindingKind kind;
  std::function<void(AnalysisFeed&)> cause;  // called every tick while the cause lasts
  double after_cause = 12.0;                 // how long normal traffic runs before the check
};

TEST(StreamAnalysis, EveryFindingIsRaisedAndCleared) {
  const DataPlan normal;
  auto with = [](auto change) {
    DataPlan s;
    change(s);
    return s;
  };
  const FindingCase cases[] = {
      {FindingKind::PriorityOutOfRange,
       [&](AnalysisFeed& f) {
         f.data(with([](DataPlan& s) {
           s.cid = cid_of(2);
           s.universe = 2;
           s.priority = 201;
         }));
       }},
      {FindingKind::WrongGroup, [&](AnalysisFeed& f) { f.data(normal, -1, group_of(2)); }},
      {FindingKind::Unicast, [&](AnalysisFeed& f) { f.data(normal, -1, 0x0a000002); }},
      {FindingKind::Broadcast, [&](AnalysisFeed& f) { f.data(normal, -1, 0xffffffff); }},
      {FindingKind::Malformed, [&](AnalysisFeed& f) { f.raw(Bytes(30, 0)); }},
      {FindingKind::NameNotTerminated,
       [&](AnalysisFeed& f) {
         e131::DataPacketFields fields;
         fields.cid = cid_of(2);
         auto d = e131::build_data_packet(fields, Bytes(512, 0));
         std::fill(d.begin() + 44, d.begin() + 108, 'x');
         f.raw(d, group_of(1));
       }},
      {FindingKind::ZeroCid,
       [&](AnalysisFeed& f) { f.data(with([](DataPlan& s) { s.cid = {}; })); }},
      {FindingKind::InvalidCid,
       [&](AnalysisFeed& f) { f.data(with([](DataPlan& s) { s.cid[6] = 0x70; })); }},
      {FindingKind::CidOnSeveralAddresses,
       [&](AnalysisFeed& f) {
         f.sender = 0x0a000009;
         f.data(with([](DataPlan& s) { s.universe = 2; }));
         f.sender = 0x0a000001;
       }},
      {FindingKind::NameOnSeveralCids,
       [&](AnalysisFeed& f) { f.data(with([](DataPlan& s) { s.cid = cid_of(2); })); }, 4.0},
      {FindingKind::PapWithoutLevels,
       [&](AnalysisFeed& f) {
         f.data(with([](DataPlan& s) {
           s.cid = cid_of(3);
           s.start_code = 0xdd;
         }));
       }},
      {FindingKind::SyncWrongGroup,
       [&](AnalysisFeed& f) { f.raw(testing::sync_packet(cid_of(9), 7000, 0), group_of(1)); }},
      {FindingKind::SequenceErrors, [&](AnalysisFeed& f) { f.data(normal, 77); }},
      {FindingKind::SlowKeepalive,
       [&](AnalysisFeed& f) {
         static int ticks = 0;
         if (++ticks % 13 == 0) {
           f.data(with([](DataPlan& s) { s.universe = 3; }));
         }
       }},
      {FindingKind::SourcesExceeded,
       [&](AnalysisFeed& f) {
         for (std::uint8_t n = 2; n <= 5; ++n) {
           f.data(with([n](DataPlan& s) {
             s.cid = cid_of(n);
             s.name = "Backup " + std::to_string(n);
           }));
         }
       },
       4.0},
      {FindingKind::TopPriorityConflict,
       [&](AnalysisFeed& f) {
         f.data(with([](DataPlan& s) {
           s.cid = cid_of(2);
           s.name = "Other";
           s.slots = Bytes(512, 1);
         }));
       },
       4.0},
      {FindingKind::SeveralInterfaces,
       [&](AnalysisFeed& f) {
         f.interface_index = 2;
         f.data(normal);
         f.interface_index = 1;
       }},
  };
  for (const FindingCase& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.kind)));
    AnalysisFeed f;
    f.run(3.0, [&] {
      f.data(normal);
      c.cause(f);
    });
    EXPECT_TRUE(f.finding_active(c.kind));
    f.run(c.after_cause, [&] { f.data(normal); });
    EXPECT_FALSE(f.finding_active(c.kind));
    const auto events = f.analysis->events_since(0, 100000).events;
    const auto raised = std::count_if(events.begin(), events.end(), [&](const Event& e) {
      return e.kind == EventKind::FindingRaised && e.finding == c.kind;
    });
    const auto cleared = std::count_if(events.begin(), events.end(), [&](const Event& e) {
      return e.kind == EventKind::FindingCleared && e.finding == c.kind;
    });
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(cleared, 1);
  }
}

TEST(StreamAnalysis, KernelDropsFromOutsideRaiseAFinding) {
  AnalysisFeed f;
  f.analysis->set_kernel_drops(0);
  EXPECT_FALSE(f.finding_active(FindingKind::KernelDrops));
  f.analysis->set_kernel_drops(40);
  f.analysis->set_kernel_drops(45);
  const auto snap = f.snapshot();
  ASSERT_EQ(snap.findings.size(), 1u);
  EXPECT_EQ(snap.findings[0].kind, FindingKind::KernelDrops);
  EXPECT_EQ(snap.findings[0].count, 45u);
  EXPECT_EQ(snap.counters.kernel_drops, 45u);
  f.run(11.0);
  EXPECT_FALSE(f.finding_active(FindingKind::KernelDrops));
}

// ---------------------------------------------------------------------------------------------
// Identity events and the multicast path

TEST(StreamAnalysis, IdentityChangesAreEventsAndKeptAsHistory) {
  AnalysisFeed f;
  DataPlan a;
  f.data(a);
  a.name = "Desk B";
  a.priority = 120;
  f.sender = 0x0a000002;
  f.data(a);
  const StreamSnapshot* s = f.stream(a.cid, 1);
  ASSERT_EQ(s->names.size(), 2u);
  EXPECT_EQ(s->names[0].name, "Desk B");
  EXPECT_EQ(s->names[1].name, "Desk");
  EXPECT_EQ(s->senders[0].address, IpAddress::v4(0x0a000002u));
  EXPECT_EQ(s->senders[1].address, IpAddress::v4(0x0a000001u));
  const auto kinds = f.event_kinds();
  for (const EventKind k :
       {EventKind::NameChanged, EventKind::AddressChanged, EventKind::PriorityChanged}) {
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), k), 1) << to_string(k);
  }
}

TEST(StreamAnalysis, MulticastPathFromJoinToFirstPacket) {
  AnalysisFeed f;
  f.analysis->note_joined(600, f.now);
  f.now += 0.4;
  DataPlan a;
  a.universe = 600;
  f.data(a);
  f.data(a, -1, 0x0a000005);
  const auto snap = f.snapshot();
  const UniverseSnapshot& u = snap.universes.at(0);
  EXPECT_TRUE(u.path.joined);
  ASSERT_TRUE(u.path.join_to_first_packet.has_value());
  EXPECT_NEAR(*u.path.join_to_first_packet, 0.4, 1e-9);
  EXPECT_EQ(u.path.addressing.of(Addressing::RightGroup), 1u);
  EXPECT_EQ(u.path.addressing.of(Addressing::Unicast), 1u);

  // A packet stamped a moment before the join was noted came at the join, not before it.
  f.analysis->note_joined(601, f.now);
  f.now -= 0.031;
  a.universe = 601;
  f.data(a);
  const auto later = f.snapshot();
  ASSERT_TRUE(later.universes.at(1).path.join_to_first_packet.has_value());
  EXPECT_EQ(*later.universes.at(1).path.join_to_first_packet, 0.0);
  const auto events = f.analysis->events_since(0, 1000).events;
  const auto first = std::find_if(events.rbegin(), events.rend(),
                                  [](const Event& e) { return e.kind == EventKind::FirstPacket; });
  ASSERT_NE(first, events.rend());
  EXPECT_EQ(first->universe, 601);
  EXPECT_EQ(first->detail, "first packet 0.000 s after the join");
}

// ---------------------------------------------------------------------------------------------
// Caps and the timeline

TEST(StreamAnalysis, StreamCapDropsTheOldestLostStreamsFirst) {
  AnalysisConfig config;
  config.max_streams = 3;
  AnalysisFeed f(config);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    DataPlan s;
    s.cid = cid_of(n);
    f.data(s);
    f.now += 0.01;
  }
  DataPlan fourth;
  fourth.cid = cid_of(4);
  f.data(fourth);  // all three live: refused
  EXPECT_EQ(f.snapshot().streams.size(), 3u);
  EXPECT_EQ(f.snapshot().counters.streams_dropped, 1u);
  EXPECT_TRUE(f.finding_active(FindingKind::CapacityReached));

  DataPlan keep;
  keep.cid = cid_of(3);
  f.run(3.0, [&] { f.data(keep); });  // 1 and 2 are lost now, 1 longest
  f.data(fourth);
  auto snap = f.snapshot();
  ASSERT_EQ(snap.streams.size(), 3u);
  EXPECT_EQ(snap.counters.streams_dropped, 2u);
  EXPECT_EQ(snap.streams[0].cid, cid_of(2));
  EXPECT_EQ(snap.streams[2].cid, cid_of(4));
}

// A flood of one-packet streams cannot keep out a source that keeps sending: past a second, a
// stream with one packet gives way to a new one, and one with more never does.
TEST(StreamAnalysis, StreamCapLetsOnePacketStreamsGiveWay) {
  AnalysisConfig config;
  config.max_streams = 3;
  AnalysisFeed f(config);
  DataPlan a;
  a.cid = cid_of(1);
  f.data(a);
  f.now += 0.02;
  f.data(a);  // a keeps sending
  for (std::uint8_t n = 2; n <= 3; ++n) {
    DataPlan once;
    once.cid = cid_of(n);
    once.universe = 500 + n;
    f.data(once);
    f.now += 0.01;
  }
  DataPlan newcomer;
  newcomer.cid = cid_of(4);
  f.data(newcomer);  // nothing is a second old: refused
  EXPECT_EQ(f.snapshot().streams.size(), 3u);
  f.now += 1.0;
  f.data(newcomer);
  DataPlan another;
  another.cid = cid_of(5);
  f.data(another);
  DataPlan third;
  third.cid = cid_of(6);
  f.data(third);  // a and the two newcomers are left: refused
  const auto snap = f.snapshot();
  std::vector<Cid> cids;
  for (const auto& st : snap.streams) {
    cids.push_back(st.cid);
  }
  std::sort(cids.begin(), cids.end());
  EXPECT_EQ(cids, (std::vector<Cid>{cid_of(1), cid_of(4), cid_of(5)}));
  EXPECT_EQ(snap.counters.streams_dropped, 4u);  // two refused, two gave way
}

// The operator's purge: lost and terminated streams go, counted by their universe, live ones and
// the universe's other figures stay, and a stream that comes back later starts afresh.
TEST(StreamAnalysis, ForgetEndedDropsLostAndTerminatedStreamsOnly) {
  AnalysisFeed f;
  DataPlan lost;
  lost.cid = cid_of(1);
  DataPlan ended;
  ended.cid = cid_of(2);
  ended.options = e131::OPTION_STREAM_TERMINATED;
  DataPlan live;
  live.cid = cid_of(3);
  f.data(lost);
  f.data(lost, 77);  // a jump in sequence: a finding about `lost`
  f.data(ended);
  f.run(3.0, [&] { f.data(live); });  // `lost` has been silent for 3 s
  ASSERT_EQ(f.snapshot().streams.size(), 3u);
  const EventBatch history = f.analysis->events_since(0, 100000);
  ASSERT_FALSE(history.events.empty());
  const auto about = [](const AnalysisSnapshot& snapshot, const Cid& cid) {
    return std::count_if(snapshot.findings.begin(), snapshot.findings.end(),
                         [&](const Finding& finding) { return finding.cid == cid; });
  };
  ASSERT_GT(about(f.snapshot(), cid_of(1)), 0);  // the lost stream's

  EXPECT_EQ(f.analysis->forget_ended(f.now), 2u);
  auto snap = f.snapshot();
  ASSERT_EQ(snap.streams.size(), 1u);
  EXPECT_EQ(snap.streams[0].cid, cid_of(3));
  EXPECT_EQ(about(snap, cid_of(1)), 0);
  EXPECT_EQ(about(snap, cid_of(2)), 0);
  // The universe still tells how many went and how they had stopped.
  ASSERT_EQ(snap.universes.size(), 1u);
  EXPECT_EQ(snap.universes[0].purged_lost, 1);
  EXPECT_EQ(snap.universes[0].purged_ended, 1);
  EXPECT_EQ(f.analysis->forget_ended(f.now), 0u);
  // The history of what was forgotten stays, whole and in order.
  const EventBatch kept = f.analysis->events_since(0, 100000);
  ASSERT_EQ(kept.events.size(), history.events.size());
  for (std::size_t i = 0; i < kept.events.size(); ++i) {
    EXPECT_EQ(kept.events[i].id, history.events[i].id);
    EXPECT_EQ(kept.events[i].kind, history.events[i].kind);
    EXPECT_EQ(kept.events[i].detail, history.events[i].detail);
  }

  f.data(lost);
  snap = f.snapshot();
  ASSERT_EQ(snap.streams.size(), 2u);
  EXPECT_EQ(f.stream(cid_of(1), 1)->state, StreamState::Live);
  // New events follow on from the kept ones.
  const EventBatch next = f.analysis->events_since(history.last_id, 100000);
  ASSERT_FALSE(next.events.empty());
  EXPECT_EQ(next.events.front().id, history.last_id + 1);
}

// A cleared finding about a universe goes when the purge leaves the universe without a stream,
// and stays while one of its streams is still there.
TEST(StreamAnalysis, ForgetEndedDropsClearedFindingsOfEmptiedUniverses) {
  AnalysisFeed f;
  const auto plan = [](int universe, std::uint8_t n) {
    DataPlan p;
    p.universe = universe;
    p.cid = cid_of(static_cast<std::uint8_t>(universe * 10 + n));
    return p;
  };
  f.run(2.0, [&] {
    for (int universe : {1, 2}) {
      for (std::uint8_t n = 1; n <= 5; ++n) {
        f.data(plan(universe, n));
      }
    }
  });
  // Universe 1 falls silent; universe 2 keeps one stream.
  f.run(4.0, [&] { f.data(plan(2, 1)); });
  const auto exceeded = [&](int universe) {
    const AnalysisSnapshot snap = f.snapshot();
    return std::count_if(snap.findings.begin(), snap.findings.end(), [&](const Finding& x) {
      return x.kind == FindingKind::SourcesExceeded && x.universe == universe && !x.active;
    });
  };
  ASSERT_EQ(exceeded(1), 1);
  ASSERT_EQ(exceeded(2), 1);

  EXPECT_EQ(f.analysis->forget_ended(f.now), 9u);
  EXPECT_EQ(exceeded(1), 0);
  EXPECT_EQ(exceeded(2), 1);
}

TEST(StreamAnalysis, TimelineKeepsTheNewestEventsAndReportsWhatWasMissed) {
  AnalysisConfig config;
  config.max_events = 300;
  AnalysisFeed f(config);
  std::vector<std::uint64_t> hooked;
  f.analysis->set_event_hook([&](const Event& e) { hooked.push_back(e.id); });
  for (int n = 1; n <= 1000; ++n) {
    f.analysis->note_joined(n, f.now);
  }
  EXPECT_EQ(f.analysis->last_event_id(), 1000u);
  EXPECT_EQ(hooked.size(), 1000u);
  auto batch = f.analysis->events_since(0, 100000);
  ASSERT_EQ(batch.events.size(), 300u);
  EXPECT_EQ(batch.missed, 700u);
  EXPECT_EQ(batch.events.front().id, 701u);
  EXPECT_EQ(batch.last_id, 1000u);
  EXPECT_EQ(batch.events.back().universe, 1000);
  batch = f.analysis->events_since(900, 50);
  ASSERT_EQ(batch.events.size(), 50u);
  EXPECT_EQ(batch.missed, 0u);
  EXPECT_EQ(batch.last_id, 950u);
  EXPECT_TRUE(f.analysis->events_since(1000).events.empty());
  EXPECT_EQ(f.analysis->counters().events_dropped, 700u);
}

// 2,048 sources refreshing once a second, with jitter, are no slow keep-alive. Under a limit of
// 1 s the same show fills the findings table with warnings and infos; a priority of 250 for
// 200 ms between two checks, a sequence gap and a top-priority conflict still get in.
TEST(StreamAnalysis, ManySourcesOnceASecondNeitherWarnNorCrowdOutErrors) {
  constexpr int SOURCES = 2048;
  std::vector<DataPlan> plans(SOURCES);
  for (int k = 0; k < SOURCES; ++k) {
    plans[k].cid = cid_of(static_cast<std::uint8_t>(k & 0xff));
    plans[k].cid[1] = static_cast<std::uint8_t>(k >> 8);
    plans[k].universe = k + 1;
    plans[k].name = "Node " + std::to_string(k);
  }
  // Every source once in second `j`, spread over half a second; odd seconds 0.2 s late, so the
  // intervals are 1.2 s and 0.8 s. Every 16th source broadcasts (an info finding).
  auto second = [&](AnalysisFeed& f, double start, int j, auto extra) {
    for (int k = 0; k < SOURCES; ++k) {
      f.now = start + j + (j % 2 ? 0.2 : 0.0) + 0.5 * k / SOURCES;
      f.data(plans[k], -1, k % 16 == 0 ? 0xffffffffu : 0u);
    }
    extra();
  };
  auto raised = [](AnalysisFeed& f, FindingKind kind) {
    const auto events = f.analysis->events_since(0, 1000000).events;
    return std::any_of(events.begin(), events.end(), [kind](const Event& e) {
      return e.kind == EventKind::FindingRaised && e.finding == kind;
    });
  };
  {
    AnalysisFeed f;
    const double start = f.now;
    for (int j = 0; j < 12; ++j) {
      second(f, start, j, [] {});
    }
    const auto snap = f.snapshot();
    EXPECT_FALSE(raised(f, FindingKind::SlowKeepalive));
    EXPECT_EQ(f.stream(plans[5].cid, 6)->timing.slow_intervals, 0u);
    EXPECT_EQ(snap.counters.findings_dropped, 0u);
  }

  AnalysisConfig config;
  config.keepalive_limit = 1.0;
  config.max_events = 100000;  // every event of the run is looked at
  AnalysisFeed f(config);
  const double start = f.now;
  for (int j = 0; j < 6; ++j) {
    second(f, start, j, [] {});
  }
  ASSERT_GT(f.snapshot().counters.findings_dropped, 0u);  // the table is full
  ASSERT_FALSE(raised(f, FindingKind::PriorityOutOfRange));

  // Second 6 is left out. A check runs at the tick; the next is due 0.25 s later, after the
  // priority is back to 100.
  const double quiet = start + 6.0;
  f.analysis->on_tick(quiet + 0.05);
  DataPlan loud = plans[0];
  loud.priority = 250;
  for (const double at : {0.06, 0.15, 0.24}) {
    f.now = quiet + at;
    f.data(at < 0.2 ? loud : plans[0]);
  }
  f.data(plans[1], 0);
  f.data(plans[1], 5);  // a gap of four
  // Another source on universe 1 at the same priority with other levels.
  DataPlan rival = plans[0];
  rival.cid[1] = 0x7f;
  rival.slots = Bytes(512, 255);
  for (int j = 7; j < 10; ++j) {
    second(f, start, j, [&] { f.data(rival); });
  }
  EXPECT_TRUE(raised(f, FindingKind::PriorityOutOfRange));
  EXPECT_TRUE(raised(f, FindingKind::SequenceErrors));
  EXPECT_TRUE(f.finding_active(FindingKind::TopPriorityConflict));
  const auto snap = f.snapshot();
  const auto& dropped = snap.counters.findings_dropped_by_severity;
  EXPECT_EQ(dropped[static_cast<std::size_t>(Severity::Error)], 0u);
  EXPECT_GT(dropped[static_cast<std::size_t>(Severity::Info)], 0u);
  EXPECT_LE(snap.findings.size(), config.max_findings + 8);
  // Each info gives way once, to a warning; what then finds no room is counted, not pushed in
  // and out at every check.
  const auto batch = f.analysis->events_since(0, 1000000);
  EXPECT_EQ(batch.missed, 0u);
  EXPECT_LE(std::count_if(batch.events.begin(), batch.events.end(),
                          [](const Event& e) { return e.detail.rfind("let go", 0) == 0; }),
            SOURCES / 16 + 10);
}

// Findings of one severity: the ones seen longest ago make room for the newest.
TEST(StreamAnalysis, FindingCapKeepsTheNewestAndCountsTheDrop) {
  AnalysisConfig config;
  config.max_findings = 5;
  AnalysisFeed f(config);
  for (std::uint32_t n = 1; n <= 8; ++n) {
    f.sender = 0x0a000000 + n;
    f.raw(Bytes(10, 0));  // malformed, one finding per sender
  }
  const auto snap = f.snapshot();
  EXPECT_EQ(snap.counters.findings_dropped, 3u);
  EXPECT_EQ(snap.counters.findings_dropped_by_severity[static_cast<std::size_t>(Severity::Error)],
            3u);
  std::vector<std::uint32_t> senders;
  for (const Finding& x : snap.findings) {
    if (x.kind == FindingKind::Malformed) {
      senders.push_back(x.sender.v4_host_order() - 0x0a000000);
    }
  }
  std::sort(senders.begin(), senders.end());
  EXPECT_EQ(senders, (std::vector<std::uint32_t>{4, 5, 6, 7, 8}));
  EXPECT_TRUE(f.finding_active(FindingKind::CapacityReached));
}

TEST(StreamAnalysis, SnapshotIsPublishedByTheProcessingThreadWhileWanted) {
  AnalysisFeed f;
  DataPlan a;
  f.data(a);
  const auto first = f.analysis->snapshot();  // nothing published yet: built by the caller
  EXPECT_EQ(first->streams.size(), 1u);
  f.now += 0.15;
  a.cid = cid_of(2);
  f.data(a);  // wanted and due: published by the feeding side
  const auto second = f.analysis->snapshot();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->streams.size(), 2u);
  EXPECT_EQ(f.analysis->snapshot().get(), second.get());  // fresh enough: handed out again
}

// A processing thread working through a backlog publishes snapshots whose time lags the clock;
// callers take those rather than build their own under the lock, until it has nothing to do.
TEST(StreamAnalysis, ABacklogStillHandsOutThePublishedSnapshot) {
  AnalysisFeed f;  // f.now is the datagrams' receive time; `clock` is the analysis' clock
  double clock = 1000.0;
  f.analysis = std::make_unique<analysis::StreamAnalysis>(analysis::AnalysisConfig{},
                                                          [&clock] { return clock; });
  DataPlan a;
  f.data(a);
  f.analysis->snapshot();
  clock = 1002.0;
  f.now = 1000.5;  // received 1.5 s ago
  a.cid = cid_of(2);
  f.data(a);
  clock = 1002.5;
  const auto lagging = f.analysis->snapshot();
  EXPECT_DOUBLE_EQ(lagging->time, 1000.5);
  EXPECT_EQ(lagging->streams.size(), 2u);
  clock = 1003.5;  // nothing handled since: built here
  EXPECT_DOUBLE_EQ(f.analysis->snapshot()->time, 1003.5);
}

}  // namespace
}  // namespace tessara

namespace tessara {
namespace {

// Readers on another thread while the feeding side runs: every query stays consistent (and the
// sanitizer build checks that nothing races).
TEST(StreamAnalysisThreads, ReadersRunBesideTheFeedingThread) {
  analysis::AnalysisConfig config;
  config.max_events = 500;
  std::atomic<double> clock{1000.0};
  analysis::StreamAnalysis a(config, [&] { return clock.load(); });
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    testing::DataPlan plan;
    for (int n = 0; n < 20000; ++n) {
      const double now = 1000.0 + n * 0.001;
      clock.store(now);
      plan.cid = testing::cid_of(static_cast<std::uint8_t>(n % 7));
      plan.universe = n % 5 + 1;
      plan.priority = 100 + n % 3;  // priority changes: a steady stream of events
      e131::DataPacketFields fields;
      fields.universe = plan.universe;
      fields.priority = plan.priority;
      fields.cid = plan.cid;
      fields.sequence = n;
      DatagramInfo info;
      info.receive_time = now;
      a.on_parsed(e131::parse(e131::build_data_packet(fields, plan.slots)), info);
      if (n % 50 == 0) {
        a.on_tick(now);
      }
    }
    done = true;
  });
  std::uint64_t last = 0;
  std::uint64_t seen = 0;
  while (!done) {
    const auto snap = a.snapshot();
    EXPECT_LE(snap->streams.size(), 35u);
    const auto batch = a.events_since(last, 200);
    for (const auto& e : batch.events) {
      EXPECT_GT(e.id, last);
      last = e.id;
      ++seen;
    }
    (void)a.merge(1);
  }
  feeder.join();
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(a.snapshot_now().streams.size(), 35u);
}

}  // namespace
}  // namespace tessara
