#pragma once

#include <QColor>
#include <QFrame>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "monitor/analysis_types.h"
#include "monitor/models.h"

class QGridLayout;
class QLabel;
class QPaintEvent;
class QResizeEvent;
class QShowEvent;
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
// Whether grids lay their tiles out ten to a row (address 237 at row 24, column 7) rather than
// as many as the width takes, the default. Views shown already follow at their `reflow`.
void set_rows_of_ten(bool on);
bool rows_of_ten();

// (background colour, text colour) of a tile showing `value`: green scale when `active`, grey
// scale otherwise; level 0 is the same dark tile either way. Colours are "#rrggbb".
std::pair<QString, QString> _cell_colors(int value, bool active);

class HeaderBox;
class HeaderLabel;
class TileGrid;

// One tile of the channel grid: channel number, level and a small level bar on a background
// whose colour follows the level. A new level never costs a new style sheet.
//
// Inside a `ChannelView` the tiles are not painted one widget at a time: they stay hidden in the
// grid layout, which still places them, and the view's grid paints every tile in one pass from
// prepared tile images (512 widget repaints cost more than the target of a whole grid change).
// A tile on its own paints itself the same way. A tile in a grid is never polished: no style
// applies to a widget that is never shown, and the style-sheet rules of 512 tiles were most of
// the cost of opening a window. GUI thread only.
class ChannelCell : public QFrame {
  Q_OBJECT

 public:
  explicit ChannelCell(int channel, QWidget* parent = nullptr);

  // Repaints only when the level or a flag differs from what is shown. `active`: the source
  // shown is in control of this address; `conflict`: sources at the top priority of the address
  // send different levels (marked by a red corner, not by colour alone).
  void set_value(int value, bool active = true, bool conflict = false);

  int channel() const { return _channel; }
  int value() const { return _value; }
  bool active() const { return _active; }
  bool conflict() const { return _conflict; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int _channel;
  TileGrid* _owner = nullptr;  // the grid that paints this tile, when it is in one
  int _value = 0;
  bool _active = true;
  bool _conflict = false;
};

// Header line plus the 512 tiles of one source entry. The owner pushes records into it; of a
// record the view keeps only what its header and tooltips need (universe, priority, CID, IP,
// name, rate, flags). With a merge lookup, each tile tells whether the source wins its address
// in the stream store's merge: a tile it does not win is drawn as not in control (grey), one in
// conflict gets a red corner, and the header says CONFLICT; without one, the record's own flag
// lights every tile or none. The grid reflows its columns with the view's width. The header elides
// the source name in the middle so that universe, priority and rate always show; the full header is
// its tooltip. GUI thread only.
class ChannelView : public QWidget {
  Q_OBJECT

 public:
  explicit ChannelView(QWidget* parent = nullptr);

  // Shows the header and the 512 levels of `data`.
  void update_universe(const UniverseData& data);
  // Back to the empty state: initial header, every tile at 0 and active.
  void clear();

  int column_count() const { return _cols; }
  // Lays the tiles out again by the current rule (see rows_of_ten).
  void reflow();

  // Where the view finds the merge of the universe shown: each update draws the tiles from it,
  // and hovered tiles show their address's 0xDD priority and, when `show_winner`, the source
  // that wins the address.
  using MergeLookup = std::function<std::optional<analysis::UniverseMerge>(int universe)>;
  void set_merge_lookup(MergeLookup lookup, bool show_winner);
  // The tooltip of the tile of `channel` (1-512), as plain text; empty for no tile.
  QString tile_tooltip(int channel) const;
  // The universe of the record shown, 0 for none.
  int shown_universe() const;
  // The CID of the record shown, if any.
  std::optional<Cid> shown_cid() const;
  // Paints the tiles again for the flicker finder's marks (ui/flicker_marks.h).
  void repaint_marks();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // What the header and the tooltips show of the last record.
  struct Shown {
    int universe = 0;
    int priority = 0;
    Cid cid{};
    QString source_ip;
    QString source_name;  // as shown ("\u2014" for none)
    QString rate;  // packets per second as shown: the header changes only when this text does
    bool is_timeout = false;
    bool conflict = false;  // the source shares the top of an address with other levels
    bool operator==(const Shown&) const = default;
  };

  void _setup_ui();
  void _ensure_cells();
  void _rearrange_cells();
  void _show_header();

  std::vector<ChannelCell*> _cells;
  int _cols = 16;
  HeaderLabel* _header = nullptr;
  HeaderBox* _header_box = nullptr;  // holds the header outside the layout
  QScrollArea* _scroll = nullptr;
  QWidget* _grid_widget = nullptr;
  QGridLayout* _grid = nullptr;
  std::optional<Shown> _shown;
  int _header_width = -1;  // the header width the shown header was elided for
  MergeLookup _merge_lookup;
  bool _show_winner = false;
};

}  // namespace tessara
