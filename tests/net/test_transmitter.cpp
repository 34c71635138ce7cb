// The transmit engine on a fake clock: when packets fall due, what they carry, and how a source
// ends.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <variant>
#include <vector>

#include "e131/e131_packet.h"
#include "net/transmitter.h"

namespace tessara::net {
namespace {

// Steps a TransmitEngine through made-up times and checks the datagrams it hands back, with no
// real waiting. run() parses the bytes of each datagram through e131::parse and logs the result
// with its time and group, so the tests judge what a receiver would decode. level_times() narrows
// such a log to one universe, and source() builds valid settings for the tests to alter. An engine
// keeps its state between run() calls, so successive calls must carry on from the time the last
// one reached. The closing tests check refused settings and the pattern formulas without stepping
// the clock.
struct Sent {
  double time = 0.0;
  int universe = 0;  // the group it went to
  e131::ParseResult packet;
  std::vector<std::uint8_t> bytes;

  // Throws std::bad_variant_access for any other packet kind, so check is_data() first where a log
  // may be mixed.
  const e131::DataPacket& data() const { return std::get<e131::DataPacket>(packet); }
  bool is_data() const { return std::holds_alternative<e131::DataPacket>(packet); }
};

// Runs the engine from `from` to `to` in steps of 1 ms, as the sending thread would.
std::vector<Sent> run(TransmitEngine& engine, double from, double to) {
  std::vector<Sent> sent;
  std::vector<OutgoingDatagram> out;
  // Times fall on a 1 ms grid, so a 22.7 ms frame shows up as 22 or 23 ms; the 0.0011 tolerances
  // below allow for that.
  for (double now = from; now < to; now += 0.001) {
    out.clear();
    engine.run(now, out);
    for (OutgoingDatagram& d : out) {
      Sent s{now, d.universe, {}, std::move(d.bytes)};
      // Parsed from s.bytes because d.bytes has already been moved from.
      s.packet = e131::parse(s.bytes);
      sent.push_back(std::move(s));
    }
  }
  return sent;
}

// Times of the level packets of `universe`.
std::vector<double> level_times(const std::vector<Sent>& sent, int universe) {
  std::vector<double> times;
  for (const Sent& s : sent) {
    // is_data() has to come first, as data() throws on a sync packet. Start code 0 leaves out the
    // 0xDD priority packets.
    if (s.is_data() && s.data().universe == universe && s.data().start_code == 0) {
      times.push_back(s.time);
    }
  }
  return times;
}

TransmitSource source(std::vector<int> universes) {
  TransmitSource s;
  s.name = "Test desk";
  s.cid.fill(0x5a);
  s.universes = std::move(universes);
  return s;
}

TEST(TransmitEngine, ChangingLevelsGoAtTheRateAndSteadyLevelsAtTheKeepAlive) {
  TransmitEngine engine(source({1, 2}));
  engine.set_pattern(TransmitPattern::Ramp, 255);
  const std::vector<Sent> moving = run(engine, 0.0, 10.0);
  for (const int u : {1, 2}) {
    const std::vector<double> times = level_times(moving, u);
    // 44 packets a second for 10 s gives 440, with two either way for the ends of the run.
    EXPECT_NEAR(static_cast<double>(times.size()), 440.0, 2.0) << "universe " << u;
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 44, 0.0011);
    }
  }

  // Levels that stop changing: three packets at the rate, then the keep-alive. Steady sends the
  // levels as set, not the pattern's last.
  engine.set_pattern(TransmitPattern::Steady, 0);
  const std::vector<Sent> steady = run(engine, 10.0, 15.0);
  EXPECT_EQ(steady.back().data().slots[100], 0);
  const std::vector<double> times = level_times(steady, 1);
  // Guards the indexing below and ensures at least four keep-alive gaps are checked.
  ASSERT_GE(times.size(), 7u);
  EXPECT_NEAR(times[1] - times[0], 1.0 / 44, 0.0011);
  EXPECT_NEAR(times[2] - times[1], 1.0 / 44, 0.0011);
  // Index 3 is the first packet after the burst of three, so its gap is the first keep-alive.
  for (std::size_t i = 3; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], KEEPALIVE_MIN);
    EXPECT_LE(times[i] - times[i - 1], KEEPALIVE_MAX);
  }

  // A change while waiting out the keep-alive goes out within a frame, then three again.
  const double change_at = 15.3;
  // The result is dropped: this run only brings the engine to 15.3 s, between two keep-alives.
  run(engine, 15.0, change_at);
  const std::vector<std::uint8_t> full(512, 200);
  // Universe 0 addresses every universe of the source, which is why the new levels are looked for
  // on universe 2.
  engine.set_levels(0, full);
  // At the full rate 0.2 s would hold eight or nine packets, so exactly three shows that the burst
  // stops.
  const std::vector<double> after = level_times(run(engine, change_at, change_at + 0.2), 2);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_LT(after[0] - change_at, 1.0 / 44 + 0.002);
}

