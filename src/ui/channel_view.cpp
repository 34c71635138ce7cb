#include "ui/channel_view.h"

#include <fmt/format.h>

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QFrame>
#include <QGridLayout>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStringList>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/text_format.h"
#include "monitor/analysis_merge.h"
#include "ui/flicker_marks.h"
#include "ui/scope_window.h"
#include "ui/view_words.h"

namespace tessara {

const char* const SCROLLBAR_STYLE =
    "QScrollBar:vertical { background: #1a1a1f; width: 9px; margin: 0; border: none; }\n"
    "QScrollBar::handle:vertical { background: #4a4a5a; border-radius: 4px; min-height: 20px; }\n"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical "
    "{ height: 0; background: none; border: none; }\n"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n"
    "QScrollBar:horizontal { background: #1a1a1f; height: 9px; margin: 0; border: none; }\n"
    "QScrollBar::handle:horizontal { background: #4a4a5a; border-radius: 4px; min-width: 20px; }\n"
    "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal "
    "{ width: 0; background: none; border: none; }\n"
    "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }\n"
    "QScrollBar::corner { background: #1a1a1f; }\n";

namespace {

LevelFormat current_level_format = LevelFormat::Decimal;

constexpr int CELL_W = 26;
constexpr int CELL_H = 32;
constexpr int CELL_SPACING = 2;

// Room the view's margins (8 + 8) and the vertical scroll bar (9) take from its width.
constexpr int GRID_WIDTH_RESERVE = 16 + 9;
constexpr int MIN_COLUMNS = 8;

const char* const EMPTY_HEADER =
    "Select a universe in the list on the left to see its 512 levels here";
// What the header says when the source shares the top of an address with other levels.
const QString CONFLICT_WORD = QStringLiteral("CONFLICT");
const char* const HEADER_STYLE = "color: #888898; font-size: 13px; padding: 2px 0;";
const char* const SEPARATOR_STYLE = "background: #1e1e24; border: none; max-height: 1px;";
const char* const GRID_STYLE = "background: transparent;";
const char* const SCROLL_AREA_RULE = "QScrollArea { border: none; background: transparent; }\n";

constexpr qreal CELL_RADIUS = 2.0;
constexpr int CHANNELS = 512;

// The prepared tile images: for each level and flag, the tile without its channel number
// (background, level text, level bar), and for each channel its number on a transparent strip.
// A tile is then two image copies instead of an antialiased path, two text layouts and two
// rounded rectangles. Made on first use for one font, pixel ratio and level format; windows with
// different fonts (the main window, universe windows) or screens each have theirs, up to
// `KEPT` sets, the least recently used dropped first. A set holds at most 512 tiles and 512
// numbers, about 3.5 kB each at pixel ratio 1. GUI thread only.
class TileImages {
 public:
  // `behind`: the opaque colour the tiles are drawn on, or none (transparent corners).
  static TileImages& get(const QFont& font, qreal ratio, QColor behind = QColor()) {
    std::vector<std::unique_ptr<TileImages>>& kept = storage();
    if (!behind.isValid() || behind.alpha() != 255) {
      behind = QColor();
    }
    const auto match = [&](const std::unique_ptr<TileImages>& images) {
      return images->ratio_ == ratio && images->format_ == current_level_format &&
             images->behind_ == behind && images->font_ == font;
    };
    if (!kept.empty() && match(kept.back())) {
      return *kept.back();
    }
    auto found = std::find_if(kept.begin(), kept.end(), match);
    std::unique_ptr<TileImages> images;
    if (found != kept.end()) {
      images = std::move(*found);
      kept.erase(found);
    } else {
      if (kept.size() >= KEPT) {
        kept.erase(kept.begin());
      }
      images = std::make_unique<TileImages>(font, ratio, behind);
    }
    kept.push_back(std::move(images));
    return *kept.back();
  }

  TileImages(const QFont& font, qreal ratio, QColor behind)
      : font_(font),
        ratio_(ratio),
        format_(current_level_format),
        behind_(behind),
        channel_font_(font) {
    channel_font_.setPointSize(7);
    level_font_ = channel_font_;
    level_font_.setPointSize(8);
    level_font_.setBold(true);
  }

