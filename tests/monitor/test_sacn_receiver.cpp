#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "base/logger.h"
#include "e131/e131_packet.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"

namespace tessara {
namespace {

E131Packet make_packet(int sequence, int priority = 100, std::string name = "Desk",
                       std::vector<std::uint8_t> dmx = {0}) {
  E131Packet p;
  p.universe = 1;
  p.priority = priority;
  p.sequence = sequence;
  p.source_name = std::move(name);
  for (std::size_t i = 0; i < p.cid.size(); ++i) {
    p.cid[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  p.dmx = std::move(dmx);
  return p;
}

// A source table on a hand-driven clock, with the application log captured line by line.
class SourceTable : public testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    logger::get().sinks().push_back(sink_);
    QObject::connect(&rx_, &SACNReceiver::universe_updated,
                     [this](int universe) { signals_.push_back(universe); });
  }
  void TearDown() override { std::erase(logger::get().sinks(), sink_); }

  // The sender of the next packets; each sender has a CID of its own unless a test sets one.
  void from(const std::string& ip) {
    sender_ = IpAddress::parse(ip).value();
    sender_port_ = 5568;
    ip_ = ip;
  }
  void no_sender() {
    sender_ = IpAddress{};
    sender_port_ = 0;
    ip_.clear();
  }
  // Per-address priority (0xDD) of the source `name` from the current sender.
  void send_pap(int universe, const std::string& name, const std::vector<std::uint8_t>& pap) {
    E131Packet p = make_packet(pap_sequence_++, 100, name);
    with_cid(p);
    DatagramInfo info;
    info.receive_time = now_;
    info.source_ip = sender_;
    info.source_port = sender_port_;
    e131::DataPacket d;
    d.cid = p.cid;
    d.source_name = name;
    d.priority = 100;
    d.sequence = static_cast<std::uint8_t>(p.sequence);
    d.universe = static_cast<std::uint16_t>(universe);
    d.start_code = 0xdd;
    d.slots = pap;
    rx_.analysis()->on_parsed(e131::ParseResult(d), info);
  }
  void with_cid(E131Packet& p) {
    if (p.cid == make_packet(0).cid) {
      // One CID per sender and name, as real sources have; the first keeps the default.
      const auto [at, fresh] =
          cids_.try_emplace(ip_ + '\n' + p.source_name, static_cast<int>(cids_.size()));
      p.cid[14] = static_cast<std::uint8_t>(0xae ^ (at->second >> 8));
      p.cid[15] = static_cast<std::uint8_t>(0xaf ^ at->second);
    }
  }
  // As the live path has it: the stream store first, then the table with the store's verdict.
  void send(int universe, E131Packet p) {
    with_cid(p);
    p.universe = universe;
    p.info.receive_time = now_;
    p.info.source_ip = sender_;
    p.info.source_port = sender_port_;
    rx_.ingest(std::move(p));
  }

  std::vector<std::string> take_log() {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(log_.str());
    while (std::getline(in, line)) {
      lines.push_back(line);
    }
    log_.str("");
    return lines;
  }
  std::vector<int> take_signals() { return std::exchange(signals_, {}); }
  // The timeout check, with the stream store brought to the same time as the live path's
  // ticks would have.
  void check() {
    rx_.analysis()->on_tick(now_);
    rx_._check_timeouts();
  }

  const UniverseData& only(const std::vector<UniverseData>& records) {
    EXPECT_EQ(records.size(), 1u);
    return records.front();
  }

  double now_ = 1000.0;
  IpAddress sender_ = IpAddress::v4(0x0a000001u);
  std::uint16_t sender_port_ = 5568;
  std::string ip_ = "10.0.0.1";
  std::map<std::string, int> cids_;
  int pap_sequence_ = 100;
  SACNReceiver rx_{"0.0.0.0", "", 3.0, nullptr, [this] { return now_; }};
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<int> signals_;
};

TEST_F(SourceTable, LevelsArePaddedOrCutToExactly512) {
  struct Case {
    std::size_t count;
    int active;
  };
  int universe = 1;
  for (const Case c : {Case{0, 0}, Case{24, 24}, Case{512, 512}, Case{600, 512}}) {
    send(universe, make_packet(0, 100, "Desk", std::vector<std::uint8_t>(c.count, 7)));
    const UniverseData r = *rx_.get_universe(universe);
    EXPECT_EQ(r.active_channels(), c.active) << c.count << " levels";
    EXPECT_EQ(r.dmx_values[0], c.count > 0 ? 7 : 0);
    ++universe;
  }
}

TEST_F(SourceTable, FirstPacketCreatesARecordAndLogsIt) {
  from("192.168.1.20");
  send(7, make_packet(1, 120, "it's", {1, 2, 3}));
  const UniverseData r = only(rx_.get_sources_for_universe(7));
  EXPECT_EQ(r.key(), (SourceKey{7, "192.168.1.20", "it's"}));
  EXPECT_EQ(r.priority, 120);
  EXPECT_EQ(r.pps, 1.0);
  EXPECT_EQ(r.last_seen, 1000.0);
  EXPECT_TRUE(r.is_active);
  EXPECT_FALSE(r.is_conflict);
  EXPECT_FALSE(r.is_timeout);
  EXPECT_EQ(r.cid_str(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(take_log(),
            std::vector<std::string>{"[NEW_SRC] U7 src=192.168.1.20 name=\"it's\" priority=120 "
                                     "cid=a0a1a2a3a4a5a6a7 (total sources for U7: 1)"});
  EXPECT_EQ(take_signals(), std::vector<int>{7});
}

// With coalescing on, a universe has at most one notification waiting for its consumer.
TEST_F(SourceTable, CoalescedNotificationsWaitForTheAcknowledgement) {
  rx_.set_coalesce_updates(true);
  for (int seq = 0; seq < 5; ++seq) {
    send(1, make_packet(seq));
    send(2, make_packet(seq));
  }
  EXPECT_EQ(take_signals(), (std::vector<int>{1, 2}));
  rx_.acknowledge_update(1);
  send(1, make_packet(10));
  send(2, make_packet(10));
  EXPECT_EQ(take_signals(), std::vector<int>{1});
  // A timeout change is a notification like any other.
  rx_.acknowledge_update(1);
  rx_.acknowledge_update(2);
  now_ += 5.0;
  check();
  auto changed = take_signals();
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<int>{1, 2}));
  check();
  EXPECT_TRUE(take_signals().empty());
}

// A full table files no new key, says so once a minute, and takes new keys again after a purge.
TEST_F(SourceTable, FullTableCountsNewKeysAndReportsThemOnceAMinute) {
  rx_.set_max_entries(2);
  send(1, make_packet(0, 100, "a"));
  send(1, make_packet(0, 100, "b"));
  send(1, make_packet(1, 100, "b"));  // sources that keep sending: never let go of for new ones
  take_log();
  send(1, make_packet(1, 100, "a"));
  for (int i = 0; i < 5; ++i) {
    send(1, make_packet(i, 100, "new" + std::to_string(i)));
  }
  send(1, make_packet(2, 100, "a"));  // known keys go on
  EXPECT_EQ(rx_.get_all_universes().size(), 2u);
  EXPECT_EQ(rx_.refused_sources(), 5u);
  EXPECT_EQ(take_log(), std::vector<std::string>{
                            "[FULL] source table holds its limit of 2 entries: 1 packets of new "
                            "sources not filed since the last report (1 in all)"});
  now_ += 61.0;
  send(1, make_packet(7, 100, "late"));
  const std::vector<std::string> lines = take_log();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[FULL] source table holds its limit of 2 entries: 5 packets of new sources "
                      "not filed since the last report (6 in all)"),
            lines.end());
  check();  // both time out
  rx_.purge_timeout_entries();
  send(1, make_packet(8, 100, "late"));
  EXPECT_EQ(rx_.get_all_universes().size(), 1u);
}

