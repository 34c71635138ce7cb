#include "ui/diagnostics_ui.h"

#include <QActionGroup>
#include <QApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStatusBar>
#include <functional>
#include <utility>

#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "ui/channel_view.h"
#include "ui/compare_window.h"
#include "ui/events_panel.h"
#include "ui/network_view.h"
#include "ui/sources_table.h"
#include "ui/status_line.h"
#include "ui/universe_output.h"

#ifndef TESSARA_VERSION
#define TESSARA_VERSION "unknown"
#endif
#ifndef TESSARA_LICENCE
#define TESSARA_LICENCE "MIT"
#endif

namespace tessara {

namespace {

// Set on the window once the panels were given their first height.
const char* const PANELS_SIZED = "tessara_panels_sized";

// A dock that makes its panel just before it is first shown, however it is shown: the View
// menu, a restored window state or a click on the status line.
class PanelDock : public QDockWidget {
 public:
  PanelDock(const QString& title, QWidget* parent, std::function<void()> make_panel)
      : QDockWidget(title, parent), make_panel_(std::move(make_panel)) {}

  void setVisible(bool visible) override {
    if (visible && make_panel_) {
      std::exchange(make_panel_, nullptr)();
    }
    QDockWidget::setVisible(visible);
  }

 private:
  std::function<void()> make_panel_;
};

// Closes every open menu when a disabled entry is clicked. Left open, the menu would take the
// letters typed next as its entries' mnemonics and trigger them.
class DisabledEntryCloses : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonRelease) {
      return false;
    }
    const auto* menu = qobject_cast<QMenu*>(watched);
    const QAction* action =
        menu ? menu->actionAt(static_cast<QMouseEvent*>(event)->position().toPoint()) : nullptr;
    if (action == nullptr || action->isEnabled() || action->isSeparator()) {
      return false;
    }
    while (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
    }
    return true;
  }
};

}  // namespace

DiagnosticsUi::DiagnosticsUi(QMainWindow* window, SACNReceiver* receiver)
    : QObject(window), window_(window), receiver_(receiver) {
  status_ = new StatusLine(window_->statusBar());
  window_->statusBar()->addPermanentWidget(status_, 1);
  window_->statusBar()->setSizeGripEnabled(false);

  build_menus();
  sources_dock_ = add_dock(QStringLiteral("Sources table"), QStringLiteral("sources_dock"),
                           Qt::BottomDockWidgetArea, &DiagnosticsUi::make_sources, Qt::Key_1);
  output_dock_ = add_dock(QStringLiteral("Universe output"), QStringLiteral("output_dock"),
                          Qt::BottomDockWidgetArea, &DiagnosticsUi::make_output, Qt::Key_2);
  events_dock_ = add_dock(QStringLiteral("Events"), QStringLiteral("events_dock"),
                          Qt::BottomDockWidgetArea, &DiagnosticsUi::make_events, Qt::Key_3);
  network_dock_ = add_dock(QStringLiteral("Network"), QStringLiteral("network_dock"),
                           Qt::BottomDockWidgetArea, &DiagnosticsUi::make_network, Qt::Key_4);
  // The panels share one place below the list and grid, as tabs: side by side, or one of them
  // beside the grid, a window of 1280 x 720 gives none of them the width its columns, tiles,
  // map or legend need, nor the grid its header.
  window_->tabifyDockWidget(sources_dock_, output_dock_);
  window_->tabifyDockWidget(output_dock_, events_dock_);
  window_->tabifyDockWidget(events_dock_, network_dock_);
  auto* closer = new DisabledEntryCloses(this);
  for (QMenu* menu : window_->menuBar()->findChildren<QMenu*>()) {
    menu->installEventFilter(closer);
  }
  connect(status_, &StatusLine::findings_clicked, this, [events = events_dock_] {
    events->show();
    events->raise();
  });
}