  const QImage& tile(int value, bool active) {
    QImage& image = tiles_[static_cast<std::size_t>(value) + (active ? 256U : 0U)];
    if (image.isNull()) {
      image = make_tile(value, active);
    }
    return image;
  }

  const QImage& number(int channel) {
    QImage& image = numbers_[static_cast<std::size_t>(channel - 1)];
    if (image.isNull()) {
      image = make_number(channel);
    }
    return image;
  }

  // The red corner of a tile in conflict, on a transparent tile-sized image.
  // Drawn as one more image copy, not a polygon between a save and a restore of the painter.
  const QImage& conflict_mark() {
    if (mark_.isNull()) {
      QImage image = blank(CELL_H);
      QPainter painter(&image);
      painter.setPen(Qt::NoPen);
      painter.setBrush(state_colour(analysis::Winning::Conflict));
      const QPoint corner(CELL_W, 0);
      const std::array<QPoint, 3> points = {corner, corner - QPoint(CONFLICT_MARK, 0),
                                            corner + QPoint(0, CONFLICT_MARK)};
      painter.drawPolygon(points.data(), static_cast<int>(points.size()));
      painter.end();
      mark_ = image.copy();
    }
    return mark_;
  }

 private:
  static constexpr int NUMBER_H = 12;
  static constexpr int CONFLICT_MARK = 9;

  static constexpr std::size_t KEPT = 4;

  // The images go with the application object, not after it.
  static std::vector<std::unique_ptr<TileImages>>& storage() {
    static std::vector<std::unique_ptr<TileImages>> kept;
    static const bool cleared_at_exit = [] {
      qAddPostRoutine([] { storage().clear(); });
      return true;
    }();
    (void)cleared_at_exit;
    return kept;
  }

  // Tiles are painted on an image and kept as a copy: a painted image keeps its paint engine, a
  // few kilobytes each, for as long as it lives, and its copy has none. They are kept as images,
  // not pixmaps: drawing an image reaches its pixels through one object fewer. A refresh of 512
  // changed tiles finds most of them out of the caches, and that took a third off its repaint.
  QImage blank(int height) const {
    QImage image(QSize(CELL_W, height) * ratio_, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio_);
    image.fill(Qt::transparent);
    return image;
  }

  // On a known backdrop the tile is made opaque, its rounded corners blended with the backdrop
  // once here: drawing it is then a plain copy instead of a blend per pixel, which was most of
  // the cost of repainting a grid whose levels all change.
  QImage make_tile(int value, bool active) const {
    QImage image = blank(CELL_H);
    paint_tile(image, value, active);
    if (behind_.isValid()) {
      QImage opaque(image.size(), QImage::Format_RGB32);
      opaque.setDevicePixelRatio(ratio_);
      opaque.fill(behind_);
      QPainter painter(&opaque);
      painter.drawImage(QPoint(0, 0), image);
      painter.end();
      return opaque.copy();
    }
    return image.copy();
  }

  void paint_tile(QImage& image, int value, bool active) const {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The background with its rounded corners, filled the way a "background-color" and
    // "border-radius" style sheet fills it (an antialiased path over the whole rectangle).
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, CELL_W, CELL_H), CELL_RADIUS, CELL_RADIUS);
    const auto [background, text] = _cell_colors(value, active);
    const QColor text_color(text);
    painter.fillPath(outline, QColor(background));

    painter.setPen(text_color);
    painter.setFont(level_font_);
    painter.drawText(QRect(0, 12, CELL_W, 14), Qt::AlignCenter, format_level(value, format_));

    const int bar_total = static_cast<int>((CELL_W - 4) * 0.64);
    const int bar_x = (CELL_W - bar_total) / 2;
    const int bar_y = CELL_H - 4;
    const int bar_h = 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1e, 0x1e, 0x28));
    painter.drawRoundedRect(QRect(bar_x, bar_y, bar_total, bar_h), 1, 1);
    if (value > 0) {
      const int filled = std::max(2, static_cast<int>(bar_total * value / 255.0));
      painter.setBrush(text_color);
      painter.drawRoundedRect(QRect(bar_x, bar_y, filled, bar_h), 1, 1);
    }
  }

  QImage make_number(int channel) const {
    QImage image = blank(NUMBER_H);
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(QColor(0xc8, 0xa0, 0xa0));
      painter.setFont(channel_font_);
      painter.drawText(QRect(0, 1, CELL_W, 11), Qt::AlignCenter, QString::number(channel));
    }
    return image.copy();
  }

  QFont font_;
  qreal ratio_;
  LevelFormat format_;
  QColor behind_;  // invalid: tiles keep their transparent corners
  QFont channel_font_;
  QFont level_font_;
  std::array<QImage, 512> tiles_;
  std::array<QImage, CHANNELS> numbers_;
  QImage mark_;
};

