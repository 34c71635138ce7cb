#include "ui/channel_view.h"

#include <fmt/format.h>

#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStaticText>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <memory>

#include "base/text_format.h"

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

const char* const EMPTY_HEADER = "Select a universe from the list";
const char* const HEADER_STYLE = "color: #888898; font-size: 13px; padding: 2px 0;";
const char* const SEPARATOR_STYLE = "background: #1e1e24; border: none; max-height: 1px;";
const char* const GRID_STYLE = "background: transparent;";
const char* const SCROLL_AREA_RULE = "QScrollArea { border: none; background: transparent; }\n";

constexpr qreal CELL_RADIUS = 2.0;
constexpr int CHANNELS = 512;

// The tile texts laid out once: the 512 channel numbers and the 256 levels, for the fonts the
// tiles paint with. A full change of the grid then draws prepared texts instead of laying out
// 1,024 strings. Rebuilt when the tiles' font changes. GUI thread only.
struct TileTexts {
  QFont base;
  QFont channel_font;
  QFont level_font;
  std::array<QStaticText, CHANNELS + 1> channels;
  std::array<QStaticText, 256> levels;

  static TileTexts& for_font(const QFont& font) {
    static std::unique_ptr<TileTexts> cache;
    if (!cache || cache->base != font) {
      cache = std::make_unique<TileTexts>();
      cache->base = font;
      cache->channel_font = font;
      cache->channel_font.setPointSize(7);
      cache->level_font = font;
      cache->level_font.setPointSize(8);
      cache->level_font.setBold(true);
      for (int c = 0; c <= CHANNELS; ++c) {
        prepare(cache->channels[c], QString::number(c), cache->channel_font);
      }
      for (int v = 0; v < 256; ++v) {
        prepare(cache->levels[v], QString::number(v), cache->level_font);
      }
    }
    return *cache;
  }

 private:
  static void prepare(QStaticText& text, const QString& value, const QFont& font) {
    text.setText(value);
    text.setTextFormat(Qt::PlainText);
    text.setPerformanceHint(QStaticText::AggressiveCaching);
    text.prepare(QTransform(), font);
  }
};

// Draws `text` centred in `box`, as drawText with Qt::AlignCenter places it.
void draw_centred(QPainter& painter, const QRect& box, const QStaticText& text) {
  const QSizeF size = text.size();
  painter.drawStaticText(QPointF(box.x() + (box.width() - size.width()) / 2.0,
                                 box.y() + (box.height() - size.height()) / 2.0),
                         text);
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

ChannelCell::ChannelCell(int channel, QWidget* parent) : QFrame(parent), _channel(channel) {
  setFixedSize(CELL_W, CELL_H);
  // paintEvent draws the whole background; nothing is painted under the tile, not even the
  // background that a window-wide style sheet gives every widget.
  setAttribute(Qt::WA_NoSystemBackground);
  _update_style();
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

void ChannelCell::set_value(int value, bool active) {
  if (value == _value && active == _active) {
    return;
  }
  _value = value;
  _active = active;
  _update_style();
  update();
}

void ChannelCell::_update_style() {
  const auto [background, text] = _cell_colors(_value, _active);
  _background_color = QColor(background);
  _text_color = QColor(text);
}

// The tile sets no frame shape, so QFrame's own paintEvent would draw nothing; it is not run.
void ChannelCell::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The background with its rounded corners, filled the way a "background-color" and
  // "border-radius" style sheet fills it (an antialiased path over the whole rectangle).
  QPainterPath outline;
  outline.addRoundedRect(QRectF(rect()), CELL_RADIUS, CELL_RADIUS);
  painter.fillPath(outline, _background_color);

  const int w = width();
  const int h = height();

  const TileTexts& texts = TileTexts::for_font(font());
  painter.setFont(texts.channel_font);
  painter.setPen(QColor(0xc8, 0xa0, 0xa0));
  if (_channel >= 0 && _channel <= CHANNELS) {
    draw_centred(painter, QRect(0, 1, w, 11), texts.channels[_channel]);
  } else {
    painter.drawText(QRect(0, 1, w, 11), Qt::AlignCenter, QString::number(_channel));
  }

  painter.setPen(_text_color);
  painter.setFont(texts.level_font);
  if (current_level_format == LevelFormat::Decimal && _value >= 0 && _value < 256) {
    draw_centred(painter, QRect(0, 12, w, 14), texts.levels[_value]);
  } else {
    painter.drawText(QRect(0, 12, w, 14), Qt::AlignCenter,
                     format_level(_value, current_level_format));
  }

  const int bar_total = static_cast<int>((w - 4) * 0.64);
  const int bar_x = (w - bar_total) / 2;
  const int bar_y = h - 4;
  const int bar_h = 3;

  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x1e, 0x1e, 0x28));
  painter.drawRoundedRect(QRect(bar_x, bar_y, bar_total, bar_h), 1, 1);

  if (_value > 0) {
    const int filled = std::max(2, static_cast<int>(bar_total * _value / 255.0));
    painter.setBrush(_text_color);
    painter.drawRoundedRect(QRect(bar_x, bar_y, filled, bar_h), 1, 1);
  }
  painter.end();
}