TEST(TransmitEngine, SequenceNumbersCountPerUniverseAcrossStartCodes) {
  TransmitSource s = source({7, 8});
  // Starting at 250 makes the count wrap from 255 to 0 at the seventh packet, well within the run.
  s.sequence_start = 250;
  TransmitEngine engine(s);
  engine.set_per_address_priority(true);
  std::vector<std::uint8_t> pap(512, 0);
  pap[4] = 150;
  engine.set_priorities(7, pap);
  engine.set_pattern(TransmitPattern::Chase, 255);
  const std::vector<Sent> sent = run(engine, 0.0, 1.0);
  // One counter per universe, shared by level and 0xDD packets; separate counters per start code
  // would fail the check below.
  std::map<int, int> last;
  std::map<int, int> dd;
  for (const Sent& p : sent) {
    ASSERT_TRUE(p.is_data());
    const e131::DataPacket& d = p.data();
    EXPECT_EQ(p.universe, d.universe);
    EXPECT_EQ(d.source_name, "Test desk");
    if (last.count(d.universe) != 0) {
      EXPECT_EQ(d.sequence, (last[d.universe] + 1) % 256) << "universe " << d.universe;
    } else {
      EXPECT_EQ(d.sequence, 250);
    }
    last[d.universe] = d.sequence;
    if (d.start_code == 0xdd) {
      ++dd[d.universe];
      // Only universe 7 was given priorities. Universe 8 must still send 0xDD packets, but their
      // values are not checked.
      if (d.universe == 7) {
        EXPECT_EQ(d.slots[4], 150);
        EXPECT_EQ(d.slots[5], 0);
      }
    }
  }
  // A 0xDD packet before every level packet.
  EXPECT_EQ(dd[7], static_cast<int>(level_times(sent, 7).size()));
  EXPECT_EQ(dd[8], static_cast<int>(level_times(sent, 8).size()));
}

TEST(TransmitEngine, TerminationIsThreePacketsPerUniverseWithTheLastLevels) {
  TransmitEngine engine(source({3, 4}));
  std::vector<std::uint8_t> levels(512, 0);
  levels[0] = 77;
  engine.set_levels(0, levels);
  const std::vector<Sent> before = run(engine, 0.0, 2.0);
  std::vector<OutgoingDatagram> out;
  engine.terminate(out);
  ASSERT_EQ(out.size(), 6u);
  std::map<int, int> seen;
  for (const OutgoingDatagram& d : out) {
    const auto parsed = e131::parse(d.bytes);
    ASSERT_TRUE(std::holds_alternative<e131::DataPacket>(parsed));
    const auto& p = std::get<e131::DataPacket>(parsed);
    EXPECT_TRUE(p.stream_terminated());
    EXPECT_EQ(p.slots[0], 77);
    ++seen[p.universe];
  }
  EXPECT_EQ(seen, (std::map<int, int>{{3, 3}, {4, 3}}));
  // The sequence goes on from the last data packet.
  int last3 = -1;
  for (const Sent& s : before) {
    if (s.data().universe == 3) {
      last3 = s.data().sequence;
    }
  }
  // Compared without wrapping, so last3 must stay below 255; the short run of steady levels sends
  // few packets.
  EXPECT_EQ(std::get<e131::DataPacket>(e131::parse(out[0].bytes)).sequence, last3 + 1);
}