// Tile `cell` drawn at `at`; a tile in conflict gets a red corner, a shape as well as a colour.
void draw_tile(QPainter& painter, TileImages& images, const ChannelCell& cell, QPoint at) {
  const int value = std::clamp(cell.value(), 0, 255);
  painter.drawImage(at, images.tile(value, cell.active()));
  if (cell.channel() >= 1 && cell.channel() <= CHANNELS) {
    painter.drawImage(at, images.number(cell.channel()));
  }
  if (cell.conflict()) {
    painter.drawImage(at, images.conflict_mark());
  }
}

const QString ZERO_BACKGROUND = QStringLiteral("#0d0d0f");
const QString ZERO_TEXT = QStringLiteral("#3a3a48");

// base + floor(value * span / 255): the same as truncating base + (value / 255.0) * span for
// every level 0-255, without the floating point.
int scale(int base, int span, int value) {
  return base + value * span / 255;
}

QString hex_color(int red, int green, int blue) {
  return QStringLiteral("#%1%2%3")
      .arg(red, 2, 16, QLatin1Char('0'))
      .arg(green, 2, 16, QLatin1Char('0'))
      .arg(blue, 2, 16, QLatin1Char('0'));
}

// Rich text must show a source name exactly as received.
QString escape_html(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'&':
        out += QLatin1String("&amp;");
        break;
      case u'<':
        out += QLatin1String("&lt;");
        break;
      case u'>':
        out += QLatin1String("&gt;");
        break;
      case u'"':
        out += QLatin1String("&quot;");
        break;
      case u'\'':
        out += QLatin1String("&#x27;");
        break;
      default:
        out += c;
    }
  }
  return out;
}

int floor_div(int numerator, int denominator) {
  const int quotient = numerator / denominator;
  return (numerator % denominator != 0 && (numerator < 0) != (denominator < 0)) ? quotient - 1
                                                                                : quotient;
}

}  // namespace

// The header line. Its rich text is laid out (an HTML document) at every paint after a change,
// and between refreshes it mostly goes back and forth between a few texts (a rate of 44 or 45,
// CONFLICT shown or not): each is drawn once, when it is first shown at a size, and then copied;
// the last few are kept.
class HeaderLabel : public QLabel {
 public:
  using QLabel::QLabel;

  void show_text(const QString& text) {
    setText(text);
    if (isVisible() && !size().isEmpty() && find() == nullptr) {
      Drawn made{text, size(), devicePixelRatioF(), QPixmap(size() * devicePixelRatioF())};
      made.image.setDevicePixelRatio(made.ratio);
      made.image.fill(Qt::transparent);
      drawing_ = true;
      render(&made.image, QPoint(), QRegion(), QWidget::DrawChildren);
      drawing_ = false;
      if (drawn_.size() >= KEPT) {
        drawn_.pop_back();
      }
      drawn_.insert(drawn_.begin(), std::move(made));
    }
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const Drawn* drawn = drawing_ ? nullptr : find();
    if (drawn == nullptr) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, drawn->image);
  }
  void changeEvent(QEvent* event) override {
    // A new style, font or palette draws every text anew.
    drawn_.clear();
    QLabel::changeEvent(event);
  }

 private:
  struct Drawn {
    QString text;
    QSize size;
    qreal ratio;
    QPixmap image;
  };
  static constexpr std::size_t KEPT = 8;

  const Drawn* find() const {
    const qreal ratio = devicePixelRatioF();
    const auto found = std::find_if(drawn_.begin(), drawn_.end(), [&](const Drawn& d) {
      return d.text == text() && d.size == size() && d.ratio == ratio;
    });
    return found == drawn_.end() ? nullptr : &*found;
  }

  std::vector<Drawn> drawn_;
  bool drawing_ = false;
};

