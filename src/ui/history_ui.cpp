/*
 * Adds the level log and flicker finder entries to a menu and keeps the finder's results on
 * screen. Arming builds a new finder, publishes it for the grids and registers it with the
 * receiver's analysis; disarming undoes both. From then on a timer polls the finder through
 * refresh, which rebuilds the status text and repaints the grids once the total of departures has
 * moved. A null finder_ is the one sign of being disarmed, and the menu actions, the label and the
 * marks all follow from it.
 */
#include "ui/history_ui.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>

#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "ui/channel_view.h"
#include "ui/flicker_marks.h"
#include "ui/level_log_window.h"
#include "ui/universe_output.h"

namespace tessara {
namespace {

constexpr int REFRESH_INTERVAL_MS = 100;

}  // namespace

HistoryUi::HistoryUi(QMainWindow* window, SACNReceiver* receiver, QMenu* view_menu,
                     std::function<int()> selected_universe)
    : QObject(window),
      window_(window),
      receiver_(receiver),
      selected_universe_(std::move(selected_universe)) {
  view_menu->addSeparator();
  QAction* log = view_menu->addAction(QStringLiteral("Level log"));
  log->setObjectName(QStringLiteral("action_level_log"));
  log->setStatusTip(QStringLiteral("Every change of the merged output, with the source that wins"));
  connect(log, &QAction::triggered, this, [this] {
    LevelLogWindow* w = level_log();
    w->show();
    w->raise();
    w->activateWindow();
  });

  QMenu* flicker = view_menu->addMenu(QStringLiteral("Flicker finder"));
  flicker->setObjectName(QStringLiteral("menu_flicker"));
  QAction* arm_one = flicker->addAction(QStringLiteral("Arm on the selected universe"));
  arm_one->setObjectName(QStringLiteral("action_flicker_arm"));
  QAction* arm_all = flicker->addAction(QStringLiteral("Arm on every universe"));
  arm_all->setObjectName(QStringLiteral("action_flicker_arm_all"));
  reset_ = flicker->addAction(QStringLiteral("Reset"));
  reset_->setObjectName(QStringLiteral("action_flicker_reset"));
  disarm_ = flicker->addAction(QStringLiteral("Disarm"));
  disarm_->setObjectName(QStringLiteral("action_flicker_disarm"));
  // The selection can change while the menu is closed, so it is asked for again each time the menu
  // opens.
  connect(flicker, &QMenu::aboutToShow, this,
          [this, arm_one] { arm_one->setEnabled(selected_universe_() > 0); });
  connect(arm_one, &QAction::triggered, this, [this] {
    // Asked once more at the click: 0 means no universe is selected, and then nothing is armed and
    // a finder already running stays.
    if (const int universe = selected_universe_(); universe > 0) {
      arm(universe);
    }
  });
  connect(arm_all, &QAction::triggered, this, [this] { arm(FlickerFinder::EVERY_UNIVERSE); });
  connect(reset_, &QAction::triggered, this, &HistoryUi::reset);
  connect(disarm_, &QAction::triggered, this, &HistoryUi::disarm);

  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("flicker_status"));
  status_->setStyleSheet(QStringLiteral("color: #ff80ff;"));
  status_->hide();
  // The status bar becomes the label's parent and owner, so status_ is only borrowed from here on.
  window_->statusBar()->addPermanentWidget(status_);
  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_INTERVAL_MS);
  connect(timer_, &QTimer::timeout, this, &HistoryUi::refresh);
  timer_->start();
  // Brings Reset and Disarm to their disabled state at once instead of at the first tick.
  refresh();
}

HistoryUi::~HistoryUi() {
  disarm();
  delete level_log_;
}

// Built on first use and then kept: closing the window only hides it, so its rows and filters are
// still there when it is opened again.
LevelLogWindow* HistoryUi::level_log() {
  if (level_log_ == nullptr) {
    level_log_ = new LevelLogWindow(receiver_, window_);
  }
  return level_log_;
}

void HistoryUi::arm(int universe) {
  // The old finder has to be unregistered while finder_ still points to it; assigning the new one
  // first would leave the old one observing.
  disarm();
  finder_ = std::make_shared<FlickerFinder>(universe);
  set_flicker_finder(finder_);
  receiver_->analysis()->add_output_observer(finder_);
  refresh();
}

void HistoryUi::reset() {
  if (finder_) {
    // The universe is passed by value, so it survives arm() releasing the finder it was read from.
    arm(finder_->universe());
  }
}

void HistoryUi::disarm() {
  if (!finder_) {
    return;
  }
  // The observer is identified by its address, so this comes before finder_ lets go of it.
  receiver_->analysis()->remove_output_observer(finder_.get());
  finder_.reset();
  set_flicker_finder(nullptr);
  refresh();
}

void HistoryUi::refresh() {
  reset_->setEnabled(finder_ != nullptr);
  disarm_->setEnabled(finder_ != nullptr);
  QString text;
  // A fingerprint of what the marks show: 0 while disarmed, otherwise the sum of all departures
  // plus 1. Three addresses with 2, 1 and 4 departures give 8.
  std::uint64_t departures = 0;
  if (finder_) {
    int addresses = 0;
    int universes = 0;
    for (const auto& [universe, count] : finder_->universes()) {
      addresses += count;
      ++universes;
      for (const FlickerFinder::Address& a : finder_->departures(universe)) {
        departures += a.departures;
      }
    }
    const QString where = finder_->universe() == FlickerFinder::EVERY_UNIVERSE
                              ? QStringLiteral("every universe")
                              : QStringLiteral("universe %1").arg(finder_->universe());
    if (addresses == 0) {
      text = QStringLiteral("Flicker finder on %1: steady").arg(where);
    } else {
      const QString left = addresses == 1
                               ? QStringLiteral("1 address left its level")
                               : QStringLiteral("%1 addresses left their level").arg(addresses);
      // Watching one universe, where they are goes without saying.
      text = finder_->universe() != FlickerFinder::EVERY_UNIVERSE
                 ? QStringLiteral("Flicker finder on %1: %2").arg(where, left)
             : universes == 1
                 ? QStringLiteral("Flicker finder on %1: %2 in 1 universe").arg(where, left)
                 : QStringLiteral("Flicker finder on %1: %2 in %3 universes")
                       .arg(where, left)
                       .arg(universes);
    }
    departures += 1;  // armed with nothing found differs from disarmed
  }
  if (status_->text() != text) {
    status_->setText(text);
  }
  status_->setVisible(!text.isEmpty());
  // Repainting every grid ten times a second would be wasteful, so it happens only when the
  // fingerprint moves. Rearming passes through 0 in disarm(), so a new finder that reaches the old
  // one's total still gets its marks painted.
  if (departures != marks_shown_) {
    marks_shown_ = departures;
    for (ChannelView* view : window_->findChildren<ChannelView*>()) {
      view->repaint_marks();
    }
    for (OutputGrid* grid : window_->findChildren<OutputGrid*>()) {
      grid->update();
    }
  }
}

}  // namespace tessara
