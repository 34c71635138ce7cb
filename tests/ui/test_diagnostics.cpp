// The diagnostics panels against hand-made analysis values: the explainer's sentence for each
// merge case, the sources table's rows, the status bar's figures, the events' file lines.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>

#include "ui/channel_view.h"
#include "ui/diagnostics_ui.h"
#include "ui/events_panel.h"
#include "ui/merge_explainer.h"
#include "ui/sources_table.h"
#include "ui/status_line.h"
#include "ui/universe_output.h"
#include "ui/view_words.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using analysis::AddressMerge;
using analysis::MergeCandidate;
using analysis::UniverseMerge;

// Puts n in the last byte and leaves the other fifteen at zero, so a CID's text ends in n as two
// hex digits: cid_of(5) ends in 05, which a filter test below relies on. Start from 1, because
// cid_of(0) equals Cid{}, the value a finding about a whole universe carries here.
Cid cid_of(std::uint8_t n) {
  Cid cid{};
  cid[15] = n;
  return cid;
}

// Builds a source that sends one level on all its addresses. Leaving pap out gives a source
// without per-address priority; passing 0 gives one that uses it but does not source its
// addresses. These two cases must stay apart, which is why the argument is an optional and not a
// plain number.
MergeCandidate candidate(std::uint8_t n, const char* name, int priority, std::uint8_t level,
                         std::optional<std::uint8_t> pap = std::nullopt, int slots = 512) {
  MergeCandidate c;
  c.cid = cid_of(n);
  c.name = name;
  // The sender becomes 10.0.0.n, so candidate 1 is 10.0.0.1. An unnamed source is expected under
  // that address in the explainer's sentence.
  c.sender = IpAddress::v4(0x0a000000u + n);
  c.priority = priority;
  c.slot_count = static_cast<std::uint16_t>(slots);
  c.uses_pap = pap.has_value();
  c.levels.fill(level);
  for (int a = 0; a < slots; ++a) {
    // Without per-address priorities the slots repeat the universe priority, while uses_pap stays
    // false. Slots past the packet's length are not written, so a source with 0 slots keeps the
    // array as it was constructed.
    c.pap[static_cast<std::size_t>(a)] = pap ? *pap : static_cast<std::uint8_t>(priority);
  }
  return c;
}

// The merge of address 1 as the analysis computes it, worked out here from the candidates.
UniverseMerge merge_of(std::vector<MergeCandidate> candidates) {
  UniverseMerge m;
  m.universe = 1;
  m.candidates = std::move(candidates);
  // The first pass fills the result for a receiver that ignores 0xDD, the second the one for a
  // receiver that honours it. Just index 0 is worked out, so a merge made here can be explained
  // for address 1 and no other.
  for (int with = 0; with < 2; ++with) {
    AddressMerge& out = with ? m.with_pap[0] : m.without_pap[0];
    for (std::size_t i = 0; i < m.candidates.size(); ++i) {
      const MergeCandidate& c = m.candidates[i];
      // A source drops out before it is counted if it sends no slots, or if 0xDD is honoured and
      // its value is 0. In the pass without 0xDD the second reason does not apply, so "Console B"
      // at 0xDD 0 takes part there with its universe priority of 100.
      if (c.slot_count == 0 || (with && c.uses_pap && c.pap[0] == 0)) {
        continue;
      }
      const int p = with && c.uses_pap ? c.pap[0] : c.priority;
      ++out.sources;
      // The test for a negative winner lets the first source that counts take the address even at
      // priority 0, where no comparison of priorities could succeed.
      if (out.winner < 0 || p > out.priority) {
        // A higher priority starts the tie count again at 1 but carries the number of sources
        // over. With Main at 0xDD 150 and level 200, then Backup at 100, the result is level 200,
        // priority 150, one winner out of two sources, index 0.
        out = {c.levels[0], static_cast<std::uint8_t>(p), 1, out.sources,
               static_cast<std::int16_t>(i)};
      } else if (p == out.priority) {
        ++out.winners;
        // Among equal priorities the highest level wins. Without 0xDD the first case runs 200,
        // 180, 255 at priority 100: three winners, level 255, index 2. The comparison is strict,
        // so at equal levels the source listed first stays the winner.
        if (c.levels[0] > out.level) {
          out.level = c.levels[0];
          out.winner = static_cast<std::int16_t>(i);
        }
      }
    }
  }
  return m;
}