// Holds the header line outside any layout. The line changes at nearly every refresh (its rate),
// and a label in a layout has each change lay out the view and every widget around it again,
// up to the window. The box passes its width on to the label and asks the layout for the
// label's height; only a change of that height lays out again.
class HeaderBox : public QWidget {
 public:
  explicit HeaderBox(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
    label_->setParent(this);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    measure();
  }
  QSize sizeHint() const override { return {0, height_}; }
  QSize minimumSizeHint() const override { return {0, height_}; }
  // After the label's text changed. `shape` names what its height depends on (its lines, and
  // the name in them, which may come from a taller font); the label is measured again (a rich
  // text layout) only when that differs, not for a new rate.
  void label_changed(const QString& shape) {
    if (shape != shape_) {
      shape_ = shape;
      measure();
    }
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    label_->setGeometry(rect());
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
      measure();
    }
    return QWidget::event(event);
  }

 private:
  void measure() {
    const int height = label_->sizeHint().height();
    if (height != height_) {
      height_ = height;
      updateGeometry();
    }
  }

  QLabel* label_;
  QString shape_;
  int height_ = 0;
};

// The widget in the scroll area that holds the tiles: the grid layout places them, and this
// widget paints them all in one pass. A tile whose level or flag changes asks for a repaint of
// its rectangle; the repaints of one update merge into one paint of this widget.
class TileGrid : public QWidget {
 public:
  explicit TileGrid(ChannelView* view) : view_(view) {}

  void add(ChannelCell* cell) { cells_.push_back(cell); }
  void tile_changed(const ChannelCell& cell) {
    if (batch_) {
      dirty_ |= cell.geometry();
    } else if (isVisible()) {
      update(cell.geometry());
    }
  }
  // Between the two, changed tiles add to one rectangle that is repainted at the end: one
  // repaint request instead of up to 512.
  void begin_changes() { batch_ = true; }
  void end_changes() {
    batch_ = false;
    if (!dirty_.isEmpty() && isVisible()) {
      update(dirty_);
    }
    dirty_ = QRect();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // What shows between and around the tiles is the view's background (the scroll area and
    // this widget are transparent). With that colour known and opaque, this widget paints it
    // itself and says so, so that nothing under it is painted again for every change of levels.
    const QColor behind = view_->palette().color(QPalette::Window);
    const bool opaque = behind.isValid() && behind.alpha() == 255;
    if (opaque != testAttribute(Qt::WA_OpaquePaintEvent)) {
      setAttribute(Qt::WA_OpaquePaintEvent, opaque);
      if (!opaque) {
        update();  // this time nothing was painted under the tiles
      }
    }
    QPainter painter(this);
    const QRect area = event->rect();
    if (opaque) {
      painter.fillRect(area, behind);
    }
    TileImages& images = TileImages::get(font(), devicePixelRatioF(), opaque ? behind : QColor());
    for (const ChannelCell* cell : cells_) {
      const QRect box = cell->geometry();
      if (box.intersects(area)) {
        draw_tile(painter, images, *cell, box.topLeft());
      }
    }
    const auto marks = flicker_marks(view_->shown_universe());
    for (std::size_t i = 0; i < marks.size() && i < cells_.size(); ++i) {
      if (marks[i] && cells_[i]->geometry().intersects(area)) {
        draw_flicker_mark(painter, cells_[i]->geometry());
      }
    }
  }

