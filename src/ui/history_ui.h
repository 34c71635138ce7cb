#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "monitor/flicker_finder.h"

class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class QTimer;

namespace tessara {

class LevelLogWindow;
class SACNReceiver;

// The history of levels in the main window: View ▸ Level log (a window of its own) and
// View ▸ Flicker finder (arm on the selected universe or on every universe, reset, disarm),
// with the finder's count in the status bar. The armed finder observes the stream store's merged
// output, live or replayed; the grids and the universe output mark what it found
// (ui/flicker_marks.h). GUI thread only.
class HistoryUi : public QObject {
  Q_OBJECT

 public:
  // `selected_universe` tells the universe the list has selected (0: none).
  HistoryUi(QMainWindow* window, SACNReceiver* receiver, QMenu* view_menu,
            std::function<int()> selected_universe);
  ~HistoryUi() override;

  // Arms the finder on `universe` (FlickerFinder::EVERY_UNIVERSE for all), taking the merged
  // output now as the reference; arming again starts over.
  void arm(int universe);
  // Starts over on what is armed: the output now is the new reference.
  void reset();
  void disarm();
  const std::shared_ptr<FlickerFinder>& finder() const { return finder_; }
  LevelLogWindow* level_log();
  // Updates the status bar's part and the marks (the timer calls it).
  void refresh();

 private:
  QMainWindow* window_;
  SACNReceiver* receiver_;
  std::function<int()> selected_universe_;
  std::shared_ptr<FlickerFinder> finder_;
  LevelLogWindow* level_log_ = nullptr;
  QAction* reset_ = nullptr;
  QAction* disarm_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* timer_ = nullptr;
  std::uint64_t marks_shown_ = 0;  // departures when the marks were last painted
};

}  // namespace tessara
