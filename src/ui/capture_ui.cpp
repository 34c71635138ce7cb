/*
 * Adds the capture entries to the File menu and runs what they start: recording live sACN to a
 * pcap file, saving the recent datagrams the tap holds, and replaying a capture through the
 * receiver. A timer calls refresh(), which polls the recorder, the flight recorder and the replay
 * and carries their state into the actions, a status bar label and the replay bar. Recording and
 * replay exclude each other: start_recording refuses during a replay, and open_capture stops a
 * recording first. A save runs on its own thread and hands its result back through a queued call,
 * so the widgets stay with this object's thread.
 */
#include "ui/capture_ui.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <algorithm>
#include <cmath>

#include "base/logger.h"
#include "base/thread_name.h"
#include "monitor/capture_recorder.h"
#include "monitor/capture_tap.h"
#include "monitor/sacn_receiver.h"
#include "net/capture_file.h"

namespace tessara {
namespace {

// Short enough for the replay clock to look live. Since refresh() runs this often, the label and
// tooltip setters it reaches compare before they write.
constexpr int REFRESH_INTERVAL_MS = 100;

// A one-line label that asks for no width of its own and shows what fits of its text, with an
// ellipsis in the middle: beside the status bar's counts, it is the one that gives way.
class YieldingLabel : public QLabel {
 public:
  using QLabel::QLabel;

  // With a minimum width of 0 the layout may squeeze the label down to nothing; the height stays
  // QLabel's so the line is not cut.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    const QRect room = contentsRect();
    // Elided anew on every paint, for the width of that moment. text() keeps the whole string,
    // which refresh_recording compares against and recording_text returns.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width());
    style()->drawItemText(&painter, room, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                          shown, foregroundRole());
  }
};

const QString BAR_STYLE = QStringLiteral(
    "QToolBar#replay_bar { background: #15151d; border-top: 1px solid #2a2a36; spacing: 8px; "
    "padding: 3px 8px; }\n"
    "QPushButton { background: #1f2230; color: #d8dce6; border: 1px solid #33384a; "
    "border-radius: 3px; padding: 3px 12px; }\n"
    "QPushButton:hover { background: #272b3c; }\n"
    "QPushButton#replay_live { color: #9fd0ff; }\n"
    "QSlider::groove:horizontal { height: 4px; background: #2a2a36; border-radius: 2px; }\n"
    "QSlider::sub-page:horizontal { background: #3366dd; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { background: #d8dce6; width: 10px; margin: -5px 0; "
    "border-radius: 5px; }\n");

// Units are powers of 1024. Below 1 MB the count rounds up, so 1 byte reads "1 kB" and 1025 bytes
// read "2 kB"; only an empty file reads "0 kB".
QString size_text(std::uint64_t bytes) {
  if (bytes >= std::uint64_t{1024} * 1024) {
    return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
  }
  return QStringLiteral("%1 kB").arg((bytes + 1023) / 1024);
}

QString span_text(double seconds) {
  // Rounded to whole seconds before it is split, so 59.6 s becomes 60 and reads "1 min 0 s", never
  // "60 s". From an hour up the seconds are dropped: 3725 reads "1 h 02 min".
  const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  if (total >= 3600) {
    return QStringLiteral("%1 h %2 min")
        .arg(total / 3600)
        .arg(total % 3600 / 60, 2, 10, QChar('0'));
  }
  if (total >= 60) {
    return QStringLiteral("%1 min %2 s").arg(total / 60).arg(total % 60);
  }
  return QStringLiteral("%1 s").arg(total);
}

// Elapsed time in a replay: "1:02:03.4" or "02:03.4".
QString elapsed_text(double seconds) {
  const double s = std::max(0.0, seconds);
  // Cut to whole tenths first, and all fields come from that one integer, so rounding cannot show
  // 60.0 seconds. 3723.45 s gives 37234 tenths: 1 h, 62 % 60 = 2 min, and 34 tenths left,
  // "1:02:03.4".
  const auto tenths = static_cast<long long>(s * 10.0);
  const long long h = tenths / 36000;
  const long long m = tenths / 600 % 60;
  const double sec = static_cast<double>(tenths % 600) / 10.0;
  const QString rest =
      QStringLiteral("%1:%2").arg(m, 2, 10, QChar('0')).arg(sec, 4, 'f', 1, QChar('0'));
  return h > 0 ? QStringLiteral("%1:%2").arg(h).arg(rest) : rest;
}

// Takes seconds since the Unix epoch and shows them in the computer's local time zone, cut to the
// millisecond.
QString clock_text(double epoch_seconds) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(epoch_seconds * 1000.0))
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QString file_name(const QString& path) {
  return QFileInfo(path).fileName();
}