  // "Add to scope": the tile's level as the source shown sends it, or the universe's output.
  void contextMenuEvent(QContextMenuEvent* event) override {
    const int universe = view_->shown_universe();
    for (const ChannelCell* cell : cells_) {
      if (universe <= 0 || !cell->geometry().contains(event->pos())) {
        continue;
      }
      QMenu menu(this);
      QAction* source = menu.addAction(QStringLiteral("Add to scope"));
      source->setObjectName(QStringLiteral("action_add_to_scope"));
      QAction* merged = menu.addAction(QStringLiteral("Add the merged output to scope"));
      const int address = cell->channel();
      QAction* pair = nullptr;
      if (address < static_cast<int>(DMX_CHANNELS)) {
        pair = menu.addAction(
            QStringLiteral("Add %1/%2 to scope as 16-bit").arg(address).arg(address + 1));
      }
      const QAction* chosen = menu.exec(event->globalPos());
      if (chosen != nullptr && chosen == source) {
        add_to_scope(scope::TraceChoice{universe, address, 0, view_->shown_cid()});
      } else if (chosen != nullptr && chosen == merged) {
        add_to_scope(scope::TraceChoice{universe, address, 0, std::nullopt});
      } else if (chosen != nullptr && chosen == pair) {
        add_to_scope(scope::TraceChoice{universe, address, address + 1, view_->shown_cid()});
      }
      return;
    }
  }

  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip) {
      const auto* help = static_cast<QHelpEvent*>(event);
      for (const ChannelCell* cell : cells_) {
        if (cell->geometry().contains(help->pos())) {
          const QString text = view_->tile_tooltip(cell->channel());
          // Shown for the view, not for this widget: the tooltip takes the style sheet of the
          // widget it is shown for, and the grid's transparent background would leave it black.
          const QRect box = cell->geometry();
          QToolTip::showText(help->globalPos(),
                             Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap), view_,
                             QRect(mapTo(view_, box.topLeft()), box.size()));
          return true;
        }
      }
      QToolTip::hideText();
      event->ignore();
      return true;
    }
    return QWidget::event(event);
  }

 private:
  ChannelView* view_;
  std::vector<ChannelCell*> cells_;
  bool batch_ = false;
  QRect dirty_;
};

std::pair<QString, QString> _cell_colors(int value, bool active) {
  if (value == 0) {
    return {ZERO_BACKGROUND, ZERO_TEXT};
  }
  if (active) {
    return {hex_color(0x0d, scale(19, 101, value), 0x0d),
            hex_color(scale(74, 96, value), scale(160, 95, value), scale(74, 113, value))};
  }
  const int bg = scale(13, 50, value);
  const int fg = scale(80, 127, value);
  return {hex_color(bg, bg, bg), hex_color(fg, fg, fg)};
}

ChannelCell::ChannelCell(int channel, QWidget* parent)
    : QFrame(parent), _channel(channel), _owner(dynamic_cast<TileGrid*>(parent)) {
  setFixedSize(CELL_W, CELL_H);
  // paintEvent draws the whole background; nothing is painted under the tile, not even the
  // background that a window-wide style sheet gives every widget.
  setAttribute(Qt::WA_NoSystemBackground);
  if (_owner != nullptr) {
    // The grid paints this tile: hidden, it costs the widget machinery nothing, and the layout
    // still gives it its place.
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide();
    _owner->add(this);
  }
}

QString format_level(int value, LevelFormat format) {
  switch (format) {
    case LevelFormat::Percent:
      return QString::number((value * 100 + 127) / 255);
    case LevelFormat::Hex:
      return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
    case LevelFormat::Decimal:
      break;
  }
  return QString::number(value);
}

void set_level_format(LevelFormat format) {
  current_level_format = format;
}

LevelFormat level_format() {
  return current_level_format;
}

namespace {
bool tiles_in_tens = false;
}  // namespace

void set_rows_of_ten(bool on) {
  tiles_in_tens = on;
}

bool rows_of_ten() {
  return tiles_in_tens;
}

void ChannelCell::set_value(int value, bool active, bool conflict) {
  if (value == _value && active == _active && conflict == _conflict) {
    return;
  }
  _value = value;
  _active = active;
  _conflict = conflict;
  if (_owner != nullptr) {
    _owner->tile_changed(*this);
  } else {
    update();
  }
}

bool ChannelCell::event(QEvent* event) {
  if (_owner != nullptr && event->type() == QEvent::Polish) {
    return true;
  }
  return QFrame::event(event);
}

void ChannelCell::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  draw_tile(painter, TileImages::get(font(), devicePixelRatioF()), *this, QPoint(0, 0));
}

ChannelView::ChannelView(QWidget* parent) : QWidget(parent) {
  _setup_ui();
}

