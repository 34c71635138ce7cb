#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>

#include "monitor/analysis_types.h"

class QLabel;
class QPushButton;

namespace tessara {

// The figures of the status bar, worked out from one analysis snapshot.
struct StatusFigures {
  double packets_per_second = 0.0;  // data packets of the live streams
  int streams = 0;
  int universes = 0;  // universes with at least one stream
  int errors = 0;     // active findings by severity
  int warnings = 0;
  int infos = 0;
  std::uint64_t invalid_datagrams = 0;
  // Datagrams of E1.31's neighbours, per e131::Neighbour.
  std::array<std::uint64_t, e131::NEIGHBOUR_COUNT> neighbours{};
  std::uint64_t kernel_drops = 0;
};

StatusFigures status_figures(const analysis::AnalysisSnapshot& snapshot,
                             std::uint64_t kernel_drops);

// The permanent part of the main window's status bar: one text of figures and a button with the
// active findings that asks for the events panel.
class StatusLine : public QWidget {
  Q_OBJECT

 public:
  explicit StatusLine(QWidget* parent = nullptr);

  void set_figures(const StatusFigures& figures);
  QString text() const;
  QString findings_text() const;

 Q_SIGNALS:
  void findings_clicked();

 private:
  QLabel* figures_ = nullptr;
  QPushButton* findings_ = nullptr;
};

}  // namespace tessara