QString default_capture_name(const QString& what) {
  return QDir::home().filePath(
      QStringLiteral("tessara-%1-%2.pcap")
          .arg(what, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
}

// "Damaged after frame 10 (truncated dump file)" from the reader's "PATH: damaged after frame 10:
// truncated dump file; tried to read ...".
QString damage_text(const std::string& error, const std::string& path) {
  QString text = QString::fromStdString(error);
  // The path goes first because it may itself contain ": ", which would be taken for the split
  // before the reason below.
  const QString prefix = QString::fromStdString(path) + QStringLiteral(": ");
  if (text.startsWith(prefix)) {
    text = text.mid(prefix.size());
  }
  const qsizetype reason = text.indexOf(QStringLiteral(": "));
  if (reason > 0) {
    QString why = text.mid(reason + 2);
    // Without a ';' indexOf gives -1, and left(-1) keeps the whole reason. A message with no ": "
    // at all skips this block and only gets its capital letter.
    why = why.left(why.indexOf(QLatin1Char(';')));
    text = text.left(reason) + QStringLiteral(" (") + why + QStringLiteral(")");
  }
  if (!text.isEmpty()) {
    text[0] = text[0].toUpper();
  }
  return text;
}

// One entry of the replay bar's speed box: the label is UTF-8 text, and the value becomes the
// item's data, passed to CaptureReplay::set_speed as it is.
struct Speed {
  const char* label;
  double value;
};
// The spans File ▸ Save last minutes offers, when the recorder holds more.
constexpr double SAVE_MINUTES[] = {1.0, 5.0, 10.0};

// "Max" is stored as 0.0. open_capture looks for its speed among these values with ==, so a caller
// has to pass one of them exactly for the box to follow.
constexpr Speed SPEEDS[] = {{"1×", 1.0}, {"2×", 2.0}, {"10×", 10.0}, {"Max", 0.0}};

}  // namespace

// The window is the QObject parent and so owns this object. The label and the actions must exist
// before the closing refresh(), which writes to them without a null check; the replay bar may
// still be missing then.
CaptureUi::CaptureUi(QMainWindow* window, SACNReceiver* receiver, std::shared_ptr<CaptureTap> tap,
                     QMenu* file_menu, QAction* before)
    : QObject(window), window_(window), receiver_(receiver), tap_(std::move(tap)) {
  recording_ = new YieldingLabel;
  recording_->setObjectName(QStringLiteral("recording_status"));
  recording_->setTextFormat(Qt::PlainText);
  recording_->hide();
  window_->statusBar()->addPermanentWidget(recording_);
  build_actions(file_menu, before);
  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_INTERVAL_MS);
  connect(timer_, &QTimer::timeout, this, &CaptureUi::refresh);
  timer_->start();
  refresh();
}

CaptureUi::~CaptureUi() {
  // The order matters. The replay ends first, while the receiver it feeds is still in use here.
  // The save thread writes saving_ and posts to this object, so it must be over before the members
  // go, and closing waits for a running save. A result still queued is dropped along with the
  // QObject's other posted events.
  replay_.reset();
  if (save_thread_.joinable()) {
    save_thread_.join();
  }
  if (tap_) {
    tap_->stop_recording();
  }
}