// A full table lets its longest-silent timed-out entries go for new keys, hands their keys to
// the list once, and refuses new keys only when none is timed out.
// A flood of one-packet universes holds the table full with nothing timed out: its entries give
// way to each other after a second, a console that starts sending is filed at once, and a source
// that keeps sending is never let go of for a newcomer.
TEST_F(SourceTable, AtTheCapOnePacketEntriesGiveWayToSourcesThatKeepSending) {
  rx_.set_max_entries(100);
  from("10.0.0.5");
  send(1, make_packet(0, 100, "Main", {1}));
  now_ += 0.02;
  send(1, make_packet(1, 100, "Main", {1}));
  int universe = 513;
  const auto flood = [&](int packets) {
    from("10.9.9.9");
    for (int i = 0; i < packets; ++i) {
      send(universe++, make_packet(0, 100, "Flood"));
      now_ += 0.0002;  // 5,000 a second
    }
  };
  flood(99);
  EXPECT_EQ(rx_.entry_count(), 100u);
  flood(50);  // nothing is a second old yet: refused
  EXPECT_EQ(rx_.refused_sources(), 50u);
  now_ += 1.0;
  flood(50);  // a second on, the flood churns among itself
  EXPECT_EQ(rx_.replaced_entries(), 50u);
  from("10.0.0.6");
  send(2, make_packet(0, 100, "Backup", {2}));
  const auto names = [this] {
    std::set<std::string> out;
    for (const UniverseData& r : rx_.get_all_universes()) {
      out.insert(r.source_name);
    }
    return out;
  };
  EXPECT_EQ(names().count("Backup"), 1u);
  now_ += 0.02;
  send(2, make_packet(1, 100, "Backup", {2}));
  now_ += 2.0;
  flood(200);
  EXPECT_EQ(rx_.entry_count(), 100u);
  EXPECT_EQ(names().count("Main"), 1u);
  EXPECT_EQ(names().count("Backup"), 1u);
}