// Each case goes through merge_of and then explain_address, and the whole sentence is compared, so
// a change of wording, of order or of punctuation in the explainer fails here.
TEST(MergeExplainer, OneSentencePerMergeCase) {
  struct Case {
    const char* what;
    std::vector<MergeCandidate> candidates;
    // Chooses the receiver whose view is explained: true honours 0xDD, false goes by universe
    // priority. The first two cases share their candidates and differ in this flag, and the winner
    // changes from Main Console to Console B.
    bool with_pap;
    QString sentence;
  };
  const std::vector<Case> cases = {
      {"per-address winner, a loser and a source at 0xDD 0",
       {candidate(1, "Main Console", 100, 200, 150), candidate(2, "Backup", 100, 180),
        candidate(3, "Console B", 100, 255, 0)},
       true,
       "Main Console wins at priority 150 (per-address); Backup at 100 is ignored; Console B is "
       "not sourcing this address (0xDD = 0)."},
      {"the same seen by a receiver without 0xDD: a three-way tie",
       {candidate(1, "Main Console", 100, 200, 150), candidate(2, "Backup", 100, 180),
        candidate(3, "Console B", 100, 255, 0)},
       false,
       "Console B wins with level 255, the highest of 3 sources tied at priority 100 (universe; "
       "highest takes precedence); Main Console at 100 sends the lower level 200; Backup at 100 "
       "sends the lower level 180."},
      {"universe priority decides",
       {candidate(1, "A", 100, 10), candidate(2, "B", 90, 255)},
       true,
       "A wins at priority 100 (universe); B at 90 is ignored."},
      {"a short packet does not source the address; unnamed sources go by address",
       {candidate(1, "", 50, 10), candidate(2, "Short", 100, 255, std::nullopt, 0)},
       true,
       "10.0.0.1 wins at priority 50 (universe); Short is not sourcing this address (it sends 0 "
       "slots)."},
      {"nobody sources it",
       {candidate(1, "Only", 100, 10, 0)},
       true,
       "Nobody sources this address: it outputs 0; Only is not sourcing this address (0xDD = 0)."},
      {"no candidate at all",
       {},
       true,
       "No source is in control of universe 1: address 1 outputs 0."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain_address(merge_of(c.candidates), 1, c.with_pap), c.sentence) << c.what;
  }
}

// The panel gets its universe and merge first and is then asked about address 1. The name "Backup
// <b>" has to come through unchanged, which shows that a source's name is not taken for markup in
// the explanation.
TEST(UniverseOutput, ExplainerFollowsTheReceiverToggle) {
  UniverseOutputPanel panel;
  const UniverseMerge merge =
      merge_of({candidate(1, "Main Console", 100, 200, 150), candidate(2, "Backup <b>", 100, 180)});
  panel.set_universe(1);
  panel.set_merge(merge, nullptr);
  panel.explain(1);
  // The sentence is looked for at the end because the explanation also holds a line of figures for
  // each source, checked next.
  EXPECT_TRUE(panel.explanation().endsWith(
      "Main Console wins at priority 150 (per-address); Backup <b> at 100 is ignored."))
      << panel.explanation().toStdString();
  EXPECT_TRUE(panel.explanation().contains("Main Console: level 200, 0xDD 150"));
  // Ticking the box must rewrite the explanation without another call of explain. Both sources
  // then stand at priority 100, and Main Console wins the tie with 200 against 180.
  panel.findChild<QCheckBox*>("without_pap")->setChecked(true);
  EXPECT_TRUE(panel.explanation().contains("Main Console wins with level 200, the highest of 2"))
      << panel.explanation().toStdString();
}

