/*
 * Checks the scope's path from network packets to what is drawn, triggered on and exported. The
 * decoder tests build E1.31 packets, feed them with hand-made receive times and look at the stored
 * steps, the marks and the columns made from a series. The trigger and CSV tests skip the packets
 * and fill a series directly. Time comes from the test throughout, so no test waits, and packets
 * have to be fed in time order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/scope_trace.h"

namespace tessara::scope {
namespace {

constexpr double T0 = 1000.0;
constexpr double PERIOD = 1.0 / 44.0;

// Every byte is n, so cid[0] gives n back; Sender builds the source name and IP address from it,
// which keeps two desks apart in both.
Cid cid_of(std::uint8_t n) {
  Cid cid{};
  cid.fill(n);
  return cid;
}

// Sends level packets for one source of universe 1 into a decoder on a clock of its own.
struct Sender {
  Cid cid;
  int priority = 100;
  int sequence = 0;
  std::uint8_t options = 0;

  void send(Decoder& decoder, double time, std::vector<std::uint8_t> slots) {
    e131::DataPacketFields fields;
    fields.cid = cid;
    fields.priority = priority;
    // The counter runs on across calls and wraps from 255 to 0, as the one-byte field needs; a run
    // of 440 packets passes the wrap once.
    fields.sequence = sequence++ & 0xFF;
    fields.options = options;
    fields.source_name = "Desk " + std::to_string(cid[0]);
    const auto packet = e131::build_data_packet(fields, slots);
    DatagramInfo info;
    info.receive_time = time;
    info.source_ip = IpAddress::v4(0x0A000001u + cid[0]);
    decoder.feed(packet, info);
  }
};

// Levels held at 200 on address 3 for ten seconds at 44 Hz; one packet at T0 + 5 s dips to 20.
TEST(ScopeDecoder, OnePacketDipIsANotchAtEveryZoom) {
  const Cid desk = cid_of(1);
  // A choice is universe, address, fine address (0 for an 8-bit trace) and source. Without a
  // source the trace follows the merged output. With a single desk sending, both traces must hold
  // the same steps.
  Decoder decoder({TraceChoice{1, 3, 0, std::nullopt}, TraceChoice{1, 3, 0, desk}});
  Sender sender{desk};
  const int dip_packet = 220;
  const double dip_time = T0 + dip_packet * PERIOD;
  for (int i = 0; i < 440; ++i) {
    sender.send(decoder, T0 + i * PERIOD,
                {0, 0, static_cast<std::uint8_t>(i == dip_packet ? 20 : 200)});
  }
  for (const Series& series : decoder.series()) {
    // Of 440 packets only three leave a step, because a repeated level adds none.
    const std::vector<Step> expected{{T0, 200}, {dip_time, 20}, {dip_time + PERIOD, 200}};
    ASSERT_EQ(series.steps().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(series.steps()[i].value, expected[i].value);
      EXPECT_NEAR(series.steps()[i].time, expected[i].time, 1e-9);
    }
  }

  // 60 s over 1000 columns (60 ms each, the dip 23 ms) and 1 s over 1000 columns (1 ms each).
  struct Zoom {
    double from, to;
    int columns;
  };
  for (const Zoom zoom : {Zoom{T0 - 50.0, T0 + 10.0, 1000}, Zoom{T0 + 4.5, T0 + 5.5, 1000}}) {
    const std::vector<Column> columns =
        decimate(decoder.series()[0], zoom.from, zoom.to, zoom.columns);
    const double width = (zoom.to - zoom.from) / zoom.columns;
    // In the wide zoom the dip starts 55 s in, and 55 / 0.06 gives column 916. That column ends 20
    // ms into the dip, so the last 2.7 ms fall into column 917 and two columns are notched. In the
    // close zoom the dip starts at column 500 and covers about 23.
    const auto dip_column = static_cast<std::size_t>((dip_time - zoom.from) / width);
    std::vector<std::size_t> notched;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].held && columns[c].low == 20) {
        notched.push_back(c);
      }
    }
    ASSERT_FALSE(notched.empty());
    EXPECT_EQ(notched.front(), dip_column);
    // The notch is as wide as the dip, or one column when the dip is narrower.
    EXPECT_NEAR(notched.size() * width, std::max(PERIOD, width), 2 * width);
    // The column where the level falls must keep 200 as well as 20, or the drop would lose its
    // upper end when drawn.
    EXPECT_EQ(columns[dip_column].high, 200);
    EXPECT_EQ(columns[notched.back() + 1].low, 200);
    EXPECT_EQ(columns[notched.front() - 1].low, 200);
  }
}

TEST(ScopeDecoder, SixteenBitPairsCombineCoarseAndFine) {
  static_assert(combine16(0x12, 0x34) == 0x1234 && combine16(255, 255) == 65535);
  const Cid desk = cid_of(2);
  Decoder decoder(
      {TraceChoice{1, 1, 2, std::nullopt}, TraceChoice{1, 1, 2, desk}, TraceChoice{1, 2, 3, desk}});
  Sender sender{desk};
  sender.send(decoder, T0, {0x12, 0x34});
  sender.send(decoder, T0 + PERIOD, {0xFF, 0x01});
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& steps = decoder.series()[i].steps();
    // Both bytes change in the second packet, yet it must make one step. A third step would be a
    // mixed value such as 0xFF34, which was never sent.
    ASSERT_EQ(steps.size(), 2u) << i;
    EXPECT_EQ(steps[0].value, 0x1234);
    EXPECT_EQ(steps[1].value, 0xFF01);
  }
  EXPECT_EQ(decoder.traces()[0].full_scale(), 65535);
  // The fine address beyond what the packet carries: no level.
  EXPECT_EQ(decoder.series()[2].at(T0 + 1.0), NO_LEVEL);
}

TEST(ScopeDecoder, MarksWinnerChangesAndEndedStreams) {
  const Cid a = cid_of(3);
  const Cid b = cid_of(4);
  Decoder decoder({TraceChoice{1, 1, 0, std::nullopt}, TraceChoice{1, 1, 0, b}});
  Sender low{a, 100};
  Sender high{b, 120};
  double t = T0;
  // t carries on through the loops and ends each one at the time of the next packet, so `takeover`
  // is the time of the first packet from `high`.
  for (int i = 0; i < 44; ++i, t += PERIOD) {
    low.send(decoder, t, {10});
  }
  const double takeover = t;
  for (int i = 0; i < 44; ++i, t += PERIOD) {
    low.send(decoder, t, {10});
    high.send(decoder, t, {90});
  }
  high.options = e131::OPTION_STREAM_TERMINATED;
  const double ended = t;
  // This packet still carries 90, but its option bit ends the stream, so the trace of b has no
  // level from this very moment. t is not advanced, so `low` sends next at the same time.
  high.send(decoder, t, {90});
  for (int i = 0; i < 44; ++i, t += PERIOD) {
    low.send(decoder, t, {10});
  }

  const Series& merged = decoder.series()[0];
  EXPECT_EQ(merged.at(takeover - PERIOD), 10);
  EXPECT_EQ(merged.at(takeover + PERIOD), 90);
  EXPECT_EQ(merged.at(t), 10);
  EXPECT_EQ(decoder.series()[1].at(ended - PERIOD), 90);
  EXPECT_EQ(decoder.series()[1].at(ended), NO_LEVEL);

  // Both ends are included, so from == to asks for a mark at exactly that time. This works because
  // marks carry the receive time unchanged.
  auto count = [&](MarkKind kind, double from, double to) {
    return std::count_if(decoder.marks().begin(), decoder.marks().end(), [&](const Mark& m) {
      return m.kind == kind && m.time >= from && m.time <= to;
    });
  };
  EXPECT_EQ(count(MarkKind::WinnerChanged, takeover, takeover), 1);
  EXPECT_EQ(count(MarkKind::WinnerChanged, ended, ended + 1.0), 1);
  EXPECT_EQ(count(MarkKind::StreamEnded, ended, ended), 1);
  // Two winner changes and one ended stream; the first source to appear must not count as a change
  // of winner.
  EXPECT_EQ(decoder.marks().size(), 3u);
}

Series series_of(std::initializer_list<Step> steps) {
  Series s;
  for (const Step& step : steps) {
    s.hold(step.time, step.value);
  }
  return s;
}

TEST(ScopeTrigger, FindsTheCrossingTheEdgeAsksFor) {
  // 0 ... 100 at 1 s, 200 at 2 s, 50 at 3 s, 150 at 4 s, gone at 5 s, 250 at 6 s.
  const Series s =
      series_of({{0, 0}, {1, 100}, {2, 200}, {3, 50}, {4, 150}, {5, NO_LEVEL}, {6, 250}});
  struct Case {
    Edge edge;
    int level;
    double after;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {Edge::Rising, 128, 0, 2.0},
      {Edge::Rising, 100, 0, 1.0},  // reaching the level rises
      {Edge::Rising, 128, 2, 4.0},
      {Edge::Falling, 128, 0, 3.0},          //
      {Edge::Falling, 50, 0, std::nullopt},  // 50 is not below 50
      {Edge::Any, 128, 2.5, 3.0},
      {Edge::Any, 128, 3, 4.0},           //
      {Edge::Any, 160, 4, std::nullopt},  // from nothing to 250 crosses nothing
      {Edge::Rising, 300, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // The crossing must lie later than `after`: a search from 2 skips the rise at 2 s and finds
    // the one at 4 s.
    EXPECT_EQ(find_crossing(s, c.edge, c.level, c.after, 10.0), c.expected)
        << static_cast<int>(c.edge) << " " << c.level << " after " << c.after;
  }
}

TEST(ScopeTrigger, SingleAndNormalWithPreTrigger) {
  // Rises across 128 at 2 s and again at 12 s.
  const Series s = series_of({{0, 0}, {2, 200}, {5, 0}, {12, 200}, {15, 0}});
  for (const TriggerMode mode : {TriggerMode::Single, TriggerMode::Normal}) {
    Trigger trigger;
    // The last two numbers are the frame's length and the part before the trigger: a crossing at 2
    // s gives a frame from 2 - 1 = 1 s to 1 + 4 = 5 s.
    trigger.arm(TriggerConfig{Edge::Rising, 128, mode, 4.0, 1.0}, 0.0);
    // Seen at 2 s, but the frame [1, 5] is complete only at 5 s.
    EXPECT_FALSE(trigger.update(s, 3.0));
    EXPECT_TRUE(trigger.waiting_for_frame());
    const auto first = trigger.update(s, 5.0);
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->trigger, 2.0);
    EXPECT_DOUBLE_EQ(first->from, 1.0);
    EXPECT_DOUBLE_EQ(first->to, 5.0);
    // The crossing at 12 s has its frame [11, 15] complete by now. Normal mode delivers it and
    // stays armed, while Single disarmed itself after the first frame.
    const auto second = trigger.update(s, 20.0);
    if (mode == TriggerMode::Single) {
      EXPECT_FALSE(second);
      EXPECT_FALSE(trigger.armed());
    } else {
      ASSERT_TRUE(second);
      EXPECT_DOUBLE_EQ(second->from, 11.0);
      EXPECT_TRUE(trigger.armed());
    }
  }
}

TEST(ScopeCsv, RowAtTheStartAndAtEveryStepInTheSpan) {
  const std::vector<TraceChoice> traces{TraceChoice{1, 5, 0, std::nullopt},
                                        TraceChoice{2, 7, 8, std::nullopt}};
  const std::vector<Series> series{series_of({{9.0, 10}, {10.5, 20}, {12.0, 30}}),
                                   series_of({{10.25, 1000}, {11.0, NO_LEVEL}})};
  // Times count from the start of the span, so the step at 10.25 is written as 0.25. The first row
  // takes 10 from the step at 9.0, before the span, and the step at 12.0 lies past its end. A step
  // in either trace makes a row for both, with an empty cell where a trace has no level.
  EXPECT_EQ(csv(traces, series, 10.0, 11.5),
            "time_s,U1 @5,U2 @7/8\n"
            "0.000000,10,\n"
            "0.250000,10,1000\n"
            "0.500000,20,1000\n"
            "1.000000,20,\n");
}

}  // namespace
}  // namespace tessara::scope
