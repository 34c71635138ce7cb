/*
 * Records thirty seconds of synthetic packets with a single one-packet dip, then checks that the
 * scope window finds that dip in its plot, cursors, CSV text and trigger. The fixture fills the
 * flight recorder before a test adds traces and picks a live or historic span. Decoding has to be
 * waited for, so tests call decoded() after choosing a span and before reading the plot. Time
 * comes from the fixture's own clock value, which stands at the end of the recording.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QTableWidget>
#include <QTemporaryDir>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/flight_recorder.h"
#include "ui/scope_window.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

constexpr double T0 = 1'700'000'000.0;
constexpr double PERIOD = 1.0 / 44.0;
// 1320 packets at 44 per second make the thirty seconds; the dip is number 880, and 880 / 44 = 20
// s.
constexpr int PACKETS = 44 * 30;
constexpr int DIP = 44 * 20;  // the packet at T0 + 20 s dips

double dip_time() {
  return T0 + DIP * PERIOD;
}

// Thirty seconds of one desk holding address 3 at 200, with one packet at 20, in the recorder.
class ScopeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e131::DataPacketFields fields;
    fields.cid.fill(7);
    fields.source_name = "Desk";
    for (int i = 0; i < PACKETS; ++i) {
      // The sequence number is one byte on the wire, so it wraps from 255 to 0.
      fields.sequence = i & 0xFF;
      // Address 3 is the third slot, counting from 1.
      const std::uint8_t slots[] = {0, 0, static_cast<std::uint8_t>(i == DIP ? 20 : 200)};
      const auto packet = e131::build_data_packet(fields, slots);
      DatagramInfo info;
      info.receive_time = T0 + i * PERIOD;
      info.source_ip = IpAddress::v4(0x0A000001);
      recorder.append(packet, info, 5568);
    }
    window.resize(1280, 720);
    window.show();
  }

  // Waits for decoding to finish, then refreshes so the window takes up the result. A failed
  // ASSERT leaves this helper only, not the test that called it.
  void decoded() {
    ASSERT_TRUE(window.wait_decoded());
    window.refresh();
  }

  // The recorder holds up to 8 MiB. It and now are declared before the window, which keeps a
  // pointer to one and reads the other through its clock, so both outlive it.
  FlightRecorder recorder{std::size_t{8} << 20};
  double now = T0 + PACKETS * PERIOD;
  ScopeWindow window{&recorder, [this] { return now; }};
};

TEST_F(ScopeWindowTest, LiveSpanShowsTheOnePacketDipAsANotch) {
  ASSERT_TRUE(window.add_trace(scope::TraceChoice{1, 3, 0, std::nullopt}));
  window.show_live(60.0);  // 60 s into about a thousand columns: a column is wider than the dip
  decoded();
  ScopePlot* plot = window.plot();
  ASSERT_TRUE(plot->data());
  // A level holds until the next packet, so half a period after the dip is the middle of the 20
  // and clear of rounding at either edge.
  EXPECT_EQ(plot->data()->series[0].at(dip_time() + PERIOD / 2), 20);

  const QImage image = plot->grab().toImage();
  const QRect area = plot->trace_area();
  const int x = plot->x_of(dip_time());
  const QColor colour = ScopePlot::trace_colour(0);
  auto lit_below = [&](int column, int level) {
    // Level 0 lies on the bottom row and 255 at the top. In an area 511 pixels high, level 20 is
    // 510 * 20 / 255 = 40 pixels above the bottom; the scan starts two pixels higher to allow for
    // rounding.
    const int y_level = area.bottom() - level * (area.height() - 1) / 255;
    for (int y = y_level - 2; y <= area.bottom(); ++y) {
      if (image.pixelColor(column, y) == colour) {
        return true;
      }
    }
    return false;
  };
  // The dip may round into either of two neighbouring columns. Twenty columns away, over a second
  // at this scale, the trace stays up at 200.
  EXPECT_TRUE(lit_below(x, 20) || lit_below(x + 1, 20));
  EXPECT_FALSE(lit_below(x - 20, 20));
  EXPECT_FALSE(lit_below(x + 20, 20));
}

TEST_F(ScopeWindowTest, HistoryCursorsTriggerAndCsv) {
  window.add_trace(scope::TraceChoice{1, 3, 0, std::nullopt});
  // The arguments are the end of the span and its length, so it runs from T0 + 15 to T0 + 25 with
  // the dip in the middle.
  window.show_history(T0 + 25.0, 10.0);
  decoded();
  ScopePlot* plot = window.plot();
  EXPECT_DOUBLE_EQ(plot->from(), T0 + 15.0);

  plot->set_cursor(0, dip_time() + PERIOD / 2);
  plot->set_cursor(1, dip_time() + 1.0);
  auto* table = window.findChild<QTableWidget*>(QStringLiteral("scope_traces"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("20"));
  EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("200"));
  // Cursor A sits half a period into the dip and B one second after its start: 1 - 1/88 = 0.989 s.
  EXPECT_TRUE(window.readout().contains(QStringLiteral("B \u2212 A 0.989 s")))
      << window.readout().toStdString();

  // The visible span's CSV: the level at its start, the dip and its end.
  const std::string csv = window.csv_text();
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "time_s,U1 @3");
  EXPECT_NE(csv.find("\n0.000000,200\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",20\n"), std::string::npos) << csv;
  QTemporaryDir dir;
  EXPECT_TRUE(window.save_png(dir.filePath(QStringLiteral("scope.png"))));
  EXPECT_FALSE(QImage(dir.filePath(QStringLiteral("scope.png"))).isNull());

  // A falling trigger across 100 with 2 s before it: the frame starts 2 s before the dip.
  window.arm_trigger(
      0, scope::TriggerConfig{scope::Edge::Falling, 100, scope::TriggerMode::Single, 0.0, 2.0});
  window.refresh();
  decoded();
  // The ten-second span is kept, 2 s before the dip and 8 s after. Times near 1.7e9 have a
  // resolution of about 2.4e-7 s in a double, hence the tolerance.
  EXPECT_NEAR(plot->from(), dip_time() - 2.0, 1e-6);
  EXPECT_NEAR(plot->to(), dip_time() + 8.0, 1e-6);
}

TEST_F(ScopeWindowTest, TracesAreBoundedAndTheRefusalCounted) {
  // One more trace than fits: the 33rd is turned away and counted, and those already added stay.
  for (int a = 1; a <= 33; ++a) {
    window.add_trace(scope::TraceChoice{1, a, 0, std::nullopt});
  }
  EXPECT_EQ(window.traces().size(), scope::MAX_TRACES);
  EXPECT_EQ(window.refused_traces(), 1u);
  EXPECT_TRUE(window.status_text().contains(QStringLiteral("1 refused")));
}

}  // namespace
}  // namespace tessara