// A source keeps its colour wherever it shows: on two universes where it is a different
// candidate, and from one run to the next (the colour comes from the CID alone). The legend gives
// each source a letter on a swatch of its colour, the height of the text.
TEST(UniverseOutput, ASourceKeepsItsColourOnEveryUniverseAndRun) {
  // CID 7 is the first candidate here and the second in the other merge, and it wins address 1 in
  // both with priority 100. A colour taken from the position in the list would therefore differ
  // between the two tiles.
  UniverseMerge first = merge_of({candidate(7, "Main", 100, 200), candidate(8, "Other", 90, 10)});
  UniverseMerge second = merge_of({candidate(9, "Third", 80, 10), candidate(7, "Main", 100, 200)});
  // merge_of sets universe 1, so the second merge has to be renumbered to match the universe its
  // panel is set to.
  second.universe = 2;
  const auto tile_colour = [](const UniverseMerge& merge) {
    UniverseOutputPanel panel;
    panel.set_universe(merge.universe);
    panel.set_merge(merge, nullptr);
    OutputGrid& grid = *panel.grid();
    // The grid is never shown or laid out, so it needs a size of its own before grab renders it;
    // the sampled pixel depends on that size.
    grid.resize(grid.sizeHint());
    const QImage image = grid.grab().toImage();
    return QColor(image.pixel(20, 3));  // address 1's tile, clear of its labels
  };
  EXPECT_EQ(tile_colour(first), tile_colour(second));
  // The same CID, the same colour in every run; another source, another colour.
  EXPECT_EQ(source_colour(cid_of(7)), QColor(0x10, 0xb9, 0x81));
  EXPECT_NE(source_colour(cid_of(7)), source_colour(cid_of(9)));

  UniverseOutputPanel panel;
  panel.set_universe(2);
  panel.set_merge(second, nullptr);
  const QString legend = panel.findChild<QLabel*>("output_legend")->text();
  // The letter follows the position among the candidates, the colour follows the CID: CID 7 is
  // second on this universe and so gets B, with the same colour it has on universe 1.
  EXPECT_TRUE(legend.contains(
      QStringLiteral("background-color:%1; color:#0d0d0f;\"><b>&nbsp;B&nbsp;</b></span> Main")
          .arg(source_colour(cid_of(7)).name())))
      << legend.toStdString();
}

analysis::StreamSnapshot stream(int universe, std::uint8_t n, const char* name,
                                analysis::StreamState state) {
  // A stream from 10.0.0.n at priority 100 and 44 packets a second. Tests below add up that rate
  // and search for that address, so changing either value changes their expected texts.
  analysis::StreamSnapshot s;
  s.cid = cid_of(n);
  s.universe = universe;
  s.state = state;
  s.names = {{name, 0, 0}};
  s.senders = {{IpAddress::v4(0x0a000000u + n), 5568, 0, 0}};
  s.priority = 100;
  s.timing.rate = 44.0;
  return s;
}