void ChannelView::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(6);

  _header = new HeaderLabel(QString::fromLatin1(EMPTY_HEADER), this);
  _header->setObjectName(QStringLiteral("channel_header"));
  _header->setStyleSheet(QString::fromLatin1(HEADER_STYLE));
  // The header never widens the view: it elides the source name to the width it gets.
  _header->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _header_box = new HeaderBox(_header, this);
  layout->addWidget(_header_box);

  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setStyleSheet(QString::fromLatin1(SEPARATOR_STYLE));
  layout->addWidget(separator);

  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setStyleSheet(QString::fromLatin1(SCROLL_AREA_RULE) +
                         QString::fromLatin1(SCROLLBAR_STYLE));
  layout->addWidget(_scroll);

  // The grid goes into the scroll area before it holds any tile: a widget that changes parent
  // restyles everything under it, and 512 tiles restyled cost more than the rest of the view.
  _grid_widget = new TileGrid(this);
  _grid_widget->setStyleSheet(QString::fromLatin1(GRID_STYLE));
  _scroll->setWidget(_grid_widget);
  _grid = new QGridLayout(_grid_widget);
  _grid->setHorizontalSpacing(CELL_SPACING);
  _grid->setVerticalSpacing(CELL_SPACING);
  _grid->setContentsMargins(0, 0, 0, 0);
}

// The tiles are made when the view is first shown or given levels: the main window starts with
// its grid behind the "no sACN yet" page, and 512 tiles were a fifth of its start-up.
void ChannelView::_ensure_cells() {
  if (!_cells.empty()) {
    return;
  }
  _cells.reserve(DMX_CHANNELS);
  for (int i = 0; i < static_cast<int>(DMX_CHANNELS); ++i) {
    auto* cell = new ChannelCell(i + 1, _grid_widget);
    _cells.push_back(cell);
    _grid->addWidget(cell, i / _cols, i % _cols);
  }
}

void ChannelView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  reflow();
  if (_shown && isVisible() && std::max(0, width() - 16) != _header_width) {
    _show_header();
  }
}

void ChannelView::reflow() {
  const int available_w = width() - GRID_WIDTH_RESERVE;
  const int new_cols =
      rows_of_ten() ? 10 : std::max(MIN_COLUMNS, floor_div(available_w, CELL_W + CELL_SPACING));
  if (new_cols != _cols) {
    _cols = new_cols;
    _rearrange_cells();
  }
}

void ChannelView::showEvent(QShowEvent* event) {
  _ensure_cells();
  QWidget::showEvent(event);
  if (_shown) {
    _show_header();
  }
}

void ChannelView::_rearrange_cells() {
  for (ChannelCell* cell : _cells) {
    _grid->removeWidget(cell);
  }
  for (int i = 0; i < static_cast<int>(_cells.size()); ++i) {
    _grid->addWidget(_cells[i], i / _cols, i % _cols);
  }
  // The grid draws each tile where the layout puts it: the new places now, and the whole grid
  // drawn again, or a tile that changed in between would be drawn at its old place and stay there.
  _grid->activate();
  _grid_widget->update();
}

void ChannelView::update_universe(const UniverseData& data) {
  _ensure_cells();
  Shown shown;
  shown.universe = data.universe;
  shown.priority = data.priority;
  shown.cid = data.cid;
  shown.source_ip = QString::fromStdString(data.source_ip);
  shown.source_name = data.source_name.empty()
                          ? QStringLiteral("\u2014")
                          : QString::fromStdString(text::visible_name(data.source_name));
  shown.rate = QString::fromStdString(fmt::format("{:.1f}", data.pps));
  shown.is_timeout = data.is_timeout;

  // Address by address, whether the source shown wins it in the store's merge.
  std::optional<analysis::AddressWinning> winning;
  if (_merge_lookup) {
    if (const std::optional<analysis::UniverseMerge> merge = _merge_lookup(data.universe)) {
      winning = analysis::address_winning(*merge, data.cid);
    }
  }
  shown.conflict = data.is_conflict;
  if (winning) {
    shown.conflict = shown.conflict || std::find(winning->begin(), winning->end(),
                                                 analysis::Winning::Conflict) != winning->end();
  }
  if (!_shown || !(*_shown == shown) ||
      _header_width != (isVisible() ? std::max(0, width() - 16) : -1)) {
    _shown = std::move(shown);
    _show_header();
  }

  const std::size_t count = std::min(_cells.size(), data.dmx_values.size());
  auto* grid = static_cast<TileGrid*>(_grid_widget);
  grid->begin_changes();
  for (std::size_t i = 0; i < count; ++i) {
    const bool active = winning ? analysis::wins((*winning)[i]) : data.is_active;
    const bool conflict = winning && (*winning)[i] == analysis::Winning::Conflict;
    _cells[i]->set_value(data.dmx_values[i], active, conflict);
  }
  grid->end_changes();
}

