/*
 * Counts the timer checks in a row that find the receiver without entries, and hands the window
 * the start-up hints, followed by the no-data hint once that count reaches the threshold.
 */
#include "ui/newcomer_hints.h"

#include <QLabel>
#include <QTimer>

#include "monitor/sacn_receiver.h"
#include "ui/main_window.h"

namespace tessara {
namespace {

constexpr int CHECK_INTERVAL_MS = 1000;

}  // namespace

NewcomerHints::NewcomerHints(MainWindow& window, const std::vector<std::string>& start_up_hints,
                             Confinement confinement, int no_data_checks)
    : QObject(&window),
      window_(window),
      footer_(window.findChild<QLabel*>(QStringLiteral("footer"))),
      confinement_(confinement),
      no_data_checks_(no_data_checks) {
  for (const std::string& hint : start_up_hints) {
    start_up_ << QString::fromStdString(hint);
  }
  show_hints();
  timer_ = new QTimer(this);
  timer_->setInterval(CHECK_INTERVAL_MS);
  connect(timer_, &QTimer::timeout, this, &NewcomerHints::check);
  timer_->start();
}

void NewcomerHints::check() {
  if (window_.receiver().entry_count() == 0) {
    ++quiet_checks_;
  } else {
    // One entry is enough to start the count over, and show_hints() below then drops the no-data
    // hint at once.
    quiet_checks_ = 0;
  }
  show_hints();
}

QString NewcomerHints::footer_text() const {
  return footer_ != nullptr ? footer_->text() : QString();
}

void NewcomerHints::show_hints() {
  if (footer_ == nullptr) {
    return;
  }
  QStringList lines = start_up_;
  // With 10 checks, the tenth quiet one brings the hint, which is told 10 * 1000 / 1000 = 10
  // seconds.
  if (quiet_checks_ >= no_data_checks_) {
    lines << QString::fromStdString(
        no_data_hint(confinement_, no_data_checks_ * CHECK_INTERVAL_MS / 1000));
  }
  window_.set_footer_hints(lines);
}

}  // namespace tessara
