#include <gtest/gtest.h>

#include <vector>

#include "monitor/analysis_engine.h"
#include "monitor/analysis_sync.h"

namespace tessara {
namespace {

using namespace analysis;

Cid cid(std::uint8_t n) {
  Cid out{};
  out[0] = n;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Addressing

TEST(Addressing, DestinationsJudgedAgainstTheUniverseGroup) {
  struct Case {
    std::uint32_t destination;
    int universe;
    Addressing expected;
  };
  const Case cases[] = {
      {0, 1, Addressing::Unknown},
      {0xefff0001u, 1, Addressing::RightGroup},      // 239.255.0.1
      {0xefff0102u, 258, Addressing::RightGroup},    // 239.255.1.2
      {0xefff0002u, 1, Addressing::WrongGroup},      // another universe's group
      {0xe0000001u, 1, Addressing::WrongGroup},      // 224.0.0.1
      {0xffffffffu, 1, Addressing::Broadcast},       // limited broadcast
      {0xc0a801ffu, 1, Addressing::Broadcast},       // 192.168.1.255
      {0xc0a80107u, 1, Addressing::Unicast},         // 192.168.1.7
      {0x7f000001u, 63999, Addressing::Unicast},     // 127.0.0.1
      {0xefffffffu, 65535, Addressing::RightGroup},  // the highest group is multicast, not .255
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_destination(IpAddress::v4(c.destination), c.universe), c.expected)
        << ipv4_text(c.destination) << " for universe " << c.universe;
  }
  // IPv6: the universe's group is ff18::83:0:hi:lo, and there is no broadcast.
  struct V6Case {
    const char* destination;
    int universe;
    Addressing expected;
  };
  for (const V6Case& c :
       {V6Case{"ff18::83:0:1:2", 258, Addressing::RightGroup},
        V6Case{"ff18::83:0:1:2", 1, Addressing::WrongGroup},
        V6Case{"ff02::1", 1, Addressing::WrongGroup},
        V6Case{"2001:db8::ff", 1, Addressing::Unicast}, V6Case{"::", 1, Addressing::Unknown}}) {
    EXPECT_EQ(classify_destination(*IpAddress::parse(c.destination), c.universe), c.expected)
        << c.destination << " for universe " << c.universe;
  }
}

TEST(Addressing, SyncPacketsOnlyFaultedForAnotherGroup) {
  struct Case {
    std::uint32_t destination;
    int sync_address;
    bool misaddressed;
  };
  for (const Case c : {Case{0, 7, false}, Case{0xefff0007u, 7, false}, Case{0xefff0008u, 7, true},
                       Case{0xc0a80107u, 7, false}, Case{0xffffffffu, 7, false}}) {
    EXPECT_EQ(sync_misaddressed(IpAddress::v4(c.destination), c.sync_address), c.misaddressed)
        << ipv4_text(c.destination) << " for sync address " << c.sync_address;
  }
  EXPECT_FALSE(sync_misaddressed(*IpAddress::parse("ff18::83:0:0:7"), 7));
  EXPECT_TRUE(sync_misaddressed(*IpAddress::parse("ff18::83:0:0:8"), 7));
}

// ---------------------------------------------------------------------------------------------
// Sync

// Each sender's sequence is its own; gaps, duplicates and late packets are errors, a restart is
// not. Duplicates and late packets leave the sender's last number where it was.
TEST(Sync, SequenceErrorsPerSender) {
  struct Step {
    std::uint8_t sender;
    std::uint8_t sequence;
    std::uint64_t errors;  // in all, after the step
  };
  const Step steps[] = {
      {1, 10, 0},                            // first of sender 1
      {2, 200, 0},                           // first of sender 2: no comparison with sender 1
      {1, 11, 0},  {2, 201, 0}, {1, 13, 1},  // gap
      {1, 13, 2},                            // duplicate
      {1, 12, 3},                            // late
      {1, 14, 3},   // in order after 13: the late one did not move the last number
      {1, 100, 4},  // gap of 85
      {1, 60, 4},   // back by 40: a restart
      {1, 61, 4},  {2, 202, 4},
  };
  SyncState st;
  double now = 1.0;
  for (const Step& s : steps) {
    note_sync(st, cid(s.sender), s.sequence, now, 10.0);
    EXPECT_EQ(st.sequence_errors, s.errors)
        << "sender " << int(s.sender) << ", sequence " << int(s.sequence);
    now += 0.1;
  }
  EXPECT_EQ(st.packets, std::size(steps));
  EXPECT_NEAR(st.last_packet, 1.0 + 11 * 0.1, 1e-9);
  ASSERT_EQ(st.senders.size(), 2u);
  EXPECT_EQ(st.senders[0].second, 61);
  EXPECT_EQ(st.senders[1].second, 202);
}

TEST(Sync, SendersAreBoundedAndArrivalsWindowed) {
  SyncState st;
  for (int i = 0; i < 20; ++i) {
    note_sync(st, cid(static_cast<std::uint8_t>(i)), 0, 100.0 + i, 5.0);
  }
  EXPECT_EQ(st.senders.size(), MAX_SYNC_SENDERS);
  EXPECT_EQ(st.packets, 20u);
  // A sender beyond the bound is not followed: its gaps are not errors.
  note_sync(st, cid(19), 50, 120.0, 5.0);
  EXPECT_EQ(st.sequence_errors, 0u);
  EXPECT_EQ(st.arrivals.front(), 115.0);
  EXPECT_EQ(st.arrivals.size(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Discovery

e131::DiscoveryPacket page(int number, int last, std::vector<std::uint16_t> universes) {
  e131::DiscoveryPacket p;
  p.cid = cid(9);
  p.source_name = "desk";
  p.page = static_cast<std::uint8_t>(number);
  p.last_page = static_cast<std::uint8_t>(last);
  p.universes = std::move(universes);
  return p;
}

TEST(Discovery, PagesMakeACycleAndCyclesAnInterval) {
  DiscoveryState d;
  EXPECT_TRUE(note_discovery_page(d, page(0, 1, {1, 2, 3}), 10.0));
  EXPECT_FALSE(d.complete);
  EXPECT_TRUE(note_discovery_page(d, page(1, 1, {7, 9}), 10.1));
  ASSERT_TRUE(d.complete);
  EXPECT_EQ(d.announced, (std::vector<int>{1, 2, 3, 7, 9}));
  EXPECT_DOUBLE_EQ(d.first_complete, 10.1);
  EXPECT_DOUBLE_EQ(d.interval, 0.0);
  EXPECT_TRUE(d.pages.empty());
  EXPECT_EQ(d.name, "desk");

  // The next cycle, now on one page: replaces the announcement and gives the interval.
  EXPECT_TRUE(note_discovery_page(d, page(0, 0, {4}), 20.1));
  EXPECT_EQ(d.announced, (std::vector<int>{4}));
  EXPECT_NEAR(d.interval, 10.0, 1e-9);
  EXPECT_DOUBLE_EQ(d.first_complete, 10.1);
  EXPECT_DOUBLE_EQ(d.last_complete, 20.1);
  EXPECT_EQ(d.packets, 3u);
}

TEST(Discovery, CycleStartsAfreshOnPageZeroOrAnotherPageCount) {
  DiscoveryState d;
  note_discovery_page(d, page(0, 2, {1}), 1.0);
  note_discovery_page(d, page(1, 2, {2}), 1.1);
  note_discovery_page(d, page(0, 2, {3}), 2.0);  // page 0 again: what came before is let go
  note_discovery_page(d, page(2, 2, {5}), 2.1);
  EXPECT_FALSE(d.complete);
  note_discovery_page(d, page(1, 1, {8}), 2.2);  // another page count: gathered afresh
  EXPECT_FALSE(d.complete);
  note_discovery_page(d, page(0, 1, {6}), 2.3);  // page 0 again
  EXPECT_FALSE(d.complete);
  note_discovery_page(d, page(1, 1, {8}), 2.4);
  ASSERT_TRUE(d.complete);
  EXPECT_EQ(d.announced, (std::vector<int>{6, 8}));
}

TEST(Discovery, UniversesOutOfOrderWithinAPageOrAcrossPages) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> first;   // page 0 of 2
    std::vector<std::uint16_t> second;  // page 1 of 2
    bool first_sorted;
    bool second_sorted;
  };
  const Case cases[] = {
      {"in order", {1, 2}, {3, 4}, true, true},
      {"descending within a page", {2, 1}, {3}, false, true},
      {"a repeat within a page", {1, 1}, {3}, false, true},
      {"the second page starts below the first's end", {1, 5}, {4, 6}, true, false},
      {"the second page repeats the first's end", {1, 5}, {5, 6}, true, false},
      {"an empty page is in order", {1, 5}, {}, true, true},
  };
  for (const Case& c : cases) {
    DiscoveryState d;
    EXPECT_EQ(note_discovery_page(d, page(0, 1, c.first), 1.0), c.first_sorted) << c.what;
    EXPECT_EQ(note_discovery_page(d, page(1, 1, c.second), 1.1), c.second_sorted) << c.what;
    EXPECT_TRUE(d.complete) << c.what;
  }
}

// The announcement against the traffic: announced universes silent for the silence limit (once
// the first cycle is that old), and live universes it leaves out.
TEST(Discovery, ComparedWithTheTraffic) {
  DiscoveryState d;
  note_discovery_page(d, page(0, 0, {1, 2, 3}), 100.0);
  const std::vector<SentUniverse> sent = {
      {1, 105.0, true},   // sending
      {2, 95.0, false},   // silent since before the announcement
      {7, 105.0, true},   // not announced
      {5, 105.0, false},  // not announced, but not live either
      {4, 105.0, true},   // not announced
  };

  compare_with_traffic(d, sent, 105.0, 10.0);  // the first cycle is younger than the limit
  EXPECT_TRUE(d.announced_not_sent.empty());
  EXPECT_EQ(d.sent_not_announced, (std::vector<int>{4, 7}));

  compare_with_traffic(d, sent, 110.0, 10.0);
  EXPECT_EQ(d.announced_not_sent, (std::vector<int>{2, 3}));  // 3: never sent at all
  EXPECT_EQ(d.sent_not_announced, (std::vector<int>{4, 7}));  // lists made afresh, not added to

  compare_with_traffic(d, sent, 115.0, 10.0);  // universe 1 silent for 10 s now
  EXPECT_EQ(d.announced_not_sent, (std::vector<int>{1, 2, 3}));

  DiscoveryState partial;
  note_discovery_page(partial, page(0, 1, {1}), 100.0);
  compare_with_traffic(partial, sent, 200.0, 10.0);
  EXPECT_TRUE(partial.announced_not_sent.empty());
  EXPECT_TRUE(partial.sent_not_announced.empty());
}

}  // namespace
}  // namespace tessara
