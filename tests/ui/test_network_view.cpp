// The Network panel against hand-made snapshots: the health of each universe and its colour, the
// map's cells and tooltips, the side figures, and a map of every possible universe.
#include <QLabel>
#include <QScrollBar>
#include <QSet>
#include <QTableView>

#include "ui/network_view.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using analysis::Addressing;
using analysis::AnalysisSnapshot;
using analysis::StreamSnapshot;
using analysis::StreamState;
using analysis::UniverseSnapshot;

// The number goes into the last byte, so 1 to 255 give distinct CIDs and 256 would wrap to 0.
// Universes reuse the same CIDs, so a stream in these snapshots is identified by its universe and
// CID together.
Cid cid_of(int n) {
  Cid cid{};
  cid[15] = static_cast<std::uint8_t>(n);
  return cid;
}

// Adds a universe with its streams (one per state), in number order as the analysis keeps them.
UniverseSnapshot& add_universe(AnalysisSnapshot& s, int universe, bool joined,
                               std::vector<StreamState> streams = {}, int at_top = 0) {
  // n is incremented before use, so streams are numbered from 1: the second gets CID 2, the name
  // "Console 2" and the sender 10.0.0.2. in_control counts the Live ones alone; lost, terminated
  // and preview streams are listed but control nothing.
  int n = 0;
  int in_control = 0;
  for (const StreamState state : streams) {
    StreamSnapshot stream;
    stream.universe = universe;
    stream.cid = cid_of(++n);
    stream.state = state;
    stream.priority = 100;
    stream.timing.rate = 44.0;
    stream.names.push_back({"Console " + std::to_string(n), 0.0, 0.0});
    stream.senders.push_back(
        {IpAddress::v4(0x0a000000u + static_cast<std::uint32_t>(n)), 5568, 0.0, 0.0});
    in_control += state == StreamState::Live ? 1 : 0;
    s.streams.push_back(stream);
  }
  UniverseSnapshot u;
  u.universe = universe;
  // Rebuilds the CIDs handed out above in the same order, so each entry matches a stream in
  // s.streams.
  for (int i = 1; i <= n; ++i) {
    u.streams.push_back(cid_of(i));
  }
  u.in_control = in_control;
  u.top_priority = in_control > 0 ? 100 : 0;
  // An at_top of 0 means "derive it": one source if anything is live, otherwise none. Two live
  // streams therefore count as one at the top unless the caller passes 2, as the conflict and tie
  // cases do.
  u.sources_at_top = at_top > 0 ? at_top : std::min(in_control, 1);
  u.path.joined = joined;
  u.path.joined_since = joined ? 10.0 : 0.0;
  // Without streams there are no datagrams at all. With them the traffic starts out correctly
  // addressed, so a case that wants another path has to clear this count first.
  if (!streams.empty()) {
    u.path.addressing.datagrams[static_cast<std::size_t>(Addressing::RightGroup)] = 100;
  }
  s.universes.push_back(u);
  // The reference points into s.universes, which the next push_back may reallocate, so callers
  // finish changing this universe before they add another.
  return s.universes.back();
}