ChannelView::ChannelView(QWidget* parent) : QWidget(parent) {
  _setup_ui();
}

void ChannelView::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(6);

  _header = new QLabel(QString::fromLatin1(EMPTY_HEADER), this);
  _header->setObjectName(QStringLiteral("channel_header"));
  _header->setStyleSheet(QString::fromLatin1(HEADER_STYLE));
  layout->addWidget(_header);

  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setStyleSheet(QString::fromLatin1(SEPARATOR_STYLE));
  layout->addWidget(separator);

  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setStyleSheet(QString::fromLatin1(SCROLL_AREA_RULE) +
                         QString::fromLatin1(SCROLLBAR_STYLE));
  layout->addWidget(_scroll);

  _grid_widget = new QWidget();
  _grid_widget->setStyleSheet(QString::fromLatin1(GRID_STYLE));
  _grid = new QGridLayout(_grid_widget);
  _grid->setHorizontalSpacing(CELL_SPACING);
  _grid->setVerticalSpacing(CELL_SPACING);
  _grid->setContentsMargins(0, 0, 0, 0);
  _scroll->setWidget(_grid_widget);

  _cells.reserve(DMX_CHANNELS);
  for (int i = 0; i < static_cast<int>(DMX_CHANNELS); ++i) {
    auto* cell = new ChannelCell(i + 1, _grid_widget);
    _cells.push_back(cell);
    _grid->addWidget(cell, i / _cols, i % _cols);
  }
}

void ChannelView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int available_w = event->size().width() - GRID_WIDTH_RESERVE;
  const int new_cols = std::max(MIN_COLUMNS, floor_div(available_w, CELL_W + CELL_SPACING));
  if (new_cols != _cols) {
    _cols = new_cols;
    _rearrange_cells();
  }
}

void ChannelView::_rearrange_cells() {
  for (ChannelCell* cell : _cells) {
    _grid->removeWidget(cell);
  }
  for (int i = 0; i < static_cast<int>(_cells.size()); ++i) {
    _grid->addWidget(_cells[i], i / _cols, i % _cols);
  }
}

void ChannelView::update_universe(const UniverseData& data) {
  const QString dot_color = data.is_timeout ? QStringLiteral("#cc7733") : QStringLiteral("#33cc66");
  const QString src = data.source_name.empty()
                          ? QStringLiteral("\u2014")
                          : QString::fromStdString(text::visible_name(data.source_name));
  _header->setText(QStringLiteral("<span style='color:%1'>\u25cf</span> Universe <b>%2</b> "
                                  "&nbsp;|&nbsp; Priority: <b>%3</b> &nbsp;|&nbsp; "
                                  "Source: <b>%4</b> (%5) &nbsp;|&nbsp; %6 PPS")
                       .arg(dot_color, QString::number(data.universe),
                            QString::number(data.priority), QString::fromStdString(data.source_ip),
                            escape_html(src),
                            QString::fromStdString(fmt::format("{:.1f}", data.pps))));
  _header->setTextFormat(Qt::RichText);

  const bool cell_active = data.is_active;
  const std::size_t count = std::min(_cells.size(), data.dmx_values.size());
  for (std::size_t i = 0; i < count; ++i) {
    _cells[i]->set_value(data.dmx_values[i], cell_active);
  }
}

void ChannelView::clear() {
  _header->setText(QString::fromLatin1(EMPTY_HEADER));
  for (ChannelCell* cell : _cells) {
    cell->set_value(0, true);
  }
}

}  // namespace tessara