// A console that starts sending in a storm of new sources is still named in the log: its
// "[NEW_SRC]" line, lost in the storm's summary, comes with its second packet.
TEST_F(SourceTable, AConsoleInAFloodIsStillNamedInTheLog) {
  from("10.9.9.9");
  for (int i = 0; i < 300; ++i) {
    send(513 + i, make_packet(0, 100, "Flood"));
  }
  from("10.0.0.6");
  send(2, make_packet(0, 100, "Backup", {2}));
  now_ += 0.02;
  send(2, make_packet(1, 100, "Backup", {2}));
  const std::vector<std::string> lines = take_log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("[NEW_SRC] U2 src=10.0.0.6 name='Backup'");
                          }),
            1);
}

TEST_F(SourceTable, FullTableLetsTheLongestTimedOutEntriesGoForNewKeys) {
  rx_.set_max_entries(3);
  send(1, make_packet(5, 100, "a"));
  now_ += 1.0;
  send(2, make_packet(0, 100, "b"));
  now_ += 1.0;
  send(3, make_packet(0, 100, "c"));
  send(3, make_packet(1, 100, "c"));
  now_ += 2.5;
  check();  // a and b are 4.5 and 3.5 s silent, c 2.5 s
  take_log();

  send(4, make_packet(0, 100, "new1"));
  send(5, make_packet(0, 100, "new2"));
  send(6, make_packet(0, 100, "new3"));  // nothing timed out is left
  std::string order;
  for (const UniverseData& r : rx_.get_all_universes()) {
    order += r.source_name + " ";
  }
  EXPECT_EQ(order, "c new1 new2 ");
  EXPECT_TRUE(rx_.get_sources_for_universe(1).empty());
  EXPECT_FALSE(rx_.get_universe(2).has_value());
  EXPECT_EQ(rx_.replaced_entries(), 2u);
  EXPECT_EQ(rx_.refused_sources(), 1u);
  std::vector<std::string> full = take_log();
  std::erase_if(full, [](const std::string& line) { return !line.starts_with("[FULL]"); });
  EXPECT_EQ(full, std::vector<std::string>{
                      "[FULL] source table holds its limit of 3 entries: 1 timed-out "
                      "entries made room for new sources and 0 packets of new sources were "
                      "not filed since the last report (1 and 0 in all)"});
  const auto taken = rx_.take_replaced_keys();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (std::vector<SourceKey>{{1, "10.0.0.1", "a"}, {2, "10.0.0.1", "b"}}));
  EXPECT_EQ(rx_.take_replaced_keys(), std::vector<SourceKey>{});

  // More keys let go of than the table holds, before anybody took them: the taker is told.
  for (int round = 0; round < 2; ++round) {
    now_ += 10.0;
    check();
    for (int i = 0; i < 3; ++i) {
      send(10 + i, make_packet(0, 100, "more" + std::to_string(round * 3 + i)));
    }
  }
  EXPECT_EQ(rx_.replaced_entries(), 8u);
  EXPECT_EQ(rx_.take_replaced_keys(), std::nullopt);
  EXPECT_EQ(rx_.take_replaced_keys(), std::vector<SourceKey>{});
  EXPECT_EQ(rx_.get_all_universes().size(), 3u);
}

// A storm of new sources writes a bounded number of lines and one summary per second.
TEST_F(SourceTable, NewSourceStormIsSummarised) {
  for (int i = 0; i < 1000; ++i) {
    send(1, make_packet(0, 100, "s" + std::to_string(i)));
  }
  now_ += 1.0;
  check();
  std::vector<std::string> lines = take_log();
  const auto new_src = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[NEW_SRC] U1");
  });
  EXPECT_EQ(new_src, 200);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[NEW_SRC] … and 800 more in the last second"),
            lines.end());
}

TEST_F(SourceTable, SecondSourceCountsTimedOutOnesThatAreNotPurged) {
  send(1, make_packet(1));
  now_ += 5;
  check();
  take_log();
  from("10.0.0.2");
  send(1, make_packet(1, 100, "Other"));
  EXPECT_EQ(take_log().back(),
            "[NEW_SRC] U1 src=10.0.0.2 name='Other' priority=100 cid=a0a1a2a3a4a5a6a7 "
            "(total sources for U1: 2)");
}