void CaptureUi::build_actions(QMenu* file_menu, QAction* before) {
  // Each action goes directly in front of `before`, so the order of the calls is the order in the
  // menu. With a null `before`, Qt appends at the end, and the separator below is left out.
  const auto add = [&](const QString& text, const char* name) {
    auto* action = new QAction(text, window_);
    action->setObjectName(QString::fromLatin1(name));
    file_menu->insertAction(before, action);
    return action;
  };
  record_ = add(QStringLiteral("&Record…"), "action_record");
  stop_ = add(QStringLiteral("S&top recording"), "action_stop_recording");
  open_ = add(QStringLiteral("&Open capture…"), "action_open_capture");
  save_menu_ = new QMenu(QStringLiteral("&Save last minutes"), window_);
  save_menu_->setObjectName(QStringLiteral("menu_save_last"));
  save_ = save_menu_->menuAction();
  save_->setObjectName(QStringLiteral("action_save_last"));
  file_menu->insertAction(before, save_);
  if (before != nullptr) {
    file_menu->insertSeparator(before);
  }
  open_->setShortcut(QKeySequence::Open);
  record_->setStatusTip(QStringLiteral("Record live sACN to a pcap file"));
  // What can be saved changes as datagrams arrive, so the entries are made each time the menu
  // opens.
  connect(save_menu_, &QMenu::aboutToShow, this, &CaptureUi::fill_save_menu);
  // Needs save_ and save_menu_, both set above.
  refresh_history();

  connect(record_, &QAction::triggered, this, [this] {
    const QString path = QFileDialog::getSaveFileName(
        window_, QStringLiteral("Record to"), default_capture_name(QStringLiteral("recording")),
        QStringLiteral("pcap captures (*.pcap)"));
    // The dialog returns an empty path when it is cancelled.
    if (!path.isEmpty()) {
      start_recording(path);
    }
  });
  connect(stop_, &QAction::triggered, this, &CaptureUi::stop_recording);
  connect(open_, &QAction::triggered, this, [this] {
    const QString path = QFileDialog::getOpenFileName(
        window_, QStringLiteral("Open capture"), QDir::homePath(),
        QStringLiteral("Captures (*.pcap *.pcapng *.cap);;All files (*)"));
    if (!path.isEmpty()) {
      open_capture(path);
    }
  });
}

// The spans on offer, in seconds, with 0.0 last for everything held; save_last reads 0.0 the same
// way. With 400 s held the result is 60, 300 and 0, as 400 does not exceed 600. Empty when nothing
// is held.
std::vector<double> CaptureUi::save_spans() const {
  std::vector<double> spans;
  const FlightRecorder::Stats s = tap_ ? tap_->history().stats() : FlightRecorder::Stats{};
  if (s.count == 0) {
    return spans;
  }
  // A span is offered only when the recorder holds more than it: otherwise it is everything.
  for (const double minutes : SAVE_MINUTES) {
    if (s.last_time - s.first_time > minutes * 60.0) {
      spans.push_back(minutes * 60.0);
    }
  }
  spans.push_back(0.0);
  return spans;
}