TEST(SourcesTable, RowsFilterAndErrorReset) {
  analysis::AnalysisSnapshot snap;
  snap.streams = {stream(1, 1, "Main Console", analysis::StreamState::Live),
                  stream(1, 2, "Media server", analysis::StreamState::Terminated),
                  stream(2, 3, "照明卓 B", analysis::StreamState::Lost),
                  stream(3, 4, "Preview desk", analysis::StreamState::PreviewOnly)};
  // Only the first stream gets errors, per-address priority, a tie and a sync address, so the
  // other rows show what each column reads when there is nothing to report.
  snap.streams[0].sequence.gaps = 2;
  snap.streams[0].sequence.lost = 5;
  snap.streams[0].pap_active = true;
  snap.streams[0].winning = analysis::Winning::Tie;
  snap.streams[0].sync_address = 7000;
  snap.sync = {analysis::SyncSnapshot{7000, 10, 44.0, 0, 1.0, {}, {}, true, false}};
  // The finding names both universe 1 and CID 1, which ties it to the first row; the other three
  // rows must keep an empty findings cell.
  analysis::Finding finding;
  finding.kind = analysis::FindingKind::SequenceErrors;
  finding.universe = 1;
  finding.cid = cid_of(1);
  snap.findings = {finding};

  SourcesPanel panel;
  panel.set_snapshot(snap);
  SourcesTableModel& m = *panel.model();
  // Reads the source model, whose rows follow the snapshot's order. Filters act on the proxy, so
  // these row numbers stay valid whatever text is set there.
  const auto cell = [&](int row, int column) { return m.index(row, column).data().toString(); };
  struct Row {
    QString state, merge, gaps, pap, sync, findings;
  };
  const std::vector<Row> rows = {{"live", "tie", "2/5", "yes", "7000 lost", "sequence_errors"},
                                 {"ended", "—", "0/0", "no", "—", ""},
                                 {"lost", "—", "0/0", "no", "—", ""},
                                 {"preview only", "—", "0/0", "no", "—", ""}};
  ASSERT_EQ(m.rowCount(), 4);
  for (int r = 0; r < 4; ++r) {
    const Row& want = rows[static_cast<std::size_t>(r)];
    EXPECT_EQ(cell(r, SourcesTableModel::State), want.state) << r;
    EXPECT_EQ(cell(r, SourcesTableModel::Merge), want.merge) << r;
    EXPECT_EQ(cell(r, SourcesTableModel::GapsLost), want.gaps) << r;
    EXPECT_EQ(cell(r, SourcesTableModel::PerAddress), want.pap) << r;
    EXPECT_EQ(cell(r, SourcesTableModel::Sync), want.sync) << r;
    EXPECT_EQ(cell(r, SourcesTableModel::Findings), want.findings) << r;
  }
  EXPECT_EQ(cell(2, SourcesTableModel::Ip), "10.0.0.3");

  // Filter on name, IP, CID and universe only.
  panel.proxy()->set_text("照明");
  EXPECT_EQ(panel.proxy()->rowCount(), 1);
  panel.proxy()->set_text("10.0.0.4");
  EXPECT_EQ(panel.proxy()->rowCount(), 1);
  panel.proxy()->set_text("live");  // a state, not a field the filter matches
  EXPECT_EQ(panel.proxy()->rowCount(), 0);
  panel.proxy()->set_text("");
  EXPECT_EQ(panel.proxy()->rowCount(), 4);

  // Errors count from the reset; new ones show again.
  m.reset_errors();
  // The reset takes the present 2 gaps and 5 lost as the starting point. When the stream's totals
  // grow to 3 and 6, the cell shows the difference, 1/1.
  EXPECT_EQ(cell(0, SourcesTableModel::GapsLost), "0/0");
  snap.streams[0].sequence.gaps = 3;
  snap.streams[0].sequence.lost = 6;
  panel.set_snapshot(snap);
  EXPECT_EQ(cell(0, SourcesTableModel::GapsLost), "1/1");

  // Double-click gives the universe list's key of the stream.
  QList<QVariant> opened;
  QObject::connect(&panel, &SourcesPanel::stream_activated,
                   [&](int u, const QString& ip, const QString& name) {
                     opened = {u, ip, name};
                   });
  // The view works on the proxy, so the signal has to carry a proxy index. The filter must be
  // empty by now: a row filtered out would map to an invalid index. The slot runs within the emit,
  // so the result can be checked right after it.
  Q_EMIT panel.view()->doubleClicked(panel.proxy()->mapFromSource(m.index(2, 0)));
  EXPECT_EQ(opened, (QList<QVariant>{2, QString("10.0.0.3"), QString("照明卓 B")}));
}

// "u:5" isolates universe 5; a bare 5 matches it anywhere in the universe, name, IP or CID.
TEST(SourcesTable, UniverseWordIsolatesOneUniverse) {
  analysis::AnalysisSnapshot snap;
  // The third stream is on universe 2 but has n = 5, so its address and CID contain a 5. It
  // separates the two searches: a bare 5 finds it, "u:5" must not.
  snap.streams = {stream(5, 1, "Main desk", analysis::StreamState::Live),
                  stream(15, 2, "Backup desk", analysis::StreamState::Live),
                  stream(2, 5, "Media", analysis::StreamState::Live),
                  stream(5, 6, "Media", analysis::StreamState::Live)};
  SourcesPanel panel;
  panel.set_snapshot(snap);
  const auto universes = [&](const QString& text) {
    panel.proxy()->set_text(text);
    QList<int> out;
    for (int r = 0; r < panel.proxy()->rowCount(); ++r) {
      // Packs a row into one number: the universe times ten, plus 1 if the name is "Media".
      // Universe 5 thus gives 50 for "Main desk" and 51 for "Media".
      out << panel.proxy()->index(r, SourcesTableModel::Universe).data().toInt() * 10 +
                 (panel.proxy()->index(r, SourcesTableModel::Name).data().toString() == "Media");
    }
    // Sorting makes the comparison independent of the order in which the proxy lists its rows.
    std::sort(out.begin(), out.end());
    return out;
  };
  // The universe word and a name narrow the result together, in either order: "u:5 media" leaves
  // 51 and "media u:2" leaves 21.
  const std::pair<const char*, QList<int>> cases[] = {
      {"5", {21, 50, 51, 150}},                       // universes 5 and 15, the CID ending in 05
      {"u:5", {50, 51}},                              // universe 5 alone
      {" U:5 ", {50, 51}},                            // any case, spaces around
      {"universe:15", {150}},   {"u:5 media", {51}},  // and a name
      {"media u:2", {21}},      {"u:0", {}},
      {"u:70000", {}},          {"u:", {}},  // not a universe word: matched as text
  };
  for (const auto& [text, rows] : cases) {
    EXPECT_EQ(universes(QString::fromUtf8(text)), rows) << text;
  }
}