TEST_F(SourceTable, ImmediateRepeatOfTheSequenceOnlyRefreshesLastSeen) {
  send(1, make_packet(5, 100, "Desk", {10}));
  take_signals();
  take_log();
  now_ += 0.5;
  send(1, make_packet(5, 50, "Desk", {99}));  // the same datagram twice
  UniverseData r = *rx_.get_universe(1);
  EXPECT_EQ(r.last_seen, 1000.5);
  EXPECT_EQ(r.dmx_values[0], 10);
  EXPECT_EQ(r.priority, 100);
  EXPECT_EQ(r.pps, 1.0);
  EXPECT_TRUE(take_signals().empty());
  EXPECT_TRUE(take_log().empty());

  send(1, make_packet(6, 100, "Desk", {66}));
  r = *rx_.get_universe(1);
  EXPECT_EQ(r.dmx_values[0], 66);
  EXPECT_EQ(r.pps, 2.0);
  EXPECT_EQ(take_signals(), (std::vector<int>{1}));
}

// The sequence rule of the standard: d = (int8)(new - last); -20 < d <= 0 is late or repeated
// and discarded, anything else (ahead, or 20 and more behind: a restarted sender) is accepted.
TEST_F(SourceTable, LateAndRepeatedPacketsAreDiscardedAcrossTheWrap) {
  struct Case {
    int last;
    int next;
    bool accepted;
  };
  const Case cases[] = {
      {139, 125, false},  // late by 14
      {10, 10, false},    // repeat
      {0, 255, false},    // one behind, across the wrap
      {0, 237, false},    // 19 behind, across the wrap
      {0, 236, true},     // 20 behind: a restart
      {100, 81, false},   // 19 behind
      {100, 80, true},    // 20 behind
      {255, 0, true},     // one ahead, across the wrap
      {250, 5, true},     // 11 ahead, across the wrap
      {5, 132, true},     // 127 ahead
      {5, 133, true},     // 128 apart counts as behind by 128: a restart
  };
  int universe = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last << " then " << c.next);
    send(universe, make_packet(c.last, 100, "Desk", {1}));
    const std::uint64_t discarded = rx_.late_packets_discarded();
    take_signals();
    now_ += 0.25;
    send(universe, make_packet(c.next, 90, "Desk", {2}));
    const UniverseData r = *rx_.get_universe(universe);
    EXPECT_EQ(r.last_seen, now_);
    EXPECT_EQ(r.dmx_values[0], c.accepted ? 2 : 1);
    EXPECT_EQ(r.priority, c.accepted ? 90 : 100);
    EXPECT_EQ(r.pps, c.accepted ? 2.0 : 1.0);
    EXPECT_EQ(take_signals().size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(rx_.late_packets_discarded() - discarded, c.accepted ? 0u : 1u);
    if (!c.accepted) {
      // The window is measured from the last accepted packet, not from the discarded one.
      send(universe, make_packet((c.last + 1) % 256, 100, "Desk", {3}));
      EXPECT_EQ(rx_.get_universe(universe)->dmx_values[0], 3);
    }
    ++universe;
  }
}

TEST_F(SourceTable, RateCountsTheLastSecondOnly) {
  send(1, make_packet(0));
  now_ += 0.5;
  send(1, make_packet(1));
  now_ += 0.5;  // the first arrival is now exactly one second old
  send(1, make_packet(2));
  EXPECT_EQ(rx_.get_universe(1)->pps, 2.0);

  now_ += 0.75;
  check();
  EXPECT_EQ(rx_.get_universe(1)->pps, 1.0);
  now_ += 0.25;
  check();
  EXPECT_EQ(rx_.get_universe(1)->pps, 0.0);
}

// A wall clock may step back; an arrival stamped earlier than the last one still leaves the
// count once it is a second old.
TEST_F(SourceTable, RateSurvivesAClockThatStepsBack) {
  send(1, make_packet(0));  // t
  now_ += 0.5;
  send(1, make_packet(1));  // t + 0.5
  now_ -= 0.7;
  send(1, make_packet(2));  // t - 0.2
  EXPECT_EQ(rx_.get_universe(1)->pps, 3.0);
  now_ += 1.1;
  send(1, make_packet(3));  // t + 0.9: t - 0.2 is more than a second old, t is not
  EXPECT_EQ(rx_.get_universe(1)->pps, 3.0);
  now_ += 0.2;
  send(1, make_packet(4));  // t + 1.1: only t + 0.5 and later remain
  EXPECT_EQ(rx_.get_universe(1)->pps, 3.0);
}

