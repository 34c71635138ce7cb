/*
 * Turns one analysis snapshot into the figures of the status bar and shows them as a text label
 * and a findings button. status_figures() does the counting without touching a widget, and
 * StatusLine::set_figures() formats its result. The widget keeps no figures of its own, so each
 * call rewrites both texts in full.
 */
#include "ui/status_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <set>

namespace tessara {
namespace {

// "0 errors", "1 error", "2 errors".
QString count_of(std::uint64_t n, const char* one, const char* many) {
  return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

}  // namespace

StatusFigures status_figures(const analysis::AnalysisSnapshot& snapshot,
                             std::uint64_t kernel_drops) {
  StatusFigures out;
  // A set, so streams that share a universe count it once: streams on universes 1, 1 and 2 give 3
  // streams and 2 universes.
  std::set<int> universes;
  for (const analysis::StreamSnapshot& s : snapshot.streams) {
    ++out.streams;
    universes.insert(s.universe);
    // Every stream is counted above, but the rate adds up only live and preview-only ones.
    if (s.state == analysis::StreamState::Live || s.state == analysis::StreamState::PreviewOnly) {
      out.packets_per_second += s.timing.rate;
    }
  }
  out.universes = static_cast<int>(universes.size());
  for (const analysis::Finding& f : snapshot.findings) {
    if (!f.active) {
      continue;
    }
    switch (f.severity) {
      case analysis::Severity::Error:
        ++out.errors;
        break;
      case analysis::Severity::Warning:
        ++out.warnings;
        break;
      case analysis::Severity::Info:
        ++out.infos;
        break;
    }
  }
  out.invalid_datagrams = snapshot.counters.rejected;
  out.neighbours = snapshot.counters.neighbours;
  // The larger of the two counts, not their sum: 3 and 5 give 5.
  out.kernel_drops = std::max(kernel_drops, snapshot.counters.kernel_drops);
  return out;
}

StatusLine::StatusLine(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("status_line"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 0, 4, 0);
  figures_ = new QLabel;
  figures_->setObjectName(QStringLiteral("status_figures"));
  figures_->setTextFormat(Qt::PlainText);
  layout->addWidget(figures_);
  findings_ = new QPushButton;
  findings_->setObjectName(QStringLiteral("status_findings"));
  findings_->setFlat(true);
  findings_->setCursor(Qt::PointingHandCursor);
  findings_->setToolTip(QStringLiteral("Open the events panel"));
  connect(findings_, &QPushButton::clicked, this, &StatusLine::findings_clicked);
  layout->addWidget(findings_);
  // Needs both widgets to exist; it gives them their zero texts before the first snapshot arrives.
  set_figures({});
}

// Each neighbour part brings its own leading separator, so with none heard nothing is left between
// "invalid" and the kernel drops: "44 packets/s · 1 stream · 1 universe · 0 invalid · 0 kernel
// drops".
void StatusLine::set_figures(const StatusFigures& f) {
  // The neighbours of E1.31 are named only once one of them was heard.
  QString neighbours;
  for (std::size_t i = 0; i < f.neighbours.size(); ++i) {
    if (f.neighbours[i] != 0) {
      // The array position is the enum value, so both must keep the same order.
      const std::string_view name = e131::describe(static_cast<e131::Neighbour>(i));
      neighbours += QStringLiteral(" · %1 %2")
                        .arg(f.neighbours[i])
                        .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    }
  }
  figures_->setText(
      QStringLiteral("%1 packets/s · %2 · %3 · %4 invalid%5 · %6")
          .arg(f.packets_per_second, 0, 'f', 0)
          .arg(count_of(static_cast<std::uint64_t>(f.streams), "stream", "streams"),
               count_of(static_cast<std::uint64_t>(f.universes), "universe", "universes"))
          .arg(f.invalid_datagrams)
          .arg(neighbours, count_of(f.kernel_drops, "kernel drop", "kernel drops")));
  findings_->setText(
      QStringLiteral("Findings: %1 · %2 · %3 info")
          .arg(count_of(static_cast<std::uint64_t>(f.errors), "error", "errors"),
               count_of(static_cast<std::uint64_t>(f.warnings), "warning", "warnings"))
          .arg(f.infos));
  // Errors outrank warnings, infos alone give no colour, and the empty style sheet takes an
  // earlier colour away.
  findings_->setStyleSheet(f.errors > 0     ? QStringLiteral("color: #ff6666;")
                           : f.warnings > 0 ? QStringLiteral("color: #f0c040;")
                                            : QString());
}

QString StatusLine::text() const {
  return figures_->text();
}

QString StatusLine::findings_text() const {
  return findings_->text();
}

}  // namespace tessara