QDockWidget* DiagnosticsUi::add_dock(const QString& title, const QString& name,
                                     Qt::DockWidgetArea area, void (DiagnosticsUi::*make_panel)(),
                                     Qt::Key key) {
  auto* dock = new PanelDock(title, window_, [this, make_panel] { (this->*make_panel)(); });
  dock->setObjectName(name);
  window_->addDockWidget(area, dock);
  dock->hide();  // closed until the View menu opens it
  // Ctrl+digit shows the panel, in front of any it shares a place with, and gives it the focus;
  // again, it closes it.
  QAction* toggle = dock->toggleViewAction();
  toggle->setShortcut(QKeySequence(Qt::CTRL | key));
  connect(toggle, &QAction::triggered, dock, [this, dock](bool shown) {
    QWidget* panel = dock->widget();
    if (!shown || panel == nullptr) {
      return;
    }
    dock->raise();
    if (!window_->property(PANELS_SIZED).toBool() && !dock->isFloating()) {
      // The first panel opened takes two fifths of the window's height; after that, the height
      // the user gave the panels stays.
      window_->setProperty(PANELS_SIZED, true);
      window_->resizeDocks({dock}, {window_->height() * 2 / 5}, Qt::Vertical);
    }
    // The panel's first control that takes the focus from the keyboard.
    QWidget* target = panel;
    for (QWidget* w = panel->nextInFocusChain(); w != panel && panel->isAncestorOf(w);
         w = w->nextInFocusChain()) {
      if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->isVisibleTo(panel)) {
        target = w;
        break;
      }
    }
    target->setFocus(Qt::ShortcutFocusReason);
  });
  view_menu_->insertAction(view_separator_, toggle);
  return dock;
}

// Each panel is made inside its dock, so that it takes the window's style once.
void DiagnosticsUi::make_sources() {
  if (sources_ != nullptr) {
    return;
  }
  sources_ = new SourcesPanel(sources_dock_);
  connect(sources_, &SourcesPanel::stream_activated, this, &DiagnosticsUi::open_universe);
  sources_dock_->setWidget(sources_);
}

void DiagnosticsUi::make_output() {
  if (output_ != nullptr) {
    return;
  }
  output_ = new UniverseOutputPanel(output_dock_);
  connect(output_, &UniverseOutputPanel::receiver_limit_changed, this,
          [this](int limit) { receiver_->analysis()->set_receiver_limit(limit); });
  output_dock_->setWidget(output_);
  output_->follow(selected_universe_);
}

void DiagnosticsUi::follow_universe(int universe) {
  selected_universe_ = universe;
  if (output_ != nullptr) {
    output_->follow(universe);
  }
}

void DiagnosticsUi::make_events() {
  if (events_ != nullptr) {
    return;
  }
  events_ = new EventsPanel(events_dock_);
  // The analysis keeps the newest events as long as the panel does, so the panel opens on the
  // history without a copy of it being kept while it is closed.
  if (const auto& analysis = receiver_->analysis()) {
    const analysis::EventBatch batch = analysis->events_since(last_event_, EventsPanel::MAX_EVENTS);
    last_event_ = batch.last_id;
    events_->add_events(batch.events);
  }
  if (last_snapshot_) {
    events_->set_findings(last_snapshot_->findings);
  }
  events_dock_->setWidget(events_);
}

void DiagnosticsUi::make_network() {
  if (network_ != nullptr) {
    return;
  }
  network_ = new NetworkPanel(network_dock_);
  network_->set_interface(interface_);
  network_dock_->setWidget(network_);
}

SourcesPanel* DiagnosticsUi::sources() {
  make_sources();
  return sources_;
}

UniverseOutputPanel* DiagnosticsUi::output() {
  make_output();
  return output_;
}

EventsPanel* DiagnosticsUi::events() {
  make_events();
  return events_;
}

NetworkPanel* DiagnosticsUi::network() {
  make_network();
  return network_;
}

void DiagnosticsUi::set_interface(const QString& text) {
  interface_ = text;
  if (network_ != nullptr) {
    network_->set_interface(text);
  }
}

QDockWidget* DiagnosticsUi::dock(const QString& name) const {
  return window_->findChild<QDockWidget*>(name);
}