// The header line, with the source name elided in the middle when the whole line would not fit
// the header's width: universe, priority, source address and rate always show.
void ChannelView::_show_header() {
  const Shown& s = *_shown;
  const QString universe = QString::number(s.universe);
  const QString priority = QString::number(s.priority);
  const QString& rate = s.rate;
  const QString separator = QStringLiteral(" \u00a0|\u00a0 ");

  _header->ensurePolished();
  const QFont font = _header->font();
  QFont bold_font = font;
  bold_font.setBold(true);
  const QFontMetricsF plain(font);
  const QFontMetricsF bold(bold_font);
  // Universe, priority and rate (and the conflict), then the source.
  const qreal figures = plain.horizontalAdvance(QStringLiteral("\u25cf Universe ")) +
                        bold.horizontalAdvance(universe) +
                        plain.horizontalAdvance(separator + QStringLiteral("Priority: ")) +
                        bold.horizontalAdvance(priority) +
                        plain.horizontalAdvance(separator + rate + QStringLiteral(" PPS")) +
                        (s.conflict ? bold.horizontalAdvance(separator + CONFLICT_WORD) : 0.0);
  const qreal source = plain.horizontalAdvance(QStringLiteral("Source: ")) +
                       bold.horizontalAdvance(s.source_ip) +
                       plain.horizontalAdvance(QStringLiteral(" ()"));
  // The header spans the view less its margins. A few pixels spare for rounding in the rich
  // text layout.
  constexpr qreal SPARE = 10.0;
  // A view not shown has no width of its own yet: it shows the whole name until it is.
  _header_width = isVisible() ? std::max(0, width() - 16) : -1;
  // On one line when the name gets at least a few characters there, else the source goes on a
  // second line of its own: a name cut to nothing says less than a taller header.
  const qreal one_line_room =
      _header_width - figures - plain.horizontalAdvance(separator) - source - SPARE;
  const qreal least_name =
      std::min(plain.horizontalAdvance(s.source_name), plain.horizontalAdvance(QString(12, 'M')));
  const bool two_lines = _header_width >= 0 && one_line_room < least_name;
  const qreal room = two_lines ? _header_width - source - SPARE : one_line_room;
  QString name = s.source_name;
  if (_header_width >= 0 && plain.horizontalAdvance(name) > room) {
    name = plain.elidedText(name, Qt::ElideMiddle, std::max<qreal>(room, 0.0));
  }

  // The dot: live, or in the colour of lost once the list's timeout has passed.
  const QString dot_color =
      state_colour(s.is_timeout ? analysis::StreamState::Lost : analysis::StreamState::Live).name();
  QString text = QStringLiteral(
                     "<span style='color:%1'>\u25cf</span> Universe <b>%2</b> "
                     "&nbsp;|&nbsp; Priority: <b>%3</b>")
                     .arg(dot_color, universe, priority);
  const QString source_text =
      QStringLiteral("Source: <b>%1</b> (%2)").arg(s.source_ip, escape_html(name));
  const QString rate_text = QStringLiteral(" &nbsp;|&nbsp; %1 PPS").arg(rate);
  QString conflict_text;
  if (s.conflict) {
    conflict_text = QStringLiteral(" &nbsp;|&nbsp; <b style='color:%1'>%2</b>")
                        .arg(state_colour(analysis::Winning::Conflict).name(), CONFLICT_WORD);
  }
  if (two_lines && figures + SPARE > _header_width) {
    // Narrower still: the conflict ends the second line.
    text += rate_text + QStringLiteral("<br>") + source_text + conflict_text;
  } else if (two_lines) {
    text += rate_text + conflict_text + QStringLiteral("<br>") + source_text;
  } else {
    text += QStringLiteral(" &nbsp;|&nbsp; ") + source_text + rate_text + conflict_text;
  }
  QString plain_text = QStringLiteral("Universe %1 | Priority: %2 | Source: %3 (%4) | %5 PPS")
                           .arg(universe, priority, s.source_ip, s.source_name, rate);
  if (s.conflict) {
    plain_text += QStringLiteral(" | ") + CONFLICT_WORD;
  }
  _header->setTextFormat(Qt::RichText);
  _header->show_text(text);
  _header->setToolTip(Qt::convertFromPlainText(plain_text, Qt::WhiteSpaceNoWrap));
  _header_box->label_changed((two_lines ? QStringLiteral("2 ") : QStringLiteral("1 ")) + name);
}