TEST(ListTooltip, DetailsOfAStreamFromTheSnapshot) {
  analysis::AnalysisSnapshot s;
  for (const auto& [n, state] : {std::pair(1, analysis::StreamState::Live),
                                 std::pair(2, analysis::StreamState::Terminated)}) {
    analysis::StreamSnapshot stream;
    stream.universe = 1;
    stream.cid = cid_of(static_cast<std::uint8_t>(n));
    stream.state = state;
    stream.in_control = state == analysis::StreamState::Live;
    stream.winning = stream.in_control ? analysis::Winning::InControl : analysis::Winning::None;
    stream.timing.rate = 44.0;
    s.streams.push_back(stream);
  }
  // Adds a finding to the snapshot at once. Universe 0 stands for a finding about a CID wherever
  // it sends, and an empty CID for one about the whole universe.
  const auto finding = [&s](int universe, Cid cid, const char* text, bool active = true) {
    analysis::Finding f;
    f.universe = universe;
    f.cid = cid;
    f.severity = analysis::Severity::Warning;
    f.text = text;
    f.active = active;
    s.findings.push_back(f);
  };
  // Of these six, the first three concern stream 1 on universe 1. The others fail on the CID, on
  // the universe and on being active, one reason each, so a dropped condition shows up as an extra
  // line in the tooltip.
  finding(1, cid_of(1), "its own");
  finding(0, cid_of(1), "its CID anywhere");
  finding(1, Cid{}, "its universe");
  finding(1, cid_of(2), "another stream's");
  finding(2, Cid{}, "another universe's");
  finding(1, cid_of(1), "cleared", false);

  const std::optional<EntryDetails> live = entry_details(s, 1, cid_of(1));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->state, "live, in control");
  EXPECT_EQ(live->rate, 44.0);
  // The findings keep the snapshot's order, each with its severity in front.
  EXPECT_EQ(live->findings, QStringList({"warning: its own", "warning: its CID anywhere",
                                         "warning: its universe"}));
  EXPECT_EQ(entry_details(s, 1, cid_of(2))->state, "ended (stream terminated)");
  // Universe and CID must both match a stream: CID 3 is nowhere in the snapshot, and CID 1 is
  // there but not on universe 2.
  EXPECT_FALSE(entry_details(s, 1, cid_of(3)).has_value());
  EXPECT_FALSE(entry_details(s, 2, cid_of(1)).has_value());
}