void DiagnosticsUi::build_menus() {
  QMenuBar* bar = window_->menuBar();
  QMenu* file = file_menu_ = bar->addMenu(QStringLiteral("&File"));
  QAction* quit = quit_ = file->addAction(QStringLiteral("&Quit"));
  quit->setObjectName(QStringLiteral("action_quit"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, window_, &QWidget::close);

  view_menu_ = bar->addMenu(QStringLiteral("&View"));
  view_separator_ = view_menu_->addSeparator();  // the panels go above it
  QMenu* format = view_menu_->addMenu(QStringLiteral("Level format"));
  auto* group = new QActionGroup(format);
  const std::pair<const char*, LevelFormat> formats[] = {{"Decimal (0-255)", LevelFormat::Decimal},
                                                         {"Percent (0-100)", LevelFormat::Percent},
                                                         {"Hex (00-FF)", LevelFormat::Hex}};
  for (const auto& [label, value] : formats) {
    QAction* action = format->addAction(QString::fromLatin1(label));
    action->setCheckable(true);
    action->setChecked(value == level_format());
    action->setObjectName(QStringLiteral("format_%1").arg(static_cast<int>(value)));
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, value = value] {
      set_level_format(value);
      Q_EMIT level_format_changed();
    });
  }

  QAction* tens = view_menu_->addAction(QStringLiteral("Rows of ten"));
  tens->setObjectName(QStringLiteral("action_rows_of_ten"));
  tens->setCheckable(true);
  tens->setChecked(rows_of_ten());
  tens->setStatusTip(
      QStringLiteral("Ten addresses to a row in the channel grids: address 237 "
                     "sits at row 24, column 7"));
  connect(tens, &QAction::toggled, this, [this](bool on) {
    set_rows_of_ten(on);
    for (ChannelView* view : window_->findChildren<ChannelView*>()) {
      view->reflow();
    }
  });

  QAction* compare = view_menu_->addAction(QStringLiteral("Compare\u2026"));
  compare->setObjectName(QStringLiteral("action_compare"));
  compare->setStatusTip(
      QStringLiteral("Two universes, or two sources of one universe, side by side, with the "
                     "addresses whose levels differ"));
  connect(compare, &QAction::triggered, this, &DiagnosticsUi::show_compare);

  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  connect(help->addAction(QStringLiteral("&About Tessara")), &QAction::triggered, this,
          &DiagnosticsUi::show_about);
}

void DiagnosticsUi::show_compare() {
  if (compare_ == nullptr) {
    compare_ = new CompareWindow(
        [receiver = receiver_](int universe) -> std::optional<analysis::UniverseMerge> {
          const auto& analysis = receiver->analysis();
          return analysis ? analysis->merge(universe) : std::nullopt;
        },
        window_);
    // The universe the list shows, against itself: pick a source on either side.
    const int universe = selected_universe_ > 0 ? selected_universe_ : 1;
    compare_->set_sides({universe, std::nullopt}, {universe, std::nullopt});
    compare_->resize(compare_->sizeHint());
  }
  compare_->show();
  compare_->raise();
  compare_->activateWindow();
}

void DiagnosticsUi::show_about() {
  QMessageBox::about(
      window_, QStringLiteral("About Tessara"),
      QStringLiteral("<b>Tessara %1</b><br>A monitor for sACN (ANSI E1.31) lighting networks."
                     "<br><br>Qt %2 (built with %3)<br>Licence: %4")
          .arg(QStringLiteral(TESSARA_VERSION), QString::fromLatin1(qVersion()),
               QStringLiteral(QT_VERSION_STR), QStringLiteral(TESSARA_LICENCE)));
}

void DiagnosticsUi::clear_events() {
  if (events_ == nullptr) {
    // What came before the clearing is not shown once the panel opens.
    if (const auto& analysis = receiver_->analysis()) {
      last_event_ = analysis->last_event_id();
    }
  } else {
    events_->clear();
    events_->refresh();
  }
}