void ChannelView::set_merge_lookup(MergeLookup lookup, bool show_winner) {
  _merge_lookup = std::move(lookup);
  _show_winner = show_winner;
}

QString ChannelView::tile_tooltip(int channel) const {
  if (channel < 1 || channel > static_cast<int>(DMX_CHANNELS)) {
    return {};
  }
  // No tiles yet: nothing was shown, every level is 0.
  const int value = _cells.empty() ? 0 : _cells[static_cast<std::size_t>(channel - 1)]->value();
  QStringList lines;
  lines << QStringLiteral("Channel %1").arg(channel)
        << QStringLiteral("Level %1 (%2%, 0x%3)")
               .arg(format_level(value, LevelFormat::Decimal),
                    format_level(value, LevelFormat::Percent),
                    format_level(value, LevelFormat::Hex));
  if (!_shown) {
    return lines.join(QLatin1Char('\n'));
  }

  const std::optional<analysis::UniverseMerge> merge =
      _merge_lookup ? _merge_lookup(_shown->universe) : std::nullopt;
  const std::size_t address = static_cast<std::size_t>(channel - 1);
  const analysis::MergeCandidate* own = nullptr;
  if (merge) {
    for (const analysis::MergeCandidate& candidate : merge->candidates) {
      if (candidate.cid == _shown->cid) {
        own = &candidate;
        break;
      }
    }
  }
  if (own == nullptr) {
    lines << QStringLiteral("0xDD priority: unknown (the source is not in control)");
  } else if (!own->uses_pap) {
    lines << QStringLiteral("0xDD priority: none sent (universe priority %1)").arg(own->priority);
  } else if (own->pap[address] == 0) {
    lines << QStringLiteral("0xDD priority: 0 (not sourcing this address)");
  } else {
    lines << QStringLiteral("0xDD priority: %1").arg(own->pap[address]);
  }

  if (_show_winner) {
    if (!merge) {
      lines << QStringLiteral("Merge: no data for this universe");
    } else {
      const analysis::AddressMerge& result = merge->with_pap[address];
      if (result.winner < 0 ||
          static_cast<std::size_t>(result.winner) >= merge->candidates.size()) {
        lines << QStringLiteral("Merge: nobody sources this address");
      } else {
        const analysis::MergeCandidate& winner =
            merge->candidates[static_cast<std::size_t>(result.winner)];
        const QString name = winner.name.empty()
                                 ? QStringLiteral("\u2014")
                                 : QString::fromStdString(text::visible_name(winner.name));
        QString line =
            QStringLiteral("Merge: %1 wins at priority %2, output %3")
                .arg(name, QString::number(result.priority), QString::number(result.level));
        if (result.winners > 1) {
          line += QStringLiteral(" (highest level of %1 tied sources)").arg(result.winners);
        }
        lines << line;
      }
    }
  }
  if (const auto marks = flicker_marks(_shown->universe); !marks.empty() && marks[address]) {
    lines << flicker_text(*marks[address]);
  }
  return lines.join(QLatin1Char('\n'));
}

int ChannelView::shown_universe() const {
  return _shown ? _shown->universe : 0;
}

std::optional<Cid> ChannelView::shown_cid() const {
  return _shown ? std::optional<Cid>(_shown->cid) : std::nullopt;
}

void ChannelView::repaint_marks() {
  _grid_widget->update();
}

void ChannelView::clear() {
  _shown.reset();
  _header->show_text(QString::fromLatin1(EMPTY_HEADER));
  _header->setToolTip(QString());
  _header_box->label_changed(QString());
  auto* grid = static_cast<TileGrid*>(_grid_widget);
  grid->begin_changes();
  for (ChannelCell* cell : _cells) {
    cell->set_value(0, true);
  }
  grid->end_changes();
}

}  // namespace tessara