TEST(StatusLine, FiguresFromOneSnapshot) {
  analysis::AnalysisSnapshot snap;
  // The lost stream counts among the 3 streams and gives the second universe, but its rate is left
  // out: 2 live streams at 44 make 88 packets/s, not 132.
  snap.streams = {stream(1, 1, "a", analysis::StreamState::Live),
                  stream(1, 2, "b", analysis::StreamState::Live),
                  stream(2, 3, "c", analysis::StreamState::Lost)};
  snap.counters.rejected = 7;
  analysis::Finding error;
  error.severity = analysis::Severity::Error;
  analysis::Finding warning;
  warning.severity = analysis::Severity::Warning;
  // A third warning that is no longer active; the expected total stays at 2 warnings.
  analysis::Finding cleared = warning;
  cleared.active = false;
  snap.findings = {error, warning, warning, cleared};
  StatusLine line;
  // Kernel drops are passed in separately because they are not part of the analysis snapshot.
  line.set_figures(status_figures(snap, 12));
  EXPECT_EQ(line.text(), "88 packets/s · 3 streams · 2 universes · 7 invalid · 12 kernel drops");
  EXPECT_EQ(line.findings_text(), "Findings: 1 error · 2 warnings · 0 info");

  // Counts of one take the singular, every other count the plural.
  snap.streams.resize(1);
  snap.findings = {warning, cleared};
  snap.counters.rejected = 0;
  line.set_figures(status_figures(snap, 1));
  EXPECT_EQ(line.text(), "44 packets/s · 1 stream · 1 universe · 0 invalid · 1 kernel drop");
  EXPECT_EQ(line.findings_text(), "Findings: 0 errors · 1 warning · 0 info");

  // E1.31's neighbours are named, each under its own name, once one was heard.
  snap.counters.neighbours[static_cast<std::size_t>(e131::Neighbour::DraftSacn)] = 3;
  snap.counters.neighbours[static_cast<std::size_t>(e131::Neighbour::Llrp)] = 5;
  line.set_figures(status_figures(snap, 1));
  EXPECT_EQ(line.text(),
            "44 packets/s · 1 stream · 1 universe · 0 invalid · 3 draft sACN · 5 LLRP · 1 kernel "
            "drop");
}

TEST(EventsPanel, FindingsOnTopEventsNewestFirstAndSavedLines) {
  EventsPanel panel;
  analysis::Event started;
  started.id = 1;
  started.kind = analysis::EventKind::StreamStarted;
  started.universe = 1;
  started.name = "Main, \"A\"";
  // A double of this size moves in steps of about 0.24 microseconds, so .999 and .004 are not held
  // exactly. The time cells are compared to the millisecond below, and cutting off the fraction
  // instead of rounding could show one millisecond too few.
  started.time = 1'700'000'000.250;
  analysis::Event lost = started;
  lost.id = 2;
  lost.time = 1'700'000'000.999;
  lost.kind = analysis::EventKind::StreamLost;
  // Events go in oldest first, as they happen, while the table is expected newest first. The rows
  // are read after refresh has been called.
  panel.add_events({started, lost});
  analysis::Finding finding;
  finding.kind = analysis::FindingKind::SourcesExceeded;
  finding.severity = analysis::Severity::Warning;
  finding.text = "5 sources";
  panel.set_findings({finding});
  panel.refresh();
  QTableWidget* t = panel.table();
  ASSERT_EQ(t->rowCount(), 3);
  EXPECT_TRUE(t->item(0, 1)->text().startsWith("ACTIVE Too many sources"));
  EXPECT_TRUE(t->item(0, 1)->toolTip().startsWith("More sources are in control"));
  EXPECT_TRUE(t->item(1, 1)->toolTip().startsWith("No levels came from the source"));
  EXPECT_EQ(t->item(1, 1)->text(), "Stream lost");
  EXPECT_EQ(t->item(2, 1)->text(), "Stream started");
  EXPECT_TRUE(t->item(0, 1)->font().bold());

  // The finding clears and a new event comes: the rows move up and down, and no cell keeps what
  // the finding's row looked like.
  analysis::Event back = started;
  back.id = 3;
  back.kind = analysis::EventKind::StreamRecovered;
  back.time = 1'700'000'001.004;
  panel.add_events({back});
  // set_findings replaces the list, so an empty one removes the finding's row, whereas add_events
  // adds to the events already held.
  panel.set_findings({});
  panel.refresh();
  // This panel holds the same three events but never had a finding. Comparing text, weight and
  // colour cell by cell shows whether a reused row kept the bold type or colour of the finding
  // that stood there.
  EventsPanel fresh;
  fresh.add_events({started, lost, back});
  fresh.refresh();
  ASSERT_EQ(t->rowCount(), 3);
  EXPECT_EQ(t->item(0, 1)->text(), "Stream back");
  const qint64 times_ms[] = {1'700'000'001'004, 1'700'000'000'999, 1'700'000'000'250};
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(t->item(row, 0)->text(),
              QDateTime::fromMSecsSinceEpoch(times_ms[row]).toString("HH:mm:ss.zzz"));
  }
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < t->columnCount(); ++column) {
      const QTableWidgetItem* now = t->item(row, column);
      const QTableWidgetItem* made = fresh.table()->item(row, column);
      EXPECT_EQ(now->text(), made->text()) << row << "," << column;
      EXPECT_EQ(now->font().bold(), made->font().bold()) << row << "," << column;
      EXPECT_EQ(now->foreground().color(), made->foreground().color()) << row << "," << column;
    }
  }

  QTemporaryDir dir;
  ASSERT_TRUE(panel.save(dir.filePath("e.csv")));
  QFile csv(dir.filePath("e.csv"));
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(csv.readAll()).split('\n', Qt::SkipEmptyParts);
  // A heading line and three events; the finding has been cleared and adds nothing.
  ASSERT_EQ(lines.size(), 4);
  // The name holds a comma and quotes, so CSV has to wrap the field in quotes and double those
  // inside it. All three events share the name, so the check does not depend on which comes first.
  EXPECT_TRUE(lines[1].contains(",\"Main, \"\"A\"\"\",")) << lines[1].toStdString();
  EXPECT_TRUE(event_json(lost).contains("\"kind\":\"stream_lost\""));
  // The folder "missing" does not exist, so the file cannot be created and save has to report
  // that.
  EXPECT_FALSE(panel.save(dir.filePath("missing/e.jsonl")));
}