void CaptureUi::fill_save_menu() {
  // The menu owns the entries it made itself, so clearing deletes them together with their
  // connections.
  save_menu_->clear();
  const FlightRecorder::Stats s = tap_ ? tap_->history().stats() : FlightRecorder::Stats{};
  const std::vector<double> spans = save_spans();
  if (spans.empty()) {
    QAction* none = save_menu_->addAction(QStringLiteral("Nothing held yet"));
    none->setEnabled(false);
    return;
  }
  for (const double seconds : spans) {
    const QString text =
        seconds == 60.0 ? QStringLiteral("Last minute")
        : seconds > 0.0
            ? QStringLiteral("Last %1 minutes").arg(seconds / 60.0)
            : QStringLiteral("Everything held (%1)").arg(span_text(s.last_time - s.first_time));
    QAction* action = save_menu_->addAction(text);
    // Named by minutes: 60 s gives action_save_last_1, 600 s gives action_save_last_10, and
    // everything held gives action_save_last_0.
    action->setObjectName(
        QStringLiteral("action_save_last_%1").arg(static_cast<int>(seconds / 60.0)));
    // Only the length is captured. save_last counts it back from the newest datagram once the file
    // dialog has closed, not from the moment the menu opened.
    connect(action, &QAction::triggered, this, [this, seconds] {
      const QString path = QFileDialog::getSaveFileName(
          window_, QStringLiteral("Save last minutes to"),
          default_capture_name(QStringLiteral("last")), QStringLiteral("pcap captures (*.pcap)"));
      if (!path.isEmpty()) {
        save_last(path, seconds);
      }
    });
  }
}

QString CaptureUi::history_text() const {
  const FlightRecorder::Stats s = tap_ ? tap_->history().stats() : FlightRecorder::Stats{};
  constexpr double MIB = 1024.0 * 1024.0;
  QString text = QStringLiteral("Holds %1 of sACN (%2 datagrams) in %3 of %4 MiB")
                     .arg(span_text(s.count > 0 ? s.last_time - s.first_time : 0.0))
                     .arg(s.count)
                     .arg(QStringLiteral("%1").arg(static_cast<double>(s.used) / MIB, 0, 'f', 1))
                     .arg(static_cast<double>(s.budget) / MIB, 0, 'f', 0);
  if (s.evicted > 0) {
    text += QStringLiteral("; %1 older datagrams let go to stay within it").arg(s.evicted);
  }
  if (s.too_big > 0) {
    text += QStringLiteral("; %1 too big to keep").arg(s.too_big);
  }
  return text;
}

void CaptureUi::refresh_history() {
  const QString text = history_text();
  // Runs on every timer tick, so the tips are written only when the wording has changed.
  if (save_->statusTip() != text) {
    save_->setStatusTip(text);
    save_->setToolTip(text);
    save_menu_->setToolTip(text);
  }
  // The recorder letting go of its oldest is said in the log, at most once a minute.
  const FlightRecorder::Stats s = tap_ ? tap_->history().stats() : FlightRecorder::Stats{};
  const double now = clock_();
  // The logged count moves on only when a line is written, so datagrams let go during the quiet
  // minute are still reported by the next line. The number in that line is the recorder's total,
  // not the increase.
  if (s.evicted > evicted_logged_ && now - evicted_logged_at_ >= 60.0) {
    logger::get().info(
        "[RECORD] Flight recorder full ({} MiB): {} older datagrams let go, it holds "
        "the last {}",
        s.budget >> 20, s.evicted, span_text(s.last_time - s.first_time).toStdString());
    evicted_logged_ = s.evicted;
    evicted_logged_at_ = now;
  }
}