// The rate is read from the stream store, and an entry counts only its own packets: a source
// that renames itself starts a new entry whose rate begins at its first packet, and a stream that
// falls silent reads 0 at the next check.
TEST_F(SourceTable, RateIsTheStreamsOwnCountForTheEntry) {
  E131Packet p = make_packet(0, 100, "Desk");
  p.cid[0] = 0x42;  // one CID under both names
  for (int i = 0; i < 20; ++i) {
    p.sequence = i;
    send(1, p);
    now_ += 0.025;
  }
  EXPECT_EQ(rx_.get_universe(1)->pps, 20.0);
  p.source_name = "Desk renamed";
  for (int i = 20; i < 23; ++i) {
    p.sequence = i;
    send(1, p);
    now_ += 0.025;
  }
  const std::vector<UniverseData> entries = rx_.get_sources_for_universe(1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].source_name, "Desk renamed");
  EXPECT_EQ(entries[1].pps, 3.0);
  now_ += 1.0;
  check();
  EXPECT_EQ(rx_.get_sources_for_universe(1)[1].pps, 0.0);
}

// In control, backup, tie and conflict as the merge has them, address by address: equal levels
// at the top priority are a tie, not a conflict; per-address priority can make one source win
// every address of a universe where another sends the same universe priority.
TEST_F(SourceTable, FlagsFollowTheMergeAddressByAddress) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    int pap_a;  // 0: none; otherwise A's per-address priority on every slot
    bool a_active, a_conflict, b_active, b_conflict;
  };
  const Case cases[] = {
      {"tie: equal levels", {10, 20}, {10, 20}, 0, true, false, true, false},
      {"conflict: levels differ", {10, 20}, {10, 99}, 0, true, true, true, true},
      {"per-address priority wins", {10, 20}, {0, 99}, 120, true, false, false, false},
  };
  int universe = 10;
  for (const Case& c : cases) {
    ++universe;
    from("10.0.0.1");
    send(universe, make_packet(0, 100, "A", c.a));
    if (c.pap_a > 0) {
      send_pap(universe, "A", std::vector<std::uint8_t>(c.a.size(), c.pap_a));
      send(universe, make_packet(1, 100, "A", c.a));
    }
    from("10.0.0.2");
    send(universe, make_packet(0, 100, "B", c.b));
    from("10.0.0.3");
    send(universe, make_packet(0, 90, "C", {255, 255}));
    const auto rs = rx_.get_sources_for_universe(universe);
    ASSERT_EQ(rs.size(), 3u) << c.what;
    EXPECT_EQ(rs[0].is_active, c.a_active) << c.what;
    EXPECT_EQ(rs[0].is_conflict, c.a_conflict) << c.what;
    EXPECT_EQ(rs[1].is_active, c.b_active) << c.what;
    EXPECT_EQ(rs[1].is_conflict, c.b_conflict) << c.what;
    EXPECT_FALSE(rs[2].is_active || rs[2].is_conflict) << c.what << ": a backup";
  }
  // The same answer as the store gives every other view.
  const analysis::AnalysisSnapshot snap = rx_.analysis()->snapshot_now();
  for (const analysis::UniverseSnapshot& u : snap.universes) {
    const int expected_in_control = u.universe == 13 ? 1 : 2;
    EXPECT_EQ(u.in_control, expected_in_control) << u.universe;
    EXPECT_EQ(u.conflict, u.universe == 12) << u.universe;
    EXPECT_EQ(u.tie, u.universe == 11) << u.universe;
  }
}

TEST_F(SourceTable, TopPrioritySourcesAreActiveAndConflictWhenSeveral) {
  from("10.0.0.1");
  send(1, make_packet(0, 100, "A", {1}));
  from("10.0.0.2");
  send(1, make_packet(0, 100, "B", {2}));
  from("10.0.0.3");
  send(1, make_packet(0, 90, "C", {3}));
  auto rs = rx_.get_sources_for_universe(1);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_TRUE(rs[0].is_active && rs[0].is_conflict);
  EXPECT_TRUE(rs[1].is_active && rs[1].is_conflict);
  EXPECT_FALSE(rs[2].is_active || rs[2].is_conflict);
  EXPECT_EQ(rx_.get_universe(1)->source_name, "A");
}

