#pragma once

#include <QColor>
#include <QFrame>
#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

#include "monitor/models.h"

class QGridLayout;
class QLabel;
class QPaintEvent;
class QResizeEvent;
class QScrollArea;

namespace tessara {

// The nine scroll-bar rules shared by the channel grid, the universe list and the main window's
// sheet, so that every scroll bar in the program looks the same.
extern const char* const SCROLLBAR_STYLE;

// How the tiles write a level: 0-255, 0-100 (percent, rounded) or 00-FF.
enum class LevelFormat { Decimal, Percent, Hex };
QString format_level(int value, LevelFormat format);
// The format every tile uses (GUI thread); decimal until changed. Tiles shown already repaint
// when their owner asks them to.
void set_level_format(LevelFormat format);
LevelFormat level_format();

// (background colour, text colour) of a tile showing `value`: green scale when `active`, grey
// scale otherwise; level 0 is the same dark tile either way. Colours are "#rrggbb".
std::pair<QString, QString> _cell_colors(int value, bool active);

// One tile of the channel grid: channel number, level and a small level bar on a background
// whose colour follows the level. The tile paints all of it itself, so a new level costs a
// repaint of the tile and never a new style sheet. GUI thread only.
class ChannelCell : public QFrame {
  Q_OBJECT

 public:
  explicit ChannelCell(int channel, QWidget* parent = nullptr);

  // Takes the new colours and repaints only when the level or the flag differs from what is
  // shown.
  void set_value(int value, bool active = true);

  int channel() const { return _channel; }
  int value() const { return _value; }
  bool active() const { return _active; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _update_style();

  int _channel;
  int _value = 0;
  bool _active = true;
  // The colours of `_value` and `_active`, taken when either changes.
  QColor _background_color;
  QColor _text_color;
};

// Header line plus the 512 tiles of one source entry. The owner pushes records into it; the view
// keeps nothing of a record after `update_universe` returns. The grid reflows its columns with
// the view's width. GUI thread only.
class ChannelView : public QWidget {
  Q_OBJECT

 public:
  explicit ChannelView(QWidget* parent = nullptr);

  // Shows the header and the 512 levels of `data`.
  void update_universe(const UniverseData& data);
  // Back to the empty state: initial header, every tile at 0 and active.
  void clear();

  int column_count() const { return _cols; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _setup_ui();
  void _rearrange_cells();

  std::vector<ChannelCell*> _cells;
  int _cols = 16;
  QLabel* _header = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _grid_widget = nullptr;
  QGridLayout* _grid = nullptr;
};

}  // namespace tessara