// Called once, by open_capture. The bar then outlives each replay and is only hidden, which is why
// its handlers check replay_ before they use it.
void CaptureUi::build_replay_bar() {
  bar_ = new QToolBar(QStringLiteral("Replay"), window_);
  bar_->setObjectName(QStringLiteral("replay_bar"));
  bar_->setMovable(false);
  bar_->setFloatable(false);
  bar_->setStyleSheet(BAR_STYLE);
  // The main window's context menu lists toolbars through this action; hiding it keeps the bar's
  // visibility tied to the replay.
  bar_->toggleViewAction()->setVisible(false);
  window_->addToolBar(Qt::BottomToolBarArea, bar_);

  file_ = new QLabel;
  file_->setObjectName(QStringLiteral("replay_file"));
  file_->setTextFormat(Qt::PlainText);
  file_->setStyleSheet(QStringLiteral("color: #e0a040; font-weight: bold;"));
  bar_->addWidget(file_);

  play_ = new QPushButton(QStringLiteral("Pause"));
  play_->setObjectName(QStringLiteral("replay_play"));
  connect(play_, &QPushButton::clicked, this, [this] {
    if (!replay_) {
      return;
    }
    // Decided by the replay's own state, not the button's text, which can lag until the next
    // refresh. Every state but Playing, Ended included, asks for play().
    if (replay_->status().state == CaptureReplay::State::Playing) {
      replay_->pause();
    } else {
      replay_->play();
    }
  });
  bar_->addWidget(play_);

  speed_ = new QComboBox;
  speed_->setObjectName(QStringLiteral("replay_speed"));
  speed_->setToolTip(QStringLiteral("Replay speed"));
  for (const Speed& s : SPEEDS) {
    speed_->addItem(QString::fromUtf8(s.label), s.value);
  }
  // `activated` reports only a user's choice, so open_capture can select the matching entry
  // without setting the speed a second time.
  connect(speed_, &QComboBox::activated, this, [this](int index) {
    if (replay_) {
      replay_->set_speed(speed_->itemData(index).toDouble());
    }
  });
  bar_->addWidget(speed_);

  position_ = new QSlider(Qt::Horizontal);
  position_->setObjectName(QStringLiteral("replay_position"));
  position_->setMinimumWidth(200);
  position_->setToolTip(
      QStringLiteral("Position in the capture; moving back reads it again "
                     "from the start"));
  // The slider counts milliseconds from the start of the capture, while seek takes absolute
  // seconds: with a start of 1000.0, a value of 2500 seeks to 1002.5.
  const auto seek_to_slider = [this] {
    if (replay_) {
      replay_->seek(replay_->status().start + position_->value() / 1000.0);
    }
  };
  connect(position_, &QSlider::sliderReleased, this, seek_to_slider);
  connect(position_, &QSlider::actionTriggered, this, [this, seek_to_slider](int action) {
    // Clicks on the groove and keys; a drag seeks once, when it is let go.
    if (action != QAbstractSlider::SliderMove) {
      // Qt emits actionTriggered before the slider's value has changed. Waiting for the event loop
      // lets seek_to_slider read the new value instead of the old one.
      QTimer::singleShot(0, this, seek_to_slider);
    }
  });
  bar_->addWidget(position_);

  time_ = new QLabel;
  time_->setObjectName(QStringLiteral("replay_time"));
  time_->setTextFormat(Qt::PlainText);
  bar_->addWidget(time_);

  error_ = new QLabel;
  error_->setObjectName(QStringLiteral("replay_error"));
  error_->setTextFormat(Qt::PlainText);
  error_->setStyleSheet(QStringLiteral("color: #ff6666;"));
  error_->setWordWrap(false);
  bar_->addWidget(error_);

  auto* live = new QPushButton(QStringLiteral("Back to live"));
  live->setObjectName(QStringLiteral("replay_live"));
  live->setToolTip(QStringLiteral("Close the capture and receive live sACN again"));
  connect(live, &QPushButton::clicked, this, &CaptureUi::back_to_live);
  bar_->addWidget(live);
  bar_->hide();
}

// There is one notice at a time, and a new one replaces the last and restarts its time. A running
// recording or save takes the label over, and the notice's time runs on meanwhile. Errors are
// logged here, so callers need not do it.
void CaptureUi::show_notice(const QString& text, bool error) {
  notice_ = text;
  notice_error_ = error;
  notice_since_ = clock_();
  if (error) {
    logger::get().error("[ERROR] {}", text.toStdString());
  }
  refresh_recording();
}

bool CaptureUi::start_recording(const QString& path) {
  if (replay_) {
    show_notice(QStringLiteral("Recording needs live reception: go back to live first"), true);
    return false;
  }
  try {
    // The recorder is built before the tap is called, so when its constructor throws, the tap is
    // left as it was.
    tap_->start_recording(std::make_shared<CaptureRecorder>(path.toStdString()));
  } catch (const std::exception& e) {
    show_notice(QStringLiteral("Cannot record: %1").arg(QString::fromStdString(e.what())), true);
    return false;
  }
  logger::get().info("[RECORD] recording to {}", path.toStdString());
  notice_.clear();
  refresh();
  return true;
}