TEST(NetworkView, HealthOfEachUniverseAndItsColour) {
  AnalysisSnapshot s;
  s.time = 20.0;
  struct Case {
    int universe;
    UniverseHealth expected;
  };
  add_universe(s, 1, true, {StreamState::Live});
  // The conflict flag is set by hand: add_universe does not work it out from the two live streams.
  add_universe(s, 2, true, {StreamState::Live, StreamState::Live}, 2).conflict = true;
  add_universe(s, 3, true, {StreamState::Lost});
  add_universe(s, 4, true, {StreamState::Terminated});
  add_universe(s, 5, true);
  add_universe(s, 6, false, {StreamState::Live});
  add_universe(s, 7, true, {StreamState::Live});  // a wrong-group finding below
  UniverseSnapshot& unicast_only = add_universe(s, 8, true, {StreamState::Live});
  // Wipes the 100 right-group datagrams from add_universe, so that the five unicast ones are the
  // only traffic. The stream is live, yet the path is what the health must report.
  unicast_only.path.addressing = {};
  unicast_only.path.addressing.datagrams[static_cast<std::size_t>(Addressing::Unicast)] = 5;
  // One live stream is enough for Live, even with a lost one listed before it.
  add_universe(s, 9, true, {StreamState::Lost, StreamState::Live});
  add_universe(s, 10, true, {StreamState::PreviewOnly});
  add_universe(s, 12, true);  // 11 is a gap
  // Two at the top priority that send the same levels (a tie) are no conflict.
  add_universe(s, 13, true, {StreamState::Live, StreamState::Live}, 2).tie = true;
  analysis::Finding wrong_group;
  wrong_group.kind = analysis::FindingKind::WrongGroup;
  wrong_group.universe = 7;
  s.findings.push_back(wrong_group);
  analysis::Finding cleared = wrong_group;
  cleared.universe = 1;
  cleared.active = false;  // a cleared finding no longer counts
  s.findings.push_back(cleared);

  const std::vector<UniverseHealth> health = universe_health(s);
  // Twelve universes were added but thirteen entries come back: there is one for each number up to
  // the highest, so universe n sits at index n - 1 and the gap at 11 reads Unseen.
  ASSERT_EQ(health.size(), 13u);
  const Case cases[] = {
      {1, UniverseHealth::Live},      {2, UniverseHealth::Conflict},  {3, UniverseHealth::Lost},
      {4, UniverseHealth::Ended},     {5, UniverseHealth::Silent},    {6, UniverseHealth::Unjoined},
      {7, UniverseHealth::WrongPath}, {8, UniverseHealth::WrongPath}, {9, UniverseHealth::Live},
      {10, UniverseHealth::Live},     {11, UniverseHealth::Unseen},   {12, UniverseHealth::Silent},
      {13, UniverseHealth::Live},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health[static_cast<std::size_t>(c.universe) - 1], c.expected) << c.universe;
  }

  // Without any join known (a capture), data that arrives is just live.
  AnalysisSnapshot capture;
  // The same universe as number 6 above, which is Unjoined there because other universes in that
  // snapshot are joined.
  add_universe(capture, 1, false, {StreamState::Live});
  EXPECT_EQ(universe_health(capture), std::vector<UniverseHealth>{UniverseHealth::Live});

  // Every state has its own colour and name.
  QSet<QRgb> colours;
  QSet<QString> names;
  // A set drops duplicates, so two states sharing a colour or a name would leave it smaller than
  // the count. The cast relies on the enum values running from 0 without gaps.
  for (std::size_t h = 0; h < UNIVERSE_HEALTH_COUNT; ++h) {
    colours.insert(health_color(static_cast<UniverseHealth>(h)).rgb());
    names.insert(health_text(static_cast<UniverseHealth>(h)));
  }
  EXPECT_EQ(colours.size(), static_cast<qsizetype>(UNIVERSE_HEALTH_COUNT));
  EXPECT_EQ(names.size(), static_cast<qsizetype>(UNIVERSE_HEALTH_COUNT));
  EXPECT_EQ(health_color(UniverseHealth::Conflict), QColor("#ff4444"));
}