// Preview data is for visualisers, never for live output: it takes no part in the decision.
TEST_F(SourceTable, PreviewSourcesAreNeverActiveNorInConflict) {
  E131Packet preview = make_packet(0, 150, "Viz", {7});
  preview.preview = true;
  from("10.0.0.1");
  send(1, preview);
  auto rs = rx_.get_sources_for_universe(1);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].is_preview);
  EXPECT_FALSE(rs[0].is_active || rs[0].is_conflict);
  EXPECT_EQ(rs[0].dmx_values[0], 7);

  from("10.0.0.2");
  send(1, make_packet(0, 100, "Desk"));
  from("10.0.0.3");
  preview.source_name = "Viz 2";
  send(1, preview);  // two previews at one priority are no conflict either
  rs = rx_.get_sources_for_universe(1);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_FALSE(rs[0].is_active || rs[0].is_conflict);
  EXPECT_TRUE(rs[1].is_active && !rs[1].is_conflict && !rs[1].is_preview);
  EXPECT_FALSE(rs[2].is_active || rs[2].is_conflict);
  EXPECT_EQ(rx_.get_universe(1)->source_name, "Desk");

  // A source that leaves preview takes part again with its next packet.
  from("10.0.0.1");
  E131Packet live = make_packet(1, 150, "Viz", {8});
  send(1, live);
  rs = rx_.get_sources_for_universe(1);
  EXPECT_TRUE(rs[0].is_active && !rs[0].is_preview);
  EXPECT_FALSE(rs[1].is_active);
}

TEST_F(SourceTable, WhenTheOnlyTopSourceTimesOutTheNextOneTakesOver) {
  from("10.0.0.1");
  send(1, make_packet(0, 100, "A"));
  from("10.0.0.2");
  send(1, make_packet(0, 50, "B"));
  now_ += 2.5;
  send(1, make_packet(1, 50, "B"));
  now_ += 0.5;
  take_signals();
  check();
  EXPECT_EQ(take_signals(), std::vector<int>{1});
  const auto rs = rx_.get_sources_for_universe(1);
  EXPECT_FALSE(rs[0].is_active);
  EXPECT_TRUE(rs[1].is_active && !rs[1].is_conflict);
}

TEST_F(SourceTable, AllTimedOutLeavesNoneActiveAndReportsTheLatest) {
  from("10.0.0.1");
  send(1, make_packet(0, 200, "A"));
  now_ += 1.0;
  from("10.0.0.2");
  send(1, make_packet(0, 10, "B"));
  now_ += 5.0;
  check();
  for (const UniverseData& r : rx_.get_sources_for_universe(1)) {
    EXPECT_TRUE(r.is_timeout);
    EXPECT_FALSE(r.is_active || r.is_conflict);
  }
  EXPECT_EQ(rx_.get_universe(1)->source_name, "B");
  const auto lines = take_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[TIMEOUT] U1 src=10.0.0.1 last_seen=6.00s ago threshold=3.0s"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[PACKET] U1 src=10.0.0.2 pps=0.0 last_seen=5.00s ago"),
      lines.end());
}

TEST_F(SourceTable, AcceptedPacketRecoversATimedOutSource) {
  send(1, make_packet(0));
  now_ += 3.0;  // exactly the timeout counts as timed out
  check();
  ASSERT_TRUE(rx_.get_universe(1)->is_timeout);
  take_log();
  take_signals();

  send(1, make_packet(1));
  const UniverseData r = *rx_.get_universe(1);
  EXPECT_FALSE(r.is_timeout);
  EXPECT_TRUE(r.is_active);
  EXPECT_EQ(take_log(), std::vector<std::string>{"[RECOVER] U1 src=10.0.0.1 cid=a0a1a2a3a4a5a6a7"});
  EXPECT_EQ(take_signals(), std::vector<int>{1});
}

// A stream's sequence history starts afresh once it was lost: what it sends after the loss
// timeout is a new episode, even when its first number repeats the last one of the old.
TEST_F(SourceTable, AfterALossTheSequenceStartsAfresh) {
  send(1, make_packet(0, 100, "Desk", {42}));
  now_ += 4.0;
  check();
  take_log();
  take_signals();

  send(1, make_packet(0, 100, "Desk", {1}));
  const UniverseData r = *rx_.get_universe(1);
  EXPECT_FALSE(r.is_timeout);
  EXPECT_TRUE(r.is_active);
  EXPECT_EQ(r.dmx_values[0], 1);
  EXPECT_EQ(take_signals(), std::vector<int>{1});
  EXPECT_EQ(rx_.late_packets_discarded(), 0u);
  EXPECT_EQ(rx_.analysis()->snapshot_now().streams.at(0).sequence.errors(), 0u);
}

