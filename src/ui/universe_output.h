#pragma once

#include <QColor>
#include <QFont>
#include <QStaticText>
#include <QWidget>
#include <optional>
#include <vector>

#include "monitor/analysis_types.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace tessara {

// The letter that stands for merge candidate `index` in the output grid and its legend ("A",
// "B", ...): ownership shown without colour.
QString source_letter(int index);

// The 512 merged levels of one universe, one tile per address, painted in one pass. Each tile is
// tinted by the colour of its winner's CID and carries the winner's letter, is dimmed when nobody
// sources it, and is marked with a corner when the address is a tie; with `show_difference`,
// addresses where the merge without 0xDD differs get a yellow frame. Clicking a tile emits
// `address_clicked`.
class OutputGrid : public QWidget {
  Q_OBJECT

 public:
  explicit OutputGrid(QWidget* parent = nullptr);

  void set_merge(const std::optional<analysis::UniverseMerge>& merge, bool with_pap,
                 bool show_difference);
  // 1-based address at widget position `pos`, 0 when none.
  int address_at(const QPoint& pos) const;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 Q_SIGNALS:
  void address_clicked(int address);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;
  // "Add to scope" for the address under the pointer: its merged output, or a 16-bit pair.
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  int columns() const;
  // The address numbers and the level texts, laid out for the widget's font and the level
  // format; made again when either changes.
  void prepare_labels() const;
  // The letters of the first `count` candidates, in the number font.
  void prepare_letters(int count) const;

  std::optional<analysis::UniverseMerge> merge_;
  mutable std::vector<QStaticText> numbers_;
  mutable std::vector<QStaticText> levels_;   // 0..255, then the dot of an address nobody sends
  mutable std::vector<QStaticText> letters_;  // of the candidates, by index
  mutable QFont labels_font_;                 // the widget's font the labels were made for
  mutable QFont number_font_;
  mutable QFont level_font_;
  mutable int labels_format_ = -1;
  bool with_pap_ = true;
  bool show_difference_ = false;
  int selected_ = 0;
};

// The universe output panel: a universe picker that follows the list's selection unless pinned,
// the output grid, and beside it the legend of the sources (colour and letter), the sources at top
// priority, the sources-exceeded flag with its limit, the toggle for a receiver without per-address
// priority and the explainer of the clicked address.
class UniverseOutputPanel : public QWidget {
  Q_OBJECT

 public:
  explicit UniverseOutputPanel(QWidget* parent = nullptr);

  // The universe shown, 0 when none is picked yet.
  int universe() const;
  void set_universe(int universe);
  // The list selected `universe`: shown, unless the panel is pinned to its universe.
  void follow(int universe);
  bool pinned() const;
  // Offers the universes that have streams, keeping the current pick.
  void set_universes(const analysis::AnalysisSnapshot& snapshot);
  // The full merge of the picked universe and its summary from the snapshot.
  void set_merge(const std::optional<analysis::UniverseMerge>& merge,
                 const analysis::UniverseSnapshot* summary);
  void explain(int address);

  bool without_pap() const;
  QString explanation() const;
  OutputGrid* grid() const { return grid_; }

 Q_SIGNALS:
  void receiver_limit_changed(int limit);

 private:
  void refresh();

  std::optional<analysis::UniverseMerge> merge_;
  int explained_ = 0;
  QComboBox* picker_ = nullptr;
  QCheckBox* pin_ = nullptr;
  OutputGrid* grid_ = nullptr;
  QLabel* legend_ = nullptr;
  QLabel* summary_ = nullptr;
  QSpinBox* limit_ = nullptr;
  QCheckBox* without_pap_ = nullptr;
  QLabel* explainer_ = nullptr;
  QPushButton* scope_ = nullptr;  // adds the explained address to the scope
};

}  // namespace tessara