void CaptureUi::stop_recording() {
  // The tap returns the recorder it let go of, or null when there was none, so stopping twice is
  // harmless.
  const std::shared_ptr<CaptureRecorder> recorder = tap_->stop_recording();
  if (!recorder) {
    return;
  }
  const CaptureRecorder::Status s = recorder->status();
  logger::get().info("[RECORD] stopped: {} datagrams in {}", s.written, s.path);
  if (!s.failed) {
    // The count is filled in first and the two texts in one call, so a '%' followed by a digit in
    // the file name is not taken for a place marker.
    QString text = QStringLiteral("Recorded %1 datagrams to %2 (%3)")
                       .arg(s.written)
                       .arg(file_name(QString::fromStdString(s.path)), size_text(s.file_bytes));
    if (s.dropped > 0) {
      text += QStringLiteral(" · %1 dropped").arg(s.dropped);
    }
    show_notice(text, false);
  }
  refresh();
}

// Returns whether a save was started, not whether it succeeded; that comes later through
// on_save_finished.
bool CaptureUi::save_last(const QString& path, double seconds) {
  if (saving_.load()) {
    show_notice(QStringLiteral("A save of the last minutes is still running"), true);
    return false;
  }
  const FlightRecorder::Stats held = tap_->history().stats();
  if (held.count == 0) {
    show_notice(QStringLiteral("Nothing to save: no sACN has been received yet"), true);
    return false;
  }
  // saving_ is already false here, but a finished thread stays joinable, and assigning over a
  // joinable std::thread ends the program. The join has next to nothing left to wait for.
  if (save_thread_.joinable()) {
    save_thread_.join();
  }
  // Both ends are fixed now, so datagrams that arrive during the save do not move them. With 1000
  // to 1400 held, 60 s gives 1340 to 1400, while 600 s would start at 800 and is held to 1000.
  const double to = held.last_time;
  const double from = seconds > 0.0 ? std::max(held.first_time, to - seconds) : held.first_time;
  // Set before the thread starts, so that refresh() disables the menu at once and a second call is
  // refused.
  saving_.store(true);
  refresh();
  // The thread holds its own shared_ptr to the tap, which keeps the history alive while it is
  // being written.
  save_thread_ = std::thread([this, tap = tap_, from, to, path] {
    set_current_thread_name("sacn-save");
    QString text;
    bool error = false;
    // An exception leaving a thread's function would end the program, so a failure becomes the
    // text of the notice.
    try {
      const std::size_t written = write_capture(tap->history(), from, to, path.toStdString());
      text = QStringLiteral("Saved %1 datagrams (the last %2) to %3")
                 .arg(written)
                 .arg(span_text(to - from), file_name(path));
    } catch (const std::exception& e) {
      text =
          QStringLiteral("Cannot save the last minutes: %1").arg(QString::fromStdString(e.what()));
      error = true;
    }
    // Cleared before the result is posted, so the refresh() in on_save_finished enables the menu
    // again and shows the notice instead of "Saving".
    saving_.store(false);
    // The destructor joins this thread, so the window is still there to take the result.
    QMetaObject::invokeMethod(
        this, [this, text, error] { on_save_finished(text, error); }, Qt::QueuedConnection);
  });
  return true;
}

void CaptureUi::on_save_finished(const QString& text, bool error) {
  // show_notice logs errors but not successes, so each outcome is logged exactly once.
  if (!error) {
    logger::get().info("[RECORD] {}", text.toStdString());
  }
  show_notice(text, error);
  refresh();
}