// Gives one column's texts from top to bottom. Each cell must have an item, since the pointer is
// used without a check.
QStringList column(const QTableWidget& t, int c) {
  QStringList out;
  for (int row = 0; row < t.rowCount(); ++row) {
    out << t.item(row, c)->text();
  }
  return out;
}

// Active findings stay where they are and show when they began, however often they come again.
TEST(EventsPanel, ActiveFindingsKeepTheirStartAndPlace) {
  const double t0 = 1'700'000'000.0;
  const auto finding = [&](std::uint64_t id, analysis::FindingKind kind, double first) {
    analysis::Finding f;
    f.id = id;
    f.kind = kind;
    f.first_time = t0 + first;
    f.last_time = t0 + first;
    f.count = 1;
    return f;
  };
  // In no order of time, as a snapshot may list them; two began at the same instant.
  std::vector<analysis::Finding> findings = {
      finding(1, analysis::FindingKind::SlowKeepalive, 5.0),
      finding(2, analysis::FindingKind::SequenceErrors, 10.0),
      finding(3, analysis::FindingKind::Unicast, 5.0)};
  EventsPanel panel;
  QStringList first_times;
  // Each pass moves last_time on, raises the counts by 7 and hands the findings over in another
  // order. Rows placed by last time, by count or by the order of the list would move or change
  // their time.
  for (int second = 0; second < 3; ++second) {
    for (analysis::Finding& f : findings) {
      f.last_time = t0 + 20.0 + second;
      f.count += 7;
    }
    std::rotate(findings.begin(), findings.begin() + 1, findings.end());
    panel.set_findings(findings);
    panel.refresh();
    const QTableWidget& t = *panel.table();
    ASSERT_EQ(t.rowCount(), 3);
    // The repeat count at the end of a title grows with every pass (8, 15, 22), so it is cut off
    // before comparing. The latest start comes first, and the two that began at the same instant
    // must keep one order although the list is rotated.
    EXPECT_EQ(column(t, 1).replaceInStrings(QRegularExpression(" ×\\d+$"), QString()),
              QStringList(
                  {"ACTIVE Sequence errors", "ACTIVE Sent by unicast", "ACTIVE Slow keep-alive"}));
    const QStringList times = column(t, 0);
    // The finding that began 10 seconds in shows that start, not its last_time of 20 seconds or
    // more.
    EXPECT_EQ(times[0], QDateTime::fromMSecsSinceEpoch(1'700'000'010'000).toString("HH:mm:ss.zzz"));
    if (second > 0) {
      EXPECT_EQ(times, first_times);
    }
    first_times = times;
  }
}

