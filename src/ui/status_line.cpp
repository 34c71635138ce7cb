#include "ui/status_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <set>

namespace tessara {

StatusFigures status_figures(const analysis::AnalysisSnapshot& snapshot,
                             std::uint64_t kernel_drops) {
  StatusFigures out;
  std::set<int> universes;
  for (const analysis::StreamSnapshot& s : snapshot.streams) {
    ++out.streams;
    universes.insert(s.universe);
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
  set_figures({});
}

void StatusLine::set_figures(const StatusFigures& f) {
  figures_->setText(QStringLiteral("%1 packets/s · %2 streams · %3 universes · %4 invalid · "
                                   "%5 kernel drops")
                        .arg(f.packets_per_second, 0, 'f', 0)
                        .arg(f.streams)
                        .arg(f.universes)
                        .arg(f.invalid_datagrams)
                        .arg(f.kernel_drops));
  findings_->setText(QStringLiteral("Findings: %1 error · %2 warning · %3 info")
                         .arg(f.errors)
                         .arg(f.warnings)
                         .arg(f.infos));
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
