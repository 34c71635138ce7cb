// One answer everywhere: scenarios fed through the real receiver (E1.31 layer, stream store and
// source table) on the recording clock, and at each instant the list's entries must say what the
// stream store says of their streams, and the universe summary what the entries add up to.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "consistency_scenarios.h"
#include "e131/e131_packet.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"

namespace tessara {
namespace {

using analysis::StreamState;
using analysis::Winning;

using test::Expect;
using test::Scenario;
using test::Script;
using test::Sender;

Cid cid_of(std::uint8_t n) {
  return test::scenario_cid(n);
}

class Scene {
 public:
  Scene() : feed_(rx_.begin_replay()) {}
  ~Scene() { rx_.end_replay(); }

  // One level packet (or 0xDD, or stream-terminated) of `s` at time `t`.
  void send(Sender& s, double t, std::vector<std::uint8_t> levels, std::uint8_t options = 0,
            std::uint8_t start_code = e131::START_CODE_DMX) {
    feed(test::datagram_of(s, t, levels, options, start_code));
  }
  void play(const Script& script) {
    for (const test::TimedDatagram& d : script.datagrams()) {
      feed(d);
    }
  }
  void feed(const test::TimedDatagram& d) { feed_->on_datagram(d.bytes, d.info); }
  void at(double t) { feed_->on_periodic(t); }

  // Every entry against its stream, and the universe's summary against the entries.
  void expect_one_answer(const std::string& when) {
    const analysis::AnalysisSnapshot snap = rx_.analysis()->snapshot_now();
    std::map<Cid, const analysis::StreamSnapshot*> streams;
    for (const auto& s : snap.streams) {
      streams[s.cid] = &s;
    }
    int active = 0;
    for (const UniverseData& e : rx_.get_sources_for_universe(1)) {
      const auto found = streams.find(e.cid);
      ASSERT_NE(found, streams.end()) << when << ": " << e.source_name;
      const analysis::StreamSnapshot& s = *found->second;
      const std::string who = when + ": " + e.source_name;
      EXPECT_EQ(e.is_ended, s.state == StreamState::Terminated) << who;
      if (s.state != StreamState::Live) {
        EXPECT_FALSE(e.is_active) << who << " is " << analysis::to_string(s.state);
      }
      if (!e.is_timeout) {
        EXPECT_EQ(e.is_active, analysis::wins(s.winning)) << who;
        EXPECT_EQ(e.is_conflict, s.winning == Winning::Conflict) << who;
      }
      active += e.is_active ? 1 : 0;
    }
    ASSERT_EQ(snap.universes.size(), 1u) << when;
    EXPECT_EQ(snap.universes[0].in_control, active) << when;
  }

  const UniverseData& entry(const std::string& name) {
    entries_ = rx_.get_sources_for_universe(1);
    for (const UniverseData& e : entries_) {
      if (e.source_name == name) {
        return e;
      }
    }
    ADD_FAILURE() << "no entry " << name;
    return entries_.front();
  }
  std::vector<UniverseData> entries() { return rx_.get_sources_for_universe(1); }

  SACNReceiver rx_{"0.0.0.0", "", 3.0};

 private:
  std::shared_ptr<DatagramListener> feed_;
  std::vector<UniverseData> entries_;
};

class Consistency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_consistency";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
};

TEST_F(Consistency, EveryScenarioGivesOneAnswer) {
  for (const Scenario& sc : test::consistency_scenarios()) {
    Script script;
    sc.play(script);
    Scene scene;
    scene.play(script);
    scene.at(sc.check_at);
    scene.expect_one_answer(sc.what);
    for (const Expect& e : sc.expect) {
      const UniverseData& entry = scene.entry(e.name);
      EXPECT_EQ(entry.is_active, e.active) << sc.what << ": " << e.name;
      EXPECT_EQ(entry.is_conflict, e.conflict) << sc.what << ": " << e.name;
      EXPECT_EQ(entry.is_timeout, e.timed_out) << sc.what << ": " << e.name;
    }
  }
}

// A console that restarts under a new CID keeps its entry, which follows the new CID; two CIDs
// from one host under one name at once are two entries, each with its own levels, and no packet
// of either is thrown away.
TEST_F(Consistency, IdentityFollowsTheCid) {
  {
    Scene scene;
    Sender old_desk{cid_of(1), 0x0a000001, "Desk"};
    scene.send(old_desk, 100.0, {10});
    scene.send(old_desk, 100.1, {}, e131::OPTION_STREAM_TERMINATED);
    Sender new_desk{cid_of(9), 0x0a000001, "Desk"};
    scene.send(new_desk, 105.0, {20});
    scene.at(105.1);
    ASSERT_EQ(scene.entries().size(), 1u);
    const UniverseData desk = scene.entry("Desk");
    EXPECT_EQ(desk.cid, cid_of(9));
    EXPECT_TRUE(desk.is_active);
    EXPECT_FALSE(desk.is_ended);
    EXPECT_EQ(desk.dmx_values[0], 20);
    scene.expect_one_answer("restart under a new CID");
  }
  {
    Scene scene;
    Sender one{cid_of(1), 0x0a000001, "Node"}, two{cid_of(2), 0x0a000001, "Node"};
    for (int i = 0; i < 40; ++i) {
      scene.send(one, 100.0 + 0.02 * i, {10});
      scene.send(two, 100.01 + 0.02 * i, {10});
    }
    scene.at(101.0);
    const std::vector<UniverseData> entries = scene.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].cid, entries[1].cid);
    EXPECT_EQ(scene.rx_.late_packets_discarded(), 0u);
    scene.expect_one_answer("two CIDs from one host");
  }
}

}  // namespace
}  // namespace tessara