TEST(NetworkView, CellsTooltipsAndSideFigures) {
  auto s = std::make_shared<AnalysisSnapshot>();
  s->time = 20.0;
  // Universes 1 to 3 get one live stream each and 4 to 40 get none.
  for (int u = 1; u <= 40; ++u) {
    UniverseSnapshot& universe = add_universe(
        *s, u, true, u <= 3 ? std::vector{StreamState::Live} : std::vector<StreamState>{});
    if (u <= 3) {
      // Gives 2, 4 and 6 ms. With the 40 ms of universe 7 below, the sorted times are 2, 4, 6 and
      // 40, and the summary's median of 6 ms is the upper of the two middle values.
      universe.path.join_to_first_packet = 0.002 * u;
    }
  }
  s->universes[6].path.join_to_first_packet = 0.040;  // universe 7 answered late, then went quiet
  // The markup must come out escaped in the tooltip, which is itself rich text; the Japanese part
  // checks that the name survives as UTF-8.
  s->streams[0].names.front().name = "<b>FOH</b> 照明卓 B（舞台袖）";
  analysis::Finding finding;
  finding.kind = analysis::FindingKind::SequenceErrors;
  finding.severity = analysis::Severity::Warning;
  finding.universe = 1;
  finding.text = "3 packets lost";
  s->findings.push_back(finding);

  NetworkPanel panel;
  panel.resize(900, 360);
  panel.show();
  // Cell positions and the column count depend on the laid-out size, so the panel is on screen
  // before the map is asked about them.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  panel.set_interface(QStringLiteral("eth0 (192.168.1.20)"));
  // The first two figures are the kernel drops and the queue drops that the summary is checked
  // for.
  panel.set_snapshot(s, {3, 1, 0});

  NetworkMap* map = panel.map();
  ASSERT_EQ(map->health().size(), 40u);
  EXPECT_EQ(map->columns() % 10, 0);  // rows of ten on a wide panel
  // Goes from universe to rectangle and back, at the first cell, around the step from 10 to 11 and
  // at the last cell.
  for (const int u : {1, 2, 10, 11, 40}) {
    EXPECT_EQ(map->universe_at(map->cell_rect(u).center()), u) << u;
  }
  EXPECT_EQ(map->universe_at(QPoint(0, 0)), 0);  // the row labels are no cell

  const QString tip = map->tooltip_for(1);
  for (const char* part : {"Universe 1</b>: live", "&lt;b&gt;FOH&lt;/b&gt; 照明卓 B（舞台袖）",
                           "10.0.0.1", "Rate: 44.0 packets/s", "first packet 2 ms after the join",
                           "100 to its group", "warning: 3 packets lost"}) {
    EXPECT_TRUE(tip.contains(QString::fromUtf8(part))) << part << "\n" << tip.toStdString();
  }
  // The snapshot time of 20.0 less the join at 10.0 gives the ten seconds.
  EXPECT_TRUE(map->tooltip_for(20).contains(QStringLiteral("joined 10.0 s ago, no packet yet")));

  EXPECT_TRUE(panel.findChild<QLabel*>(QStringLiteral("network_interface"))
                  ->text()
                  .contains(QStringLiteral("eth0 (192.168.1.20)")));
  // Four of the 40 joined universes have a time to their first packet, which leaves 36 without
  // one.
  const QString summary = panel.summary_text();
  for (const char* part : {"heard: 3", "joined: 40", "median 6 ms", "slowest 40 ms (universe 7)",
                           "no packet yet: 36", "Kernel drops: 3", "queue drops: 1"}) {
    EXPECT_TRUE(summary.contains(QString::fromUtf8(part))) << part << "\n" << summary.toStdString();
  }
  auto* joins = panel.findChild<QTableView*>(QStringLiteral("network_joins"));
  ASSERT_EQ(joins->model()->rowCount(), 40);
  EXPECT_EQ(joins->model()->index(0, 2).data().toString(), "2 ms");
  EXPECT_EQ(joins->model()->index(39, 2).data().toString(), "waiting");
  // The legend counts 37 silent universes, one more than the 36 still waiting: universe 7 did get
  // a first packet but has no stream now.
  EXPECT_TRUE(panel
                  .findChild<QLabel*>(
                      QStringLiteral("legend_%1").arg(static_cast<int>(UniverseHealth::Silent)))
                  ->text()
                  .contains(QStringLiteral("(37)")));
}

// Every universe joined: the cells shrink, the map scrolls, and the last universe is reachable.
TEST(NetworkView, EveryPossibleUniverse) {
  auto s = std::make_shared<AnalysisSnapshot>();
  // Room for all of them up front spares the repeated copying of a growing list.
  s->universes.reserve(63999);
  for (int u = 1; u <= 63999; ++u) {
    add_universe(*s, u, true);
  }
  NetworkPanel panel;
  panel.resize(1200, 500);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  panel.set_snapshot(s, {});
  NetworkMap* map = panel.map();
  ASSERT_EQ(map->health().size(), 63999u);
  EXPECT_LT(map->cell_size(), 8);
  // Scrolling comes before cell_rect, whose result is in viewport coordinates and so depends on
  // the scroll position.
  map->verticalScrollBar()->setValue(map->verticalScrollBar()->maximum());
  const QRect last = map->cell_rect(63999);
  EXPECT_TRUE(map->viewport()->rect().contains(last)) << last.y();
  EXPECT_EQ(map->universe_at(last.center()), 63999);
  // Grabbing renders the viewport, so the painting code also runs with the full map at its far
  // end.
  EXPECT_FALSE(map->viewport()->grab().isNull());
}

}  // namespace
}  // namespace tessara