// Rows read with the catalogue's titles; universes left without any source get one line.
TEST(EventsPanel, TitlesAndOneLineForUniversesLeftWithoutSource) {
  const double t0 = 1'700'000'000.0;
  std::uint64_t id = 0;
  // Ids rise in the order of the calls. Inside a braced list the calls run from left to right, so
  // the ids follow the order in which the events are written.
  const auto event = [&](analysis::EventKind kind, int universe, double time,
                         bool last_source = false) {
    analysis::Event e;
    e.id = ++id;
    e.kind = kind;
    e.universe = universe;
    e.time = t0 + time;
    e.last_source = last_source;
    return e;
  };
  using K = analysis::EventKind;
  analysis::Event raised = event(K::FindingRaised, 7, 1.0);
  raised.finding = analysis::FindingKind::SlowKeepalive;
  // A console ends universes 30-33; 15 keeps its other source; 5 is lost later.
  EventsPanel panel;
  panel.add_events({raised, event(K::StreamTerminated, 30, 2.0, true),
                    event(K::StreamTerminated, 15, 2.1),
                    event(K::StreamTerminated, 31, 2.1, true)});
  // The four universes arrive in two batches and out of order, 30 and 31, then 33 and 32, and
  // still have to end up in one line.
  panel.add_events({event(K::StreamTerminated, 33, 2.2, true),
                    event(K::StreamTerminated, 32, 2.3, true), event(K::StreamLost, 5, 9.0, true)});
  panel.refresh();
  const QTableWidget& t = *panel.table();
  // Seven events and two summary lines make nine rows, each summary above the events it sums up.
  // Universe 15 adds an ended stream but stays out of the range, as last_source is false. Universe
  // 5 went 6.7 seconds after the last of the others and gets a line of its own.
  EXPECT_EQ(column(t, 1), QStringList({"Universe 5 now has no source", "Stream lost",
                                       "Universes 30\u201333 now have no source", "Stream ended",
                                       "Stream ended", "Stream ended", "Stream ended",
                                       "Stream ended", "Finding raised: Slow keep-alive"}));
  // A raised finding's row explains the kind of finding it carries, here the slow keep-alive.
  EXPECT_TRUE(t.item(8, 1)->toolTip().startsWith("A source left more than 1.25 s"));

  auto* universe = panel.findChild<QSpinBox*>(QStringLiteral("events_universe"));
  // Setting the value refilters the table without a call of refresh. The summary line is narrowed
  // too: for universe 31 it names that universe instead of the range.
  universe->setValue(31);
  EXPECT_EQ(column(t, 1), QStringList({"Universe 31 now has no source", "Stream ended"}));
  universe->setValue(15);
  EXPECT_EQ(column(t, 1), QStringList({"Stream ended"}));
  // 0 lifts the universe filter. This has to come before the kind is chosen, because the raised
  // finding is on universe 7 and would stay hidden behind the filter for 15.
  universe->setValue(0);
  auto* kind = panel.findChild<QComboBox*>(QStringLiteral("events_kind"));
  kind->setCurrentIndex(kind->findText(QStringLiteral("Finding raised")));
  // Choosing a kind removes the summary lines as well as the events of other kinds.
  EXPECT_EQ(column(t, 1), QStringList({"Finding raised: Slow keep-alive"}));
}

}  // namespace
}  // namespace tessara

namespace tessara {
namespace {

// Percent is of 255 and rounded: 10 is 3.9 % and reads 4, where cutting off would give 3, and 128
// is 50.2 % and reads 50. Hex has two capital digits with a leading zero, so 10 reads 0A.
TEST(LevelFormat, DecimalPercentHex) {
  const struct {
    int value;
    const char* decimal;
    const char* percent;
    const char* hex;
  } cases[] = {{0, "0", "0", "00"},
               {10, "10", "4", "0A"},
               {128, "128", "50", "80"},
               {255, "255", "100", "FF"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_level(c.value, LevelFormat::Decimal), c.decimal);
    EXPECT_EQ(format_level(c.value, LevelFormat::Percent), c.percent);
    EXPECT_EQ(format_level(c.value, LevelFormat::Hex), c.hex);
  }
}

}  // namespace
}  // namespace tessara