TEST_F(SourceTable, PurgeRemovesTimedOutRecordsAndAReturningSourceGoesLast) {
  from("10.0.0.1");
  send(1, make_packet(7, 100, "A"));
  now_ += 2.0;
  from("10.0.0.2");
  send(2, make_packet(0, 100, "B"));
  now_ += 1.5;
  check();  // A is 3.5 s silent, B 1.5 s
  take_signals();
  take_log();

  rx_.purge_timeout_entries();
  EXPECT_TRUE(take_signals().empty());
  ASSERT_EQ(rx_.get_all_universes().size(), 1u);
  EXPECT_EQ(rx_.get_all_universes()[0].source_name, "B");
  EXPECT_FALSE(rx_.get_universe(1).has_value());
  EXPECT_TRUE(rx_.get_sources_for_universe(1).empty());
  EXPECT_EQ(rx_.get_active_universe_numbers(), std::vector<int>{2});

  // A purged source was lost: when it comes back, its sequence starts afresh.
  from("10.0.0.1");
  send(1, make_packet(7, 100, "A"));
  const auto all = rx_.get_all_universes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].source_name, "A");
  EXPECT_EQ(all[1].pps, 1.0);
  EXPECT_EQ(take_log().front().rfind("[NEW_SRC] U1 src=10.0.0.1 name='A'", 0), 0u);
}

TEST_F(SourceTable, TimeoutIsClampedAndChangesApplyAtTheNextCheck) {
  rx_.set_timeout(1.0);
  EXPECT_EQ(rx_.timeout_seconds(), 2.0);
  rx_.set_timeout(15.0);
  EXPECT_EQ(rx_.timeout_seconds(), 10.0);
  EXPECT_EQ(SACNReceiver("0.0.0.0", "", 0.5).timeout_seconds(), 2.0);

  rx_.set_timeout(2.0);
  send(1, make_packet(0));
  now_ += 3.0;
  check();
  ASSERT_TRUE(rx_.get_universe(1)->is_timeout);
  take_log();
  take_signals();

  rx_.set_timeout(10.0);  // raising it makes the source live again, silently
  check();
  EXPECT_FALSE(rx_.get_universe(1)->is_timeout);
  EXPECT_EQ(take_signals(), std::vector<int>{1});
  EXPECT_EQ(take_log(),
            std::vector<std::string>{"[PACKET] U1 src=10.0.0.1 pps=0.0 last_seen=3.00s ago"});

  rx_.set_timeout(2.5);  // lowering it times out at the next check, with the new threshold
  check();
  EXPECT_TRUE(rx_.get_universe(1)->is_timeout);
  EXPECT_EQ(take_log().back(), "[TIMEOUT] U1 src=10.0.0.1 last_seen=3.00s ago threshold=2.5s");
}

// Two CIDs under one address and name at once are two sources, two entries told apart by CID;
// a console that restarts under a new CID once its old one went silent keeps its entry, which
// follows the new CID.
TEST_F(SourceTable, EntriesFollowTheirCid) {
  send(1, make_packet(0, 100, "Desk", {1}));
  E131Packet other_cid = make_packet(0, 100, "Desk", {2});
  other_cid.cid.fill(0xff);
  send(1, other_cid);
  std::vector<UniverseData> rs = rx_.get_sources_for_universe(1);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].dmx_values[0], 1);
  EXPECT_EQ(rs[1].dmx_values[0], 2);
  EXPECT_EQ(rs[1].instance, other_cid.cid);
  EXPECT_EQ(rs[0].instance, Cid{});

  now_ += 3.0;
  E131Packet restarted = make_packet(0, 100, "Desk", {3});
  restarted.cid.fill(0xee);
  send(1, restarted);
  rs = rx_.get_sources_for_universe(1);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].cid_str(), "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
  EXPECT_EQ(rs[0].dmx_values[0], 3);

  // The second source keeps its own entry when the first one's is purged.
  other_cid.sequence = 1;
  other_cid.dmx = {4};
  send(1, other_cid);
  now_ += 3.5;
  send(1, other_cid);  // a repeat: seen, so it stays live
  check();
  rx_.purge_timeout_entries();
  other_cid.sequence = 2;
  other_cid.dmx = {5};
  send(1, other_cid);
  rs = rx_.get_sources_for_universe(1);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].cid, other_cid.cid);
  EXPECT_EQ(rs[0].dmx_values[0], 5);
}

