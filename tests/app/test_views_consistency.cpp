// One answer in every view: the scenarios of consistency_scenarios.h are fed to the main window's
// receiver (replay) and to a probe pipeline (as capture datagrams), and at each scenario's instant
// the list, the grid, the sources table, the network map, the universe output, the probe's
// summary and its metrics must all say what the window's stream store says.
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <unistd.h>

#include <QColor>
#include <QDockWidget>
#include <QLabel>
#include <QListView>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/probe.h"
#include "app/probe_metrics.h"
#include "consistency_scenarios.h"
#include "metric_lookup.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/sacn_socket.h"
#include "ui/channel_view.h"
#include "ui/diagnostics_ui.h"
#include "ui/list_probe.h"
#include "ui/main_window.h"
#include "ui/network_view.h"
#include "ui/sources_table.h"
#include "ui/universe_list.h"
#include "ui/universe_output.h"
#include "ui/view_words.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using analysis::AnalysisSnapshot;
using analysis::StreamSnapshot;
using analysis::StreamState;
using analysis::Winning;

constexpr int UNIVERSE = 1;

std::uint16_t test_port() {
  return static_cast<std::uint16_t>(20001 + (::getpid() % 10000) * 4);
}

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool up(const StreamSnapshot& s) {
  return s.state == StreamState::Live || s.state == StreamState::PreviewOnly;
}

// What the store says at one instant, and the source table's entries of that instant.
struct Truth {
  AnalysisSnapshot store;
  std::vector<UniverseData> entries;
  std::string when;

  const StreamSnapshot* stream(const Cid& cid) const {
    const auto found = std::find_if(store.streams.begin(), store.streams.end(),
                                    [&](const StreamSnapshot& s) { return s.cid == cid; });
    return found == store.streams.end() ? nullptr : &*found;
  }
  const analysis::UniverseSnapshot& universe() const { return store.universes.at(0); }
  int streams_up() const {
    return static_cast<int>(std::count_if(store.streams.begin(), store.streams.end(), up));
  }
};

// How the list shows an entry; its timed-out marker is the slider's, the rest the store's.
enum class Shown { InControl, Backup, Conflict, TimedOut, Ended };

Shown shown_by_store(const StreamSnapshot& s, bool timed_out) {
  if (s.state == StreamState::Terminated) {
    return Shown::Ended;
  }
  if (timed_out) {
    return Shown::TimedOut;
  }
  if (s.winning == Winning::Conflict) {
    return Shown::Conflict;
  }
  return analysis::wins(s.winning) ? Shown::InControl : Shown::Backup;
}

// The entry's text marker and colour, each state's colour the one of the state table: in
// control, backup, conflict, ended, and timed out in the list's red. A marker in another state's
// colour is reported as that other state.
Shown shown_by_row(const QString& text, const QColor& color) {
  const bool in_control = color == state_colour(Winning::InControl);
  const bool red = color == state_colour(Winning::Conflict);
  const bool backup = color == state_colour(Winning::Backup);
  if (text.contains("[TIMEOUT]")) {
    return red ? Shown::TimedOut : Shown::Backup;
  }
  if (text.contains("[CONFLICT]") || red) {
    return red ? Shown::Conflict : Shown::Backup;
  }
  if (text.contains("[ENDED]")) {
    return color == state_colour(StreamState::Terminated) ? Shown::Ended : Shown::Backup;
  }
  return in_control ? Shown::InControl : (backup ? Shown::Backup : Shown::Ended);
}

// The words the list's tooltip gives for the stream's state.
QString state_words(const StreamSnapshot& s) {
  switch (s.state) {
    case StreamState::Live:
      return "live, " + qtext(analysis::describe(s.winning)).toHtmlEscaped();
    case StreamState::Terminated:
      return "ended";
    case StreamState::Lost:
      return "lost";
    case StreamState::PreviewOnly:
      return "preview only";
  }
  return {};
}

const UniverseData* entry_of(const Truth& truth, const SourceKey& key) {
  const auto found = std::find_if(truth.entries.begin(), truth.entries.end(),
                                  [&](const UniverseData& e) { return e.key() == key; });
  return found == truth.entries.end() ? nullptr : &*found;
}