void DiagnosticsUi::refresh() {
  const auto& analysis = receiver_->analysis();
  if (!analysis) {
    return;
  }
  const std::shared_ptr<const analysis::AnalysisSnapshot> snapshot = analysis->snapshot();
  if (!snapshot) {
    return;
  }
  last_snapshot_ = snapshot;
  has_data_ = !snapshot->streams.empty();
  status_->set_figures(status_figures(*snapshot, receiver_->reception_counters().kernel_drops));
  if (sources_ != nullptr && sources_->isVisible()) {
    sources_->set_snapshot(*snapshot);
  }
  if (output_ == nullptr || !output_->isVisible()) {
    analysis->watch_merge(0);
  } else {
    output_->set_universes(*snapshot);
    const int universe = output_->universe();
    const analysis::UniverseSnapshot* summary = nullptr;
    for (const analysis::UniverseSnapshot& u : snapshot->universes) {
      if (u.universe == universe) {
        summary = &u;
      }
    }
    // The merge comes with the snapshot once the analysis knows which universe is shown; only
    // the first refresh after a change of universe asks for it under the analysis lock.
    analysis->watch_merge(universe);
    std::optional<analysis::UniverseMerge> merge;
    if (snapshot->watched_merge && snapshot->watched_merge->universe == universe) {
      merge = snapshot->watched_merge;
    } else if (universe > 0) {
      merge = analysis->merge(universe);
    }
    output_->set_merge(merge, summary);
  }
  if (network_ != nullptr && network_->isVisible()) {
    const SACNReceiver::ReceptionCounters counters = receiver_->reception_counters();
    network_->set_snapshot(snapshot,
                           {counters.kernel_drops, counters.queue_drops, counters.refused_joins});
  }
  if (events_ != nullptr) {
    const analysis::EventBatch batch = analysis->events_since(last_event_);
    last_event_ = batch.last_id;
    events_->add_events(batch.events);
    events_->set_findings(snapshot->findings);
    // The table is rebuilt whole, up to its 2,000 rows: while events keep coming, it follows
    // them every EVENTS_EVERY refreshes, and at once when it has just been shown.
    const bool visible = events_->isVisible();
    if (visible && (!events_were_visible_ || ++events_waited_ >= EVENTS_EVERY)) {
      events_->refresh();
      events_waited_ = 0;
    }
    events_were_visible_ = visible;
  }
}

bool DiagnosticsUi::any_dock_shown() const {
  const auto shown = [](const QWidget* panel) { return panel != nullptr && panel->isVisible(); };
  return shown(sources_) || shown(output_) || shown(events_) || shown(network_);
}

UniverseList::DetailsProvider DiagnosticsUi::details_provider() const {
  return [this](int universe, const Cid& cid) -> std::optional<EntryDetails> {
    return last_snapshot_ ? entry_details(*last_snapshot_, universe, cid) : std::nullopt;
  };
}

std::optional<EntryDetails> entry_details(const analysis::AnalysisSnapshot& snapshot, int universe,
                                          const Cid& cid) {
  constexpr int MAX_FINDINGS = 6;
  const auto found =
      std::lower_bound(snapshot.streams.begin(), snapshot.streams.end(), std::pair(universe, cid),
                       [](const analysis::StreamSnapshot& s, const std::pair<int, Cid>& key) {
                         return std::pair(s.universe, s.cid) < key;
                       });
  if (found == snapshot.streams.end() || found->universe != universe || found->cid != cid) {
    return std::nullopt;
  }
  EntryDetails details;
  switch (found->state) {
    case analysis::StreamState::Live:
      details.state =
          QStringLiteral("live, %1")
              .arg(QString::fromUtf8(analysis::describe(found->winning).data(),
                                     static_cast<int>(analysis::describe(found->winning).size())));
      break;
    case analysis::StreamState::Terminated:
      details.state = QStringLiteral("ended (stream terminated)");
      break;
    case analysis::StreamState::Lost:
      details.state = QStringLiteral("lost (no data for the loss timeout)");
      break;
    case analysis::StreamState::PreviewOnly:
      details.state = QStringLiteral("preview only");
      break;
  }
  details.rate = found->timing.rate;
  // Findings about this stream, and those about its universe as a whole.
  int more = 0;
  for (const analysis::Finding& f : snapshot.findings) {
    const bool about_stream = f.cid == cid && (f.universe == universe || f.universe == 0);
    const bool about_universe = f.universe == universe && f.cid == Cid{};
    if (!f.active || !(about_stream || about_universe)) {
      continue;
    }
    if (details.findings.size() < MAX_FINDINGS) {
      const std::string_view severity = analysis::to_string(f.severity);
      details.findings.push_back(QStringLiteral("%1: %2").arg(
          QString::fromLatin1(severity.data(), static_cast<qsizetype>(severity.size())),
          QString::fromStdString(f.text)));
    } else {
      ++more;
    }
  }
  if (more > 0) {
    details.findings.push_back(QStringLiteral("… and %1 more").arg(more));
  }
  return details;
}

}  // namespace tessara