TEST_F(SourceTable, KeyIsUniverseAddressAndName) {
  send(1, make_packet(0, 100, "Desk", {1}));
  send(1, make_packet(1, 100, "Desk", {2}));
  EXPECT_EQ(rx_.get_universe(1)->dmx_values[0], 2);

  send(1, make_packet(2, 100, "Desk renamed"));
  from("10.0.0.9");
  send(1, make_packet(3, 100, "Desk renamed"));
  EXPECT_EQ(rx_.get_sources_for_universe(1).size(), 3u);

  // Loop-back senders share the label and so the record of one source (one CID).
  int sequence = 0;
  for (const char* loopback : {"127.0.0.1", "0.0.0.0", "::1"}) {
    from(loopback);
    E131Packet local = make_packet(++sequence, 100, "Local");
    local.cid.fill(0x10);
    send(2, local);
  }
  const UniverseData local = only(rx_.get_sources_for_universe(2));
  EXPECT_EQ(local.source_ip, "WSL/external");
  EXPECT_EQ(local.pps, 3.0);

  // Any other IPv6 sender is shown whole.
  from("2001:db8:0:0:1:0:0:17");
  send(4, make_packet(0));
  EXPECT_EQ(rx_.get_universe(4)->source_ip, "2001:db8::1:0:0:17");

  no_sender();
  send(3, make_packet(0));
  EXPECT_EQ(rx_.get_universe(3)->source_ip, "");
}

// What a caller that keeps its own copies fetches: every record once, then only those a packet,
// a timeout or a change of the priority flags moved; a repeated packet moves nothing.
TEST_F(SourceTable, ChangedSinceGivesOnlyTheRecordsThatMoved) {
  const auto names = [](const std::vector<UniverseData>& records) {
    std::string out;
    for (const UniverseData& r : records) {
      out +=
          r.source_name + (r.is_timeout ? "(timeout)" : "") + (r.is_active ? "(active)" : "") + " ";
    }
    return out;
  };
  std::uint64_t revision = 0;
  from("10.0.0.1");
  send(1, make_packet(0, 100, "A"));
  from("10.0.0.2");
  send(1, make_packet(0, 50, "B"));
  EXPECT_EQ(names(rx_.get_universes_changed_since(revision)), "A(active) B ");
  EXPECT_EQ(names(rx_.get_universes_changed_since(revision)), "");

  now_ += 1.5;
  send(1, make_packet(0, 50, "B"));  // a repeat: last seen only
  EXPECT_EQ(names(rx_.get_universes_changed_since(revision)), "");
  send(1, make_packet(1, 50, "B"));
  EXPECT_EQ(names(rx_.get_universes_changed_since(revision)), "B ");

  now_ += 1.5;  // A times out: B takes over
  check();
  EXPECT_EQ(names(rx_.get_universes_changed_since(revision)), "A(timeout) B(active) ");
  std::uint64_t from_start = 0;
  EXPECT_EQ(names(rx_.get_universes_changed_since(from_start)), "A(timeout) B(active) ");
}

TEST_F(SourceTable, TableOrderSurvivesUpdates) {
  const char* ips[] = {"10.0.0.3", "10.0.0.1", "10.0.0.2"};
  for (int round = 0; round < 3; ++round) {
    for (const char* ip : ips) {
      from(ip);
      send(5 - round % 2, make_packet(round, 100 - round));
    }
  }
  std::vector<std::string> order;
  for (const UniverseData& r : rx_.get_all_universes()) {
    order.push_back(std::to_string(r.universe) + "/" + r.source_ip);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"5/10.0.0.3", "5/10.0.0.1", "5/10.0.0.2", "4/10.0.0.3",
                                             "4/10.0.0.1", "4/10.0.0.2"}));
  EXPECT_EQ(rx_.get_active_universe_numbers(), (std::vector<int>{4, 5}));
}

TEST(ResolveSourceIp, LoopbackAndMissingAddresses) {
  EXPECT_EQ(_resolve_source_ip(std::nullopt), "");
  EXPECT_EQ(_resolve_source_ip(SourceAddress{"127.0.0.1", 1}), "WSL/external");
  EXPECT_EQ(_resolve_source_ip(SourceAddress{"0.0.0.0", 1}), "WSL/external");
  EXPECT_EQ(_resolve_source_ip(SourceAddress{"::1", 1}), "WSL/external");
  EXPECT_EQ(_resolve_source_ip(SourceAddress{"127.0.0.2", 1}), "127.0.0.2");
  EXPECT_EQ(_resolve_source_ip(SourceAddress{"10.1.2.3", 5568}), "10.1.2.3");
}

// Slots connected directly run on the emitting thread; the table must not be locked then, or a
// reader on any other thread would wait on the processing thread's slot.
TEST(SourceTableSignal, IsEmittedAfterTheLockIsReleased) {
  SACNReceiver rx;
  bool other_thread_could_read = false;
  QObject::connect(
      &rx, &SACNReceiver::universe_updated, &rx,
      [&](int) {
        auto reader = std::async(std::launch::async, [&] { return rx.get_all_universes().size(); });
        other_thread_could_read =
            reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      },
      Qt::DirectConnection);
  rx._on_packet(1, make_packet(0));
  EXPECT_TRUE(other_thread_could_read);
}

}  // namespace
}  // namespace tessara