// The window and a probe pipeline, fed the same datagrams.
class Views {
 public:
  Views() {
    MainWindow::Hooks hooks;
    hooks.enumerate_interfaces = [](const InterfaceVisitor& visit) {
      visit(NetworkInterface{"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}}});
    };
    hooks.clock = [] { return 1000.0; };
    hooks.ring_bytes = 0;
    hooks.prepare_receiver = [](SACNReceiver& rx) {
      rx.set_socket_factory([](const std::string& bind, const std::string&) {
        return std::make_shared<MulticastReceiverSocket>(bind, test_port(), "127.0.0.1");
      });
    };
    window_ = std::make_unique<MainWindow>("0.0.0.0", "", std::move(hooks));
    // The test refreshes the window itself, at the instants it checks.
    window_->findChild<QTimer*>(QStringLiteral("refresh_timer"))->stop();
    window_->show();
    for (const char* dock : {"sources_dock", "output_dock", "network_dock"}) {
      window_->diagnostics()->dock(QString::fromLatin1(dock))->show();
    }
    QCoreApplication::processEvents();
    feed_ = window_->receiver().begin_replay();

    probe::Config config;
    config.clock = [this] { return probe_now_; };
    pipeline_ = std::make_shared<probe::Pipeline>(
        config, std::make_shared<MulticastReceiverSocket>("0.0.0.0", test_port(), "127.0.0.1"),
        nullptr);
  }
  ~Views() { window_->receiver().end_replay(); }

  void play(const test::Script& script) {
    for (const test::TimedDatagram& d : script.datagrams()) {
      feed_->on_datagram(d.bytes, d.info);
      pipeline_->on_capture_datagram({d.info, 5568, d.bytes});
    }
  }

  // Moves both to `t` and brings the window's views up to date as its refresh tick would.
  Truth at(double t, const std::string& when) {
    feed_->on_periodic(t);
    probe_now_ = t;
    pipeline_->on_periodic(t);
    QCoreApplication::processEvents();  // the queued notifications of the receiver
    QMetaObject::invokeMethod(window_.get(), "_refresh_ui", Qt::DirectConnection);
    return {window_->receiver().analysis()->snapshot_now(),
            window_->receiver().get_sources_for_universe(UNIVERSE), when};
  }

  // The list's model and, entry by entry, the grid of the selected entry.
  void compare_list_and_grid(const Truth& truth) const {
    const test::ListProbe list(window_->findChild<QListView*>(QStringLiteral("universe_list")));
    const auto* panel = window_->findChild<UniverseList*>(QStringLiteral("universe_panel"));
    const auto* grid = window_->findChild<ChannelView*>(QStringLiteral("channel_view"));
    ASSERT_EQ(list.count(), static_cast<int>(truth.entries.size())) << truth.when;
    for (int row = 0; row < list.count(); ++row) {
      list.set_current_row(row);
      const std::optional<SourceKey> key = panel->selected_key();
      ASSERT_TRUE(key) << truth.when;
      const UniverseData* entry = entry_of(truth, *key);
      ASSERT_NE(entry, nullptr) << truth.when << ": " << key->source_name;
      const StreamSnapshot* s = truth.stream(entry->cid);
      ASSERT_NE(s, nullptr) << truth.when << ": " << entry->source_name;
      const std::string who = truth.when + ": " + entry->source_name + " (" +
                              std::string(analysis::to_string(s->state)) + ", " +
                              std::string(analysis::to_string(s->winning)) + ")";
      const QString text = list.text(row);
      EXPECT_EQ(shown_by_row(text, list.data(row, Qt::ForegroundRole).value<QColor>()),
                shown_by_store(*s, entry->is_timeout))
          << who << ": " << text.toStdString();
      const QString tooltip = list.data(row, Qt::ToolTipRole).toString();
      EXPECT_TRUE(tooltip.contains(state_words(*s))) << who << ": " << tooltip.toStdString();

      // The grid of the selected entry: a tile is lit where the entry wins the address in the
      // store's merge, and the header's dot takes the colour of lost when it timed out.
      const ChannelCell* first = nullptr;
      for (const ChannelCell* cell : grid->findChildren<ChannelCell*>()) {
        if (cell->channel() == 1) {
          first = cell;
        }
      }
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->active(), analysis::wins(s->winning)) << who;
      const QString header = grid->findChild<QLabel*>(QStringLiteral("channel_header"))->text();
      EXPECT_EQ(header.contains(state_colour(StreamState::Lost).name()), entry->is_timeout) << who;
      EXPECT_EQ(header.contains("CONFLICT"), s->winning == Winning::Conflict) << who;
    }
  }

  // One row per stream, with the store's state and winning in the glossary's words, and a
  // stream that stopped in its state's colour.
  void compare_sources_table(const Truth& truth) const {
    const SourcesTableModel& model = *window_->diagnostics()->sources()->model();
    ASSERT_EQ(model.rowCount(), static_cast<int>(truth.store.streams.size())) << truth.when;
    const std::map<StreamState, QString> state_text = {{StreamState::Live, "live"},
                                                       {StreamState::Terminated, "ended"},
                                                       {StreamState::Lost, "lost"},
                                                       {StreamState::PreviewOnly, "preview only"}};
    for (int row = 0; row < model.rowCount(); ++row) {
      const Cid cid = model.stream(row).cid;
      const StreamSnapshot* s = truth.stream(cid);
      ASSERT_NE(s, nullptr) << truth.when;
      const std::string who = truth.when + ": " + analysis::cid_text(cid);
      const auto cell = [&](int column) {
        return model.index(row, column).data().toString().toStdString();
      };
      EXPECT_EQ(cell(SourcesTableModel::State), state_text.at(s->state).toStdString()) << who;
      EXPECT_EQ(cell(SourcesTableModel::Merge), merge_words(s->winning).toStdString()) << who;
      if (s->state != StreamState::Live && s->winning != Winning::Conflict) {
        EXPECT_EQ(model.index(row, SourcesTableModel::State).data(Qt::ForegroundRole),
                  QVariant(state_colour(s->state)))
            << who;
      }
    }
  }

  // The universe's colour on the map and its tooltip's count of sources in control.
  void compare_network(const Truth& truth) const {
    const NetworkMap& map = *window_->diagnostics()->network()->map();
    ASSERT_GE(map.health().size(), 1u) << truth.when;
    const analysis::UniverseSnapshot& u = truth.universe();
    const bool any_up = truth.streams_up() > 0;
    const bool any_lost =
        std::any_of(truth.store.streams.begin(), truth.store.streams.end(),
                    [](const StreamSnapshot& s) { return s.state == StreamState::Lost; });
    const UniverseHealth want = u.conflict ? UniverseHealth::Conflict
                                : any_up   ? UniverseHealth::Live
                                : any_lost ? UniverseHealth::Lost
                                           : UniverseHealth::Ended;
    EXPECT_EQ(health_text(map.health()[0]).toStdString(), health_text(want).toStdString())
        << truth.when;
    // The universe in the word and colour of its state, as the list and the table give them.
    const std::map<UniverseHealth, std::pair<QString, QColor>> shown = {
        {UniverseHealth::Conflict, {"conflict", state_colour(Winning::Conflict)}},
        {UniverseHealth::Live, {"live", state_colour(StreamState::Live)}},
        {UniverseHealth::Lost, {"lost", state_colour(StreamState::Lost)}},
        {UniverseHealth::Ended, {"ended", state_colour(StreamState::Terminated)}}};
    EXPECT_EQ(health_text(want), shown.at(want).first) << truth.when;
    EXPECT_EQ(health_color(want), shown.at(want).second) << truth.when;
    const QString tooltip = map.tooltip_for(UNIVERSE);
    EXPECT_TRUE(tooltip.contains(
        QStringLiteral("Sources: %1, %2 in control").arg(u.streams.size()).arg(u.in_control)))
        << truth.when << ": " << tooltip.toStdString();
    for (const StreamSnapshot& s : truth.store.streams) {
      EXPECT_TRUE(tooltip.contains(", " + state_word(s.state)))
          << truth.when << ": " << tooltip.toStdString();
    }
  }

  void compare_output(const Truth& truth) const {
    const UniverseOutputPanel& output = *window_->diagnostics()->output();
    EXPECT_EQ(output.universe(), UNIVERSE) << truth.when;
    const QString summary = output.findChild<QLabel*>(QStringLiteral("output_summary"))->text();
    EXPECT_TRUE(summary.contains(QStringLiteral("In control: %1").arg(truth.universe().in_control)))
        << truth.when << ": " << summary.toStdString();
  }

  void compare_probe_summary(const Truth& truth) const {
    const nlohmann::ordered_json summary = pipeline_->summary();
    const analysis::UniverseSnapshot& u = truth.universe();
    ASSERT_EQ(summary["universes"].size(), 1u) << truth.when;
    const auto& figures = summary["universes"][0];
    EXPECT_EQ(figures["sources"], truth.streams_up()) << truth.when;
    EXPECT_EQ(figures["in_control"], u.in_control) << truth.when;
    EXPECT_EQ(figures["tie"], u.tie) << truth.when;
    EXPECT_EQ(figures["conflict"], u.conflict) << truth.when;
    ASSERT_EQ(summary["streams"].size(), truth.store.streams.size()) << truth.when;
    for (const StreamSnapshot& s : truth.store.streams) {
      const std::string cid = analysis::cid_text(s.cid);
      const auto found = std::find_if(summary["streams"].begin(), summary["streams"].end(),
                                      [&](const auto& stream) { return stream["cid"] == cid; });
      ASSERT_NE(found, summary["streams"].end()) << truth.when << ": " << cid;
      EXPECT_EQ((*found)["state"], std::string(analysis::to_string(s.state)))
          << truth.when << ": " << cid;
    }
  }

  void compare_metrics(const Truth& truth) const {
    const std::vector<prometheus::MetricFamily> families =
        probe::metric_families(*pipeline_->metrics_snapshot(), "test");
    const analysis::UniverseSnapshot& u = truth.universe();
    const std::string universe = std::to_string(UNIVERSE);
    EXPECT_EQ(gauge(families, "tessara_universe_sources", {{"universe", universe}}),
              truth.streams_up())
        << truth.when;
    EXPECT_EQ(gauge(families, "tessara_universe_in_control", {{"universe", universe}}),
              u.in_control)
        << truth.when;
    EXPECT_EQ(gauge(families, "tessara_universe_conflict", {{"universe", universe}}),
              u.conflict ? 1 : 0)
        << truth.when;
    for (const StreamSnapshot& s : truth.store.streams) {
      const std::string cid = analysis::cid_text(s.cid);
      EXPECT_EQ(gauge(families, "tessara_stream_up", {{"universe", universe}, {"cid", cid}}),
                up(s) ? 1 : 0)
          << truth.when << ": " << cid;
    }
  }

 private:
  static QString merge_words(Winning winning) {
    const std::map<Winning, QString> words = {{Winning::None, "—"},
                                              {Winning::Backup, "backup"},
                                              {Winning::InControl, "in control"},
                                              {Winning::Tie, "tie"},
                                              {Winning::Conflict, "conflict"}};
    return words.at(winning);
  }

  using Labels = std::map<std::string, std::string>;
  // The gauge of `name` whose labels include `labels`; -1 when there is none.
  static double gauge(const std::vector<prometheus::MetricFamily>& families,
                      const std::string& name, const Labels& labels) {
    return testing::metric_value(families, name, labels).value_or(-1);
  }

  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<DatagramListener> feed_;
  double probe_now_ = 0.0;
  std::shared_ptr<probe::Pipeline> pipeline_;
};

TEST(ViewsConsistency, EveryViewGivesTheStoresAnswer) {
  for (const test::Scenario& sc : test::consistency_scenarios()) {
    SCOPED_TRACE(sc.what);
    test::Script script;
    sc.play(script);
    // A window of its own per scenario: its views show what the store says at the instant, not
    // a snapshot published while an earlier scenario played.
    Views views;
    views.play(script);
    const Truth truth = views.at(sc.check_at, sc.what);
    ASSERT_EQ(truth.store.universes.size(), 1u);
    views.compare_list_and_grid(truth);
    views.compare_sources_table(truth);
    views.compare_network(truth);
    views.compare_output(truth);
    views.compare_probe_summary(truth);
    views.compare_metrics(truth);
  }
}

}  // namespace
}  // namespace tessara