TEST(TransmitEngine, SyncPacketsFollowTheDataThatNamesThem) {
  TransmitSource s = source({1, 2});
  s.sync_universe = 900;
  s.preview = true;
  TransmitEngine engine(s);
  const std::vector<Sent> sent = run(engine, 0.0, 0.1);
  ASSERT_GE(sent.size(), 3u);
  // Both universes in the same run, then the sync packet on the sync universe's group.
  EXPECT_EQ(sent[0].data().sync_address, 900);
  EXPECT_TRUE(sent[0].data().preview());
  EXPECT_EQ(sent[1].data().sync_address, 900);
  ASSERT_TRUE(std::holds_alternative<e131::SyncPacket>(sent[2].packet));
  EXPECT_EQ(sent[2].universe, 900);
  EXPECT_EQ(std::get<e131::SyncPacket>(sent[2].packet).sync_address, 900);
  // Exact equality holds because both packets carry the `now` of a single engine.run() call.
  EXPECT_EQ(sent[2].time, sent[0].time);
}

TEST(TransmitEngine, SettingsOutOfRangeAreRefused) {
  struct Case {
    const char* what;
    void (*breaks)(TransmitSource&);
  };
  const Case cases[] = {
      {"rate above 44", [](TransmitSource& s) { s.rate = 45; }},
      {"rate 0", [](TransmitSource& s) { s.rate = 0; }},
      {"keep-alive too short", [](TransmitSource& s) { s.keepalive = 0.5; }},
      {"keep-alive too long", [](TransmitSource& s) { s.keepalive = 1.5; }},
      {"no universe", [](TransmitSource& s) { s.universes.clear(); }},
      {"universe 0", [](TransmitSource& s) { s.universes = {0}; }},
      {"universe 64000", [](TransmitSource& s) { s.universes = {64000}; }},
      {"4097 universes",
       [](TransmitSource& s) {
         // Each number from 1 to 4097 is distinct and within range, leaving the count as the only
         // fault.
         s.universes.clear();
         for (int u = 1; u <= 4097; ++u) {
           s.universes.push_back(u);
         }
       }},
      {"sync universe 64000", [](TransmitSource& s) { s.sync_universe = 64000; }},
  };
  for (const Case& c : cases) {
    // A fresh valid source per case, so a throw can only come from the one setting changed.
    TransmitSource s = source({1});
    c.breaks(s);
    // Braces matter: TransmitEngine(s) as a statement would declare a new variable named s.
    EXPECT_THROW(TransmitEngine{s}, std::invalid_argument) << c.what;
  }
  TransmitSource fast = source({1});
  fast.rate = 88;
  // The second argument lifts the limit of 44 that the first case runs into.
  EXPECT_NO_THROW(TransmitEngine(fast, true));
  // A fast load test never leaves the host.
  EXPECT_THROW(Transmitter({fast}, TransmitNetwork{"192.0.2.1"}, Transmitter::monotonic_now, true),
               std::invalid_argument);
}

TEST(TransmitPatterns, EachPatternAtItsFrames) {
  // Filled with 9 so that a slot the pattern fails to write stands out.
  std::vector<std::uint8_t> out(8, 9);
  pattern_levels(TransmitPattern::Ramp, 255, 254, out);
  // Slot i holds (frame + i) modulo 256: 254, 255, then 0.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{254, 255, 0, 1, 2, 3, 4, 5}));
  pattern_levels(TransmitPattern::Chase, 100, 10, out);
  // One slot is lit, at frame modulo size: 10 % 8 = 2.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 100, 0, 0, 0, 0, 0}));
  pattern_levels(TransmitPattern::Fade, 200, 0, out);
  EXPECT_EQ(out[0], 0);
  pattern_levels(TransmitPattern::Fade, 200, FADE_FRAMES, out);
  EXPECT_EQ(out[7], 200);
  // The fade is a triangle: halfway up, 200 gives 100, and it is back at 0 after twice
  // FADE_FRAMES.
  pattern_levels(TransmitPattern::Fade, 200, FADE_FRAMES / 2, out);
  EXPECT_EQ(out[3], 100);
  pattern_levels(TransmitPattern::Fade, 200, 2 * FADE_FRAMES, out);
  EXPECT_EQ(out[3], 0);
  std::vector<std::uint8_t> steady(4, 9);
  pattern_levels(TransmitPattern::Steady, 200, 3, steady);
  // Steady leaves the buffer untouched, which lets the engine send the levels as set.
  EXPECT_EQ(steady, (std::vector<std::uint8_t>(4, 9)));
}

}  // namespace
}  // namespace tessara::net
