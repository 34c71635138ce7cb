#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "monitor/level_compare.h"

class QComboBox;
class QLabel;
class QSpinBox;
class QTimer;

namespace tessara {

class LevelCompareGrid;

// Two universes, or two sources of one universe, side by side: each side is a universe and
// either its merged output or one of its sources. Addresses whose levels differ are outlined on
// both grids and counted under them. Reads the stream store's merge ten times a second while
// shown.
class CompareWindow : public QWidget {
  Q_OBJECT

 public:
  using MergeLookup = std::function<std::optional<analysis::UniverseMerge>(int universe)>;

  explicit CompareWindow(MergeLookup lookup, QWidget* parent = nullptr);

  void set_sides(const analysis::CompareSide& left, const analysis::CompareSide& right);
  // Reads both universes now.
  void refresh();
  // The line under the grids ("2 addresses differ (first 3)").
  QString summary() const;
  const std::vector<int>& differing() const { return differing_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Side {
    QSpinBox* universe = nullptr;
    QComboBox* source = nullptr;
    LevelCompareGrid* grid = nullptr;
  };
  analysis::CompareSide side_of(const Side& side) const;
  // Offers the merged output and the universe's sources, keeping the one chosen by its CID.
  void offer_sources(Side& side, const std::optional<analysis::UniverseMerge>& merge);
  static QString absence(const analysis::CompareSide& side,
                         const std::optional<analysis::UniverseMerge>& merge);

  MergeLookup lookup_;
  std::array<Side, 2> sides_{};
  QLabel* summary_ = nullptr;
  QTimer* timer_ = nullptr;
  std::vector<int> differing_;
  bool filling_ = false;  // the source lists are being refilled: their signals are not choices
};

}  // namespace tessara
