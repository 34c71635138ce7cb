/*
 * Keeps a separate window showing one source's levels by polling, not by being notified.
 * Construction builds the grid, fills it once and then starts a timer. Each tick looks the entry
 * up again by its key and, when it is found, passes the fresh record to the title and the grid.
 * The grid's merge lookup is a second path to the receiver, apart from the timer.
 */
#include "ui/universe_window.h"

#include <QCloseEvent>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "base/text_format.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "ui/channel_view.h"

namespace tessara {
namespace {

const char* const WINDOW_STYLE =
    "QWidget { background-color: #0d0d0f; color: #c8ccd4; "
    "font-family: 'Consolas', 'Courier New', monospace; font-size: 12px; }\n"
    "QScrollBar:vertical { background: #1a1a1f; width: 9px; }\n"
    "QScrollBar::handle:vertical { background: #3a3a4a; border-radius: 4px; min-height: 20px; }\n"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
    "QScrollBar:horizontal { background: #1a1a1f; height: 9px; }\n"
    "QScrollBar::handle:horizontal { background: #3a3a4a; border-radius: 4px; min-width: 20px; }\n"
    "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }\n"
    "QLabel { background: transparent; }\n";

constexpr int REFRESH_INTERVAL_MS = 100;

}  // namespace

UniverseWindow::UniverseWindow(SourceKey key, const SACNReceiver* receiver, QWidget* parent)
    : QWidget(parent, Qt::Window), key_(std::move(key)), _receiver(receiver) {
  setMinimumSize(700, 400);
  setStyleSheet(QString::fromLatin1(WINDOW_STYLE));
  // Must come before the first update, which uses _channel_view without a null check.
  _setup_ui();
  // Title and levels are in place before the creator first shows the window.
  _update();
  _setup_timer();
}

void UniverseWindow::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _channel_view = new ChannelView(this);
  // Hovered tiles ask the analysis for their address's 0xDD priority.
  _channel_view->set_merge_lookup(
      [receiver = _receiver](int universe) -> std::optional<analysis::UniverseMerge> {
        // The lambda holds its own QPointer copy, which turns null when the receiver is destroyed;
        // the analysis can be null separately, so both are tested on every call.
        if (receiver.isNull() || !receiver->analysis()) {
          return std::nullopt;
        }
        return receiver->analysis()->merge(universe);
      },
      false);
  layout->addWidget(_channel_view);
  // Esc and Ctrl+W close the window.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    // A QShortcut's default context is the window, so the keys work whichever child has the focus.
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, &QWidget::close);
  }
}

void UniverseWindow::_setup_timer() {
  _timer = new QTimer(this);
  _timer->setInterval(REFRESH_INTERVAL_MS);
  connect(_timer, &QTimer::timeout, this, &UniverseWindow::_update);
  _timer->start();
}

std::optional<UniverseData> UniverseWindow::_get_source_data() const {
  if (_receiver.isNull()) {
    return std::nullopt;
  }
  // The universe narrows the search; the full key then picks one entry among the sources sharing
  // it.
  for (UniverseData& record : _receiver->get_sources_for_universe(key_.universe)) {
    if (record.key() == key_) {
      // record is a reference, so a plain return would copy the whole entry.
      return std::move(record);
    }
  }
  return std::nullopt;
}

void UniverseWindow::_update() {
  const std::optional<UniverseData> data = _get_source_data();
  if (!data) {
    return;
  }
  const QString src = data->source_name.empty()
                          ? QStringLiteral("\u2014")
                          : QString::fromStdString(text::visible_name(data->source_name));
  // The multi-argument arg() substitutes in one pass, so a source named "Desk %3" keeps its "%3"
  // instead of having the IP put there.
  setWindowTitle(
      QStringLiteral("Universe %1  |  %2  |  %3")
          .arg(QString::number(data->universe), src, QString::fromStdString(data->source_ip)));
  _channel_view->update_universe(*data);
}

void UniverseWindow::closeEvent(QCloseEvent* event) {
  // Closing may only hide the widget, and a running timer would go on polling for it.
  _timer->stop();
  QWidget::closeEvent(event);
}

}  // namespace tessara
