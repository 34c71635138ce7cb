#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "monitor/capture_replay.h"

class QAction;
class QComboBox;
class QLabel;
class QMainWindow;
class QMenu;
class QPushButton;
class QSlider;
class QTimer;
class QToolBar;

namespace tessara {

class CaptureTap;
class SACNReceiver;

// Recording and replay in the main window: File ▸ Record…, Stop recording, Open capture… and
// Save last minutes, the "Recording …" part of the status bar, and the replay bar (play,
// pause, speed, position, back to live) shown while a capture file is analysed in place of live
// reception. A notice in the status bar ("Recorded …", "Cannot open the capture …") goes after
// NOTICE_SECONDS, or as soon as a replay starts; it gives way to the status bar's counts when
// room is short, and its tooltip holds the whole text. The receiver's tap keeps the flight
// recorder (live or replayed) and feeds the recording; replay runs on its own thread into the
// receiver. A 10 Hz timer of its own updates what it shows. GUI thread only.
class CaptureUi : public QObject {
  Q_OBJECT

 public:
  static constexpr double NOTICE_SECONDS = 30.0;

  // The actions go into `file_menu` before `before` (nullptr: at its end).
  CaptureUi(QMainWindow* window, SACNReceiver* receiver, std::shared_ptr<CaptureTap> tap,
            QMenu* file_menu, QAction* before);
  ~CaptureUi() override;

  // What the menu entries do once a file is chosen. Failures are shown in the status bar or the
  // replay bar, never in a dialog; the return says whether it worked.
  bool start_recording(const QString& path);
  void stop_recording();
  bool open_capture(const QString& path, double speed = 1.0);
  void back_to_live();
  // Starts writing the last `seconds` the flight recorder holds (0: everything it holds, up to
  // its latest datagram) to `path` on a thread of its own; false when a save is running.
  bool save_last(const QString& path, double seconds = 0.0);
  // The spans File ▸ Save last minutes offers now, in seconds; 0 stands for everything held.
  std::vector<double> save_spans() const;
  // What the recorder holds and has let go of (the tooltip of Save last minutes).
  QString history_text() const;
  bool saving() const { return saving_.load(); }

  bool replaying() const { return replay_ != nullptr; }
  CaptureReplay* replay() const { return replay_.get(); }
  QString recording_text() const;
  // The clock the notices expire by (the wall clock unless a test sets one).
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // Nothing until the first replay.
  QToolBar* replay_bar() const { return bar_; }
  // Updates the status bar's part and the replay bar (the timer calls it).
  void refresh();

 Q_SIGNALS:
  // A replay begins (the views should forget live data), starts over after a seek back, or
  // ends with the wish to return to live reception.
  void replay_started(const QString& file_name);
  void replay_restarted();
  void live_requested();

 private:
  void build_actions(QMenu* file_menu, QAction* before);
  void build_replay_bar();
  void show_notice(const QString& text, bool error);
  void refresh_recording();
  void refresh_replay();
  void on_save_finished(const QString& text, bool error);
  void fill_save_menu();
  void refresh_history();

  QMainWindow* window_;
  SACNReceiver* receiver_;
  std::shared_ptr<CaptureTap> tap_;
  QAction* record_ = nullptr;
  QAction* stop_ = nullptr;
  QAction* open_ = nullptr;
  QAction* save_ = nullptr;
  QMenu* save_menu_ = nullptr;
  std::uint64_t evicted_logged_ = 0;
  double evicted_logged_at_ = -1e300;
  QLabel* recording_ = nullptr;
  QString notice_;
  bool notice_error_ = false;
  double notice_since_ = 0.0;
  Clock clock_ = wall_clock_now;
  QTimer* timer_ = nullptr;

  QToolBar* bar_ = nullptr;
  QLabel* file_ = nullptr;
  QPushButton* play_ = nullptr;
  QComboBox* speed_ = nullptr;
  QSlider* position_ = nullptr;
  QLabel* time_ = nullptr;
  QLabel* error_ = nullptr;
  std::unique_ptr<CaptureReplay> replay_;
  std::uint64_t generation_ = 0;

  std::thread save_thread_;
  std::atomic<bool> saving_{false};
};

}  // namespace tessara