bool CaptureUi::open_capture(const QString& path, double speed) {
  // The current replay ends whether or not the new file can be opened.
  replay_.reset();
  try {
    // A throwaway reader tries the file before anything is switched over, so a file it rejects
    // does not interrupt live reception or a recording.
    capture::CaptureReader check(path.toStdString());
  } catch (const std::exception& e) {
    show_notice(QStringLiteral("Cannot open the capture: %1").arg(QString::fromStdString(e.what())),
                true);
    // Live reception was never left, so the notice is enough. Otherwise the old replay is already
    // gone, and going back to live keeps the window from being left without a source.
    if (!receiver_->replaying()) {
      return false;
    }
    back_to_live();
    return false;
  }
  if (tap_->recorder()) {
    stop_recording();
  }
  // The receiver has to be in replay mode before the CaptureReplay exists, as that takes its feed
  // from the receiver.
  receiver_->begin_replay();
  Q_EMIT replay_started(file_name(path));
  // The earlier check does not rule out a failure here, since the file may have changed in
  // between. By now the receiver has been switched, so this path must go back to live.
  try {
    replay_ = std::make_unique<CaptureReplay>(
        path.toStdString(), [rx = receiver_] { return rx->replay_feed(); }, speed);
  } catch (const std::exception& e) {
    show_notice(QStringLiteral("Cannot open the capture: %1").arg(QString::fromStdString(e.what())),
                true);
    back_to_live();
    return false;
  }
  logger::get().info("[REPLAY] {}", path.toStdString());
  generation_ = 1;  // the first listener is the start, not a start-over
  if (bar_ == nullptr) {
    build_replay_bar();  // made the first time it is needed: most runs never replay
  }
  file_->setText(QStringLiteral("Replay: %1").arg(file_name(path)));
  file_->setToolTip(path);
  for (int i = 0; i < speed_->count(); ++i) {
    // Exact comparison works because the values are passed on unchanged. A speed outside SPEEDS
    // leaves the box as it was.
    if (speed_->itemData(i).toDouble() == speed) {
      speed_->setCurrentIndex(i);
    }
  }
  // refresh_replay reports damage only while this label is empty, so clearing it lets the new file
  // report its own.
  error_->clear();
  notice_.clear();  // what was said before is about another file or live reception
  notice_error_ = false;
  bar_->show();
  refresh();
  return true;
}

// Also the way out of a failed open, when the bar may not have been built yet. The replay goes
// first, so that refresh() enables Record again; switching the receiver is left to whoever handles
// live_requested.
void CaptureUi::back_to_live() {
  replay_.reset();
  if (bar_ != nullptr) {
    bar_->hide();
  }
  refresh();
  Q_EMIT live_requested();
}

// Gives the whole text, not the shortened one on screen. isVisible() is false while the window is
// hidden, so a text that is set counts too.
QString CaptureUi::recording_text() const {
  return recording_->isVisible() || !recording_->text().isEmpty() ? recording_->text() : QString();
}

void CaptureUi::refresh() {
  // Has to come before the tap is asked below: it drops a recorder that has failed, and the
  // actions then already show that recording is over.
  refresh_recording();
  refresh_replay();
  const bool recording = tap_ && tap_->recorder() != nullptr;
  record_->setEnabled(!recording && !replay_);
  stop_->setEnabled(recording);
  save_->setEnabled(!saving_.load());
  refresh_history();
}

// Picks one text by precedence: a recording, then a running save, then the last notice until its
// NOTICE_SECONDS are up.
void CaptureUi::refresh_recording() {
  const std::shared_ptr<CaptureRecorder> recorder = tap_ ? tap_->recorder() : nullptr;
  QString text;
  bool error = notice_error_;
  if (!notice_.isEmpty() && clock_() - notice_since_ >= NOTICE_SECONDS) {
    notice_.clear();
    notice_error_ = error = false;
  }
  if (recorder) {
    const CaptureRecorder::Status s = recorder->status();
    if (s.failed) {
      // Recording ends here; monitoring goes on. The recorder has logged why.
      tap_->stop_recording();
      // The failure is kept as a notice with a fresh time because the tap no longer has the
      // recorder: the next tick finds none and shows this text from notice_.
      notice_ = QStringLiteral("Recording stopped: %1 (%2 datagrams kept in %3)")
                    .arg(QString::fromStdString(s.error))
                    .arg(s.written)
                    .arg(file_name(QString::fromStdString(s.path)));
      notice_error_ = error = true;
      notice_since_ = clock_();
      text = notice_;
    } else {
      text = QStringLiteral("● Recording %1 · %2 · %3 datagrams")
                 .arg(file_name(QString::fromStdString(s.path)), size_text(s.file_bytes))
                 .arg(s.written);
      if (s.dropped > 0) {
        text += QStringLiteral(" · %1 dropped (disk too slow)").arg(s.dropped);
      }
      // Dropped datagrams turn the line to the error colour while the recording goes on; a
      // notice's error flag does not carry over to it.
      error = s.dropped > 0;
    }
  } else if (saving_.load()) {
    text = QStringLiteral("Saving the last minutes…");
    error = false;
  } else {
    text = notice_;
  }
  if (text != recording_->text()) {
    recording_->setText(text);
    recording_->setToolTip(text);
  }
  // `recorder` still points to a recorder that failed in this very call, so `error` has to be
  // tested too, or the failure would appear in the bold recording style.
  const QString style = recorder && !error ? QStringLiteral("color: #ff5050; font-weight: bold;")
                        : error            ? QStringLiteral("color: #ff6666;")
                                           : QStringLiteral("color: #aab0c0;");
  if (recording_->styleSheet() != style) {
    recording_->setStyleSheet(style);
  }
  recording_->setVisible(!text.isEmpty());
}

void CaptureUi::refresh_replay() {
  if (!replay_) {
    return;
  }
  const CaptureReplay::Status s = replay_->status();
  // A higher generation means the replay has started over, as it does for a seek backwards.
  // Several restarts between two ticks give one signal.
  if (s.generation > generation_) {
    generation_ = s.generation;
    Q_EMIT replay_restarted();
  }
  play_->setText(s.state == CaptureReplay::State::Playing ? QStringLiteral("Pause")
                                                          : QStringLiteral("Play"));
  // Until the scan is done there are no ends to measure against, so the slider, the time and any
  // damage report wait.
  if (!s.scanned) {
    time_->setText(QStringLiteral("Reading the file…"));
    position_->setEnabled(false);
    return;
  }
  const double span = s.end - s.start;
  position_->setEnabled(s.total > 0);
  // In milliseconds, capped at 2.0e9 (about 23 days) so that the conversion stays within an int.
  position_->setRange(0, static_cast<int>(std::min(span * 1000.0, 2.0e9)));
  // Setting the value during a drag would pull the handle out of the user's hand. setValue does
  // not emit actionTriggered, so following the replay causes no seek.
  if (!position_->isSliderDown()) {
    position_->setValue(static_cast<int>((s.position - s.start) * 1000.0));
  }
  if (s.total == 0) {
    time_->setText(QStringLiteral("no sACN in this file"));
  } else {
    QString text =
        QStringLiteral("%1 / %2 · %3")
            .arg(elapsed_text(s.position - s.start), elapsed_text(span), clock_text(s.position));
    if (s.state == CaptureReplay::State::Ended) {
      text += QStringLiteral(" · end");
    }
    time_->setText(text);
  }
  // The label doubles as the "already reported" mark: the damage is shown and logged once per
  // opened file, not on every tick.
  if (!s.error.empty() && error_->text().isEmpty()) {
    error_->setText(QStringLiteral("⚠ %1: showing the %2 datagrams before the damage")
                        .arg(damage_text(s.error, replay_->path()))
                        .arg(s.total));
    error_->setToolTip(QString::fromStdString(s.error));
    logger::get().error("[ERROR] {}", s.error);
  }
}

}  // namespace tessara
