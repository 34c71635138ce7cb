#include <gtest/gtest.h>

#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ui/channel_view.h"
#include "ui/view_words.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using test::wait_until;

UniverseData make_record(int universe, int priority, std::string ip, std::string name,
                         double pps = 0.0, bool active = true, bool timeout = false) {
  return UniverseData(universe, priority, Cid{}, std::move(ip), std::move(name), DmxLevels{}, pps,
                      0.0, active, false, timeout);
}

std::vector<ChannelCell*> cells_of(const QWidget& view) {
  std::vector<ChannelCell*> cells;
  for (ChannelCell* cell : view.findChildren<ChannelCell*>()) {
    cells.push_back(cell);
  }
  std::sort(cells.begin(), cells.end(),
            [](const ChannelCell* a, const ChannelCell* b) { return a->channel() < b->channel(); });
  return cells;
}

QString header_text(const QWidget& view) {
  return view.findChild<QLabel*>(QStringLiteral("channel_header"))->text();
}

// Row and column of a cell in the grid layout that holds it.
std::pair<int, int> grid_position(ChannelCell* cell) {
  auto* grid = qobject_cast<QGridLayout*>(cell->parentWidget()->layout());
  int row = -1;
  int col = -1;
  int row_span = 0;
  int col_span = 0;
  grid->getItemPosition(grid->indexOf(cell), &row, &col, &row_span, &col_span);
  return {row, col};
}

// The tile's outer ring of pixels (first and last row and column: corners and edges, where no
// text or bar reaches) must look exactly like a plain frame styled with
// "background-color: {bg}; border-radius: 2px;".
::testing::AssertionResult background_is(ChannelCell& cell, const QString& background) {
  // Rendered without the window background, which would fill the whole rectangle.
  const auto render = [](QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  };
  QFrame reference;
  reference.setFixedSize(cell.size());
  reference.setStyleSheet(
      QStringLiteral("background-color: %1; border-radius: 2px;").arg(background));
  const QImage expected = render(reference);
  const QImage shown = render(cell);
  if (shown.size() != expected.size()) {
    return ::testing::AssertionFailure() << "size differs";
  }
  const int right = shown.width() - 1;
  const int bottom = shown.height() - 1;
  for (int y = 0; y <= bottom; ++y) {
    for (int x = 0; x <= right; ++x) {
      const bool ring = x == 0 || y == 0 || x == right || y == bottom;
      if (ring && shown.pixel(x, y) != expected.pixel(x, y)) {
        return ::testing::AssertionFailure()
               << "channel " << cell.channel() << " pixel (" << x << ", " << y << ") is "
               << QColor::fromRgba(shown.pixel(x, y)).name(QColor::HexArgb).toStdString()
               << ", expected "
               << QColor::fromRgba(expected.pixel(x, y)).name(QColor::HexArgb).toStdString();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(CellColors, MatchesTheCheckTable) {
  struct Case {
    int value;
    const char* active_bg;
    const char* active_fg;
    const char* inactive_bg;
    const char* inactive_fg;
  };
  const Case cases[] = {
      {0, "#0d0d0f", "#3a3a48", "#0d0d0f", "#3a3a48"},
      {1, "#0d130d", "#4aa04a", "#0d0d0d", "#505050"},
      {128, "#0d450d", "#7acf82", "#262626", "#8f8f8f"},
      {254, "#0d770d", "#a9feba", "#3e3e3e", "#cecece"},
      {255, "#0d780d", "#aaffbb", "#3f3f3f", "#cfcfcf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto active = _cell_colors(c.value, true);
    EXPECT_EQ(active.first, QLatin1String(c.active_bg));
    EXPECT_EQ(active.second, QLatin1String(c.active_fg));
    const auto inactive = _cell_colors(c.value, false);
    EXPECT_EQ(inactive.first, QLatin1String(c.inactive_bg));
    EXPECT_EQ(inactive.second, QLatin1String(c.inactive_fg));
  }
}

// The colour scale is defined as base + (value / 255.0) * span, truncated; every level must come
// out exactly as that floating-point rule gives it.
TEST(CellColors, AgreesWithTheFloatingPointScaleForEveryLevel) {
  const auto component = [](int base, int span, int value) {
    return static_cast<int>(base + (value / 255.0) * span);
  };
  const auto hex = [](int r, int g, int b) {
    return QStringLiteral("#%1%2%3")
        .arg(r, 2, 16, QLatin1Char('0'))
        .arg(g, 2, 16, QLatin1Char('0'))
        .arg(b, 2, 16, QLatin1Char('0'));
  };
  for (int v = 1; v <= 255; ++v) {
    SCOPED_TRACE(v);
    const int grey_bg = component(13, 50, v);
    const int grey_fg = component(80, 127, v);
    EXPECT_EQ(_cell_colors(v, true), std::make_pair(hex(0x0d, component(19, 101, v), 0x0d),
                                                    hex(component(74, 96, v), component(160, 95, v),
                                                        component(74, 113, v))));
    EXPECT_EQ(_cell_colors(v, false),
              std::make_pair(hex(grey_bg, grey_bg, grey_bg), hex(grey_fg, grey_fg, grey_fg)));
  }
}

// Width in pixels of the level bar's fill, read from the middle row of the rendered bar.
int rendered_fill_width(ChannelCell& cell) {
  const QImage image = cell.grab().toImage();
  const QRgb fill = QColor(_cell_colors(cell.value(), cell.active()).second).rgb();
  const int bar_middle_row = cell.height() - 4 + 1;
  int width = 0;
  for (int x = 0; x < image.width(); ++x) {
    width += image.pixel(x, bar_middle_row) == fill ? 1 : 0;
  }
  return width;
}

TEST(ChannelCell, LevelBarFillWidth) {
  struct Case {
    int value;
    int width;
  };
  const Case cases[] = {{1, 2}, {54, 2}, {55, 3}, {128, 7}, {254, 13}, {255, 14}};
  for (const bool active : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "value " << c.value << " active " << active);
      ChannelCell cell(1);
      cell.set_value(c.value, active);
      EXPECT_EQ(rendered_fill_width(cell), c.width);
    }
  }
}

TEST(ChannelCell, LevelZeroDrawsOnlyTheTrack) {
  ChannelCell cell(7);
  const QImage image = cell.grab().toImage();
  const QRgb track = QColor(0x1e, 0x1e, 0x28).rgb();
  const int row = cell.height() - 3;
  std::vector<int> track_columns;
  for (int x = 0; x < image.width(); ++x) {
    if (image.pixel(x, row) == track) {
      track_columns.push_back(x);
    }
  }
  ASSERT_EQ(track_columns.size(), 14u);
  EXPECT_EQ(track_columns.front(), 6);
  EXPECT_EQ(track_columns.back(), 19);
  EXPECT_EQ(cell.size(), QSize(26, 32));
  EXPECT_TRUE(background_is(cell, QStringLiteral("#0d0d0f")));
}

// Counts the paints and the style changes (a new style sheet re-polishes) of the watched widget.
class EventCounter : public QObject {
 public:
  int paints = 0;
  int style_changes = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
    } else if (event->type() == QEvent::StyleChange) {
      ++style_changes;
    }
    return QObject::eventFilter(watched, event);
  }
};

// A cell takes new colours and is repainted only when its level or its flag changes, and never
// re-polishes for it.
TEST(ChannelCell, RestylesAndRepaintsOnlyOnChange) {
  ChannelCell cell(1);
  EventCounter counter;
  cell.installEventFilter(&counter);
  cell.show();
  ASSERT_TRUE(wait_until([&] { return counter.paints > 0; }));

  struct Step {
    int value;
    bool active;
    bool changes;
  };
  const Step steps[] = {
      {0, true, false}, {5, true, true},   {5, true, false},
      {5, false, true}, {5, false, false}, {0, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.value << " " << s.active);
    counter.paints = 0;
    cell.set_value(s.value, s.active);
    QTest::qWait(20);
    if (s.changes) {
      EXPECT_GE(counter.paints, 1);
    } else {
      EXPECT_EQ(counter.paints, 0);
    }
    EXPECT_EQ(counter.style_changes, 0);
    EXPECT_EQ(cell.value(), s.value);
    EXPECT_EQ(cell.active(), s.active);
    EXPECT_TRUE(background_is(cell, _cell_colors(s.value, s.active).first));
  }
}

TEST(ChannelView, StartsWithTheEmptyHeaderAndSixteenColumns) {
  ChannelView view;
  EXPECT_EQ(header_text(view),
            QStringLiteral("Select a universe in the list on the left to see its 512 levels here"));
  EXPECT_EQ(view.column_count(), 16);
  // The tiles are made when the view is first shown, in as many columns as its width holds.
  EXPECT_TRUE(cells_of(view).empty());
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  const int columns = view.column_count();
  const auto cells = cells_of(view);
  ASSERT_EQ(cells.size(), 512u);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(cells[i]->channel(), i + 1);
    EXPECT_EQ(cells[i]->value(), 0);
    EXPECT_TRUE(cells[i]->active());
    EXPECT_EQ(grid_position(cells[i]), std::make_pair(i / columns, i % columns));
  }
}

TEST(ChannelView, ColumnsFollowTheWidth) {
  QWidget host;
  host.resize(900, 500);
  auto* view = new ChannelView(&host);
  host.show();

  struct Step {
    int width;
    int cols;
  };
  const Step steps[] = {{473, 16}, {472, 15}, {501, 17}, {276, 8},  {277, 9},
                        {304, 9},  {305, 10}, {20, 8},   {700, 24}, {501, 17}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.width);
    view->resize(s.width, 400);
    EXPECT_EQ(view->column_count(), s.cols);
    // The tiles stand in their new places at once (the grid draws each where it stands), not
    // only once the layout gets round to it: the last of the first row beside the first, the
    // next one on the row below.
    const auto placed = cells_of(*view);
    EXPECT_EQ(placed[s.cols - 1]->y(), placed[0]->y());
    EXPECT_GT(placed[s.cols]->y(), placed[0]->y());
  }

  // 17 columns: the last row (30) holds channels 511 and 512 only.
  const auto cells = cells_of(*view);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(grid_position(cells[i]), std::make_pair(i / 17, i % 17));
  }
  EXPECT_EQ(grid_position(cells[509]), std::make_pair(29, 16));
  EXPECT_EQ(grid_position(cells[510]), std::make_pair(30, 0));
  EXPECT_EQ(grid_position(cells[511]), std::make_pair(30, 1));
}

// Rows of ten hold at any width; turned off, the width decides again.
TEST(ChannelView, RowsOfTenPutAddress237AtRow24Column7) {
  QWidget host;
  host.resize(900, 500);
  auto* view = new ChannelView(&host);
  host.show();
  view->resize(700, 400);
  set_rows_of_ten(true);
  view->reflow();
  for (const int width : {700, 300, 1200}) {
    view->resize(width, 400);
    EXPECT_EQ(view->column_count(), 10) << width;
  }
  // Row 24, column 7 counted from 1.
  EXPECT_EQ(grid_position(cells_of(*view)[236]), std::make_pair(23, 6));
  set_rows_of_ten(false);
  view->reflow();
  EXPECT_EQ(view->column_count(), 41);  // the width rule: (1200 - 25) / 28
}

TEST(ChannelView, HeaderLine) {
  struct Case {
    UniverseData record;
    QString header;
    QString shown_name;
  };
  const std::string markup_name = "<i>A&B</i> \"q\" 'x'";
  const Case cases[] = {
      {make_record(1, 100, "192.168.1.20", "", 0.0),
       QStringLiteral("<span style='color:#009e73'>\u25cf</span> Universe <b>1</b> &nbsp;|&nbsp; "
                      "Priority: <b>100</b> &nbsp;|&nbsp; Source: <b>192.168.1.20</b> (\u2014) "
                      "&nbsp;|&nbsp; 0.0 PPS"),
       QStringLiteral("(\u2014)")},
      {make_record(7, 200, "10.0.0.9", markup_name, 29.96, true, true),
       QStringLiteral("<span style='color:#f0e442'>\u25cf</span> Universe <b>7</b> &nbsp;|&nbsp; "
                      "Priority: <b>200</b> &nbsp;|&nbsp; Source: <b>10.0.0.9</b> "
                      "(&lt;i&gt;A&amp;B&lt;/i&gt; &quot;q&quot; &#x27;x&#x27;) &nbsp;|&nbsp; "
                      "30.0 PPS"),
       QStringLiteral("(<i>A&B</i> \"q\" 'x')")},
      {make_record(63999, 0, "WSL/external", "\u30c6\u30b9\u30c8 %1", 1.26),
       QStringLiteral("<span style='color:#009e73'>\u25cf</span> Universe <b>63999</b> "
                      "&nbsp;|&nbsp; Priority: <b>0</b> &nbsp;|&nbsp; Source: "
                      "<b>WSL/external</b> (\u30c6\u30b9\u30c8 %1) &nbsp;|&nbsp; 1.3 PPS"),
       QStringLiteral("(\u30c6\u30b9\u30c8 %1)")},
  };
  ChannelView view;
  auto* header = view.findChild<QLabel*>(QStringLiteral("channel_header"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.source_name);
    view.update_universe(c.record);
    EXPECT_EQ(header->text(), c.header);
    EXPECT_EQ(header->textFormat(), Qt::RichText);
    QTextDocument shown;
    shown.setHtml(header->text());
    EXPECT_TRUE(shown.toPlainText().contains(c.shown_name)) << shown.toPlainText().toStdString();
  }
}

// What the view shows of `cell`: its rectangle of the grid, inside the rounded corners.
QImage shown_tile(ChannelCell& cell) {
  QWidget* grid = cell.parentWidget();
  // Compared by pixel: the grid may keep its tiles in another image format than a lone tile.
  return grid->grab(cell.geometry().adjusted(1, 1, -1, -1))
      .toImage()
      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The same tile painted on its own.
QImage lone_tile(const ChannelCell& cell) {
  ChannelCell lone(cell.channel());
  lone.setFont(cell.parentWidget()->font());
  lone.set_value(cell.value(), cell.active(), cell.conflict());
  return lone.grab(QRect(1, 1, lone.width() - 2, lone.height() - 2))
      .toImage()
      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Collects the regions the watched widget paints.
class PaintRegions : public QObject {
 public:
  QRegion painted;
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      painted += static_cast<QPaintEvent*>(event)->region();
      ++paints;
    }
    return QObject::eventFilter(watched, event);
  }
};

TEST(ChannelView, ShowsLevelsWithTheRecordsFlagAndClears) {
  ChannelView view;
  view.resize(600, 1300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  UniverseData record = make_record(1, 100, "192.168.1.20", "Desk", 30.0, false);
  for (int i = 0; i < 512; ++i) {
    record.dmx_values[i] = static_cast<std::uint8_t>(i % 256);
  }
  view.update_universe(record);
  const auto cells = cells_of(view);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(cells[i]->value(), i % 256);
    ASSERT_FALSE(cells[i]->active());
  }
  // The grid shows every tile as the tile paints itself: number, level, bar and colours.
  const int sampled[] = {0, 1, 127, 254, 255, 300, 511};
  for (const int i : sampled) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown_tile(*cells[i]), lone_tile(*cells[i]));
  }
  const QImage grey = shown_tile(*cells[300]);

  record.is_active = true;
  view.update_universe(record);
  EXPECT_TRUE(cells[0]->active());
  EXPECT_EQ(shown_tile(*cells[300]), lone_tile(*cells[300]));
  EXPECT_NE(shown_tile(*cells[300]), grey);

  // Only changed tiles are repainted: the same record again repaints nothing, one new level
  // repaints that tile only.
  QTest::qWait(20);
  PaintRegions grid_paints;
  cells[0]->parentWidget()->installEventFilter(&grid_paints);
  view.update_universe(record);
  QTest::qWait(50);
  EXPECT_EQ(grid_paints.paints, 0);
  record.dmx_values[300] = 7;
  view.update_universe(record);
  ASSERT_TRUE(wait_until([&] { return grid_paints.paints > 0; }));
  EXPECT_EQ(grid_paints.painted, QRegion(cells[300]->geometry()));
  EXPECT_EQ(shown_tile(*cells[300]), lone_tile(*cells[300]));

  grid_paints.paints = 0;
  view.clear();
  ASSERT_TRUE(wait_until([&] { return grid_paints.paints > 0; }));
  EXPECT_EQ(header_text(view),
            QStringLiteral("Select a universe in the list on the left to see its 512 levels here"));
  for (ChannelCell* cell : cells) {
    ASSERT_EQ(cell->value(), 0);
    ASSERT_TRUE(cell->active());
  }
  EXPECT_EQ(shown_tile(*cells[300]), lone_tile(*cells[300]));
}

// The grid paints its own backdrop (the view's background) between and around the tiles, and a
// tile's rounded corner shows that backdrop through it, whatever was painted there before.
TEST(ChannelView, GridPaintsTheBackdropBetweenTiles) {
  ChannelView view;
  view.setStyleSheet(QStringLiteral("QWidget { background-color: #0d0d0f; }"));
  view.resize(600, 1300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  UniverseData record = make_record(1, 100, "192.168.1.20", "Desk", 30.0, true);
  record.dmx_values.fill(255);
  view.update_universe(record);
  const auto cells = cells_of(view);
  QWidget* grid = cells[0]->parentWidget();
  const QImage shown = grid->grab().toImage();
  const QColor backdrop(0x0d, 0x0d, 0x0f);
  const QRect first = cells[0]->geometry();
  const QRect second = cells[1]->geometry();
  ASSERT_LT(first.right() + 1, second.left());
  // Between two tiles, to the right of the last column, and below the last row.
  EXPECT_EQ(shown.pixelColor(first.right() + 1, first.center().y()), backdrop);
  EXPECT_EQ(shown.pixelColor(grid->width() - 1, first.center().y()), backdrop);
  EXPECT_EQ(shown.pixelColor(first.center().x(), grid->height() - 1), backdrop);
  // A full tile's corner pixel lies between the backdrop and the tile's own colour.
  const QColor corner = shown.pixelColor(first.topLeft());
  const QColor inside = shown.pixelColor(first.center().x(), first.top() + 1);
  EXPECT_NE(corner, inside);
  EXPECT_GE(corner.green(), backdrop.green());
  EXPECT_LE(corner.green(), inside.green());
  EXPECT_EQ(corner.alpha(), 255);
}

// Tiles shown already take a new level format at their next repaint, and back.
TEST(ChannelView, TilesFollowTheLevelFormat) {
  ChannelView view;
  view.resize(600, 1300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  UniverseData record = make_record(1, 100, "192.168.1.20", "Desk");
  record.dmx_values[0] = 200;
  view.update_universe(record);
  ChannelCell& cell = *cells_of(view)[0];
  const QImage decimal = shown_tile(cell);
  for (const LevelFormat format : {LevelFormat::Hex, LevelFormat::Percent, LevelFormat::Decimal}) {
    set_level_format(format);
    view.update();
    EXPECT_EQ(shown_tile(cell), lone_tile(cell));
    EXPECT_EQ(shown_tile(cell) == decimal, format == LevelFormat::Decimal);
  }
}

// A 54-character name must not push the rate out of the header at the widths the view gets.
TEST(ChannelView, HeaderElidesTheNameAndKeepsTheRate) {
  const std::string long_name = "Main Lighting Console Stage Left Production Rack 00017";
  ASSERT_EQ(long_name.size(), 54u);
  struct Case {
    std::string name;
    int width;
    bool elided;
  };
  const Case cases[] = {
      {long_name, 560, true},   {long_name, 900, true},
      {long_name, 1400, false}, {"照明卓 B（舞台袖） " + long_name, 640, true},
      {"Desk", 620, false},     {long_name, 420, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.name);
    ChannelView view;
    view.resize(c.width, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.update_universe(make_record(63999, 200, "192.168.100.200", c.name, 26.0));
    auto* header = view.findChild<QLabel*>(QStringLiteral("channel_header"));
    ASSERT_TRUE(wait_until([&] { return header->width() == c.width - 16; }));
    EXPECT_LE(header->sizeHint().width(), header->width()) << header->text().toStdString();
    QTextDocument shown;
    shown.setHtml(header->text());
    // (the plain text of a document writes non-breaking spaces as spaces)
    const QString text = shown.toPlainText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("\u25cf Universe 63999"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Priority: 200 ")));
    EXPECT_TRUE(text.contains(QStringLiteral("Source: 192.168.100.200 (")));
    EXPECT_TRUE(text.contains(QStringLiteral("  |  26.0 PPS"))) << text.toStdString();
    // Never a name cut to nothing: short of room, the source takes a line of its own.
    const int open = text.indexOf(QStringLiteral("Source: 192.168.100.200 (")) + 25;
    EXPECT_GE(text.indexOf(QLatin1Char(')'), open) - open,
              std::min<qsizetype>(8, QString::fromStdString(c.name).size()))
        << text.toStdString();
    const QString full = QString::fromStdString(c.name);
    EXPECT_EQ(text.contains(QStringLiteral("\u2026")), c.elided);
    EXPECT_EQ(text.contains(full), !c.elided);
    QTextDocument tip;
    tip.setHtml(header->toolTip());
    EXPECT_TRUE(tip.toPlainText().contains(full));

    // Wide enough again: the whole name comes back.
    view.resize(2400, 400);
    ASSERT_TRUE(wait_until([&] { return header->width() == 2400 - 16; }));
    shown.setHtml(header->text());
    EXPECT_TRUE(shown.toPlainText().contains(full));
  }
}

// One view through a run of sources: the header always has the height its text needs, whether
// the name comes from a taller font or takes a line of its own, and gives it back after.
TEST(ChannelView, HeaderKeepsTheHeightItsTextNeeds) {
  ChannelView view;
  view.resize(560, 400);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto* header = view.findChild<QLabel*>(QStringLiteral("channel_header"));
  const std::string long_name = "Main Lighting Console Stage Left Production Rack 00017";
  const struct {
    std::string name;
    double rate;
  } steps[] = {{"Desk", 44.0},    {"Desk", 43.9}, {"照明卓 B（舞台袖）", 44.0}, {long_name, 44.0},
               {long_name, 44.1}, {"Desk", 44.0}, {"照明卓 B（舞台袖）", 12.5}};
  int one_line = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.name << " " << step.rate);
    view.update_universe(make_record(7, 100, "10.0.0.9", step.name, step.rate));
    QApplication::processEvents();
    ASSERT_TRUE(wait_until([&] { return header->height() >= header->sizeHint().height(); }))
        << header->height() << " < " << header->sizeHint().height();
    EXPECT_EQ(header->width(), 560 - 16);
    if (step.name == "Desk") {
      one_line = one_line == 0 ? header->height() : one_line;
      EXPECT_EQ(header->height(), one_line);  // a long name's second line is given back
    }
  }
}

// The header shows the text it has now, drawn as the label draws it afresh, also when it goes
// back and forth between a few texts (a rate of 44 or 45, CONFLICT or not).
TEST(ChannelView, HeaderDrawsTheTextItHasNow) {
  const auto header_of = [](ChannelView& view) {
    QApplication::processEvents();
    return view.findChild<QLabel*>(QStringLiteral("channel_header"))->grab().toImage();
  };
  // A view given the record before it is first shown draws its header the label's own way.
  const auto fresh = [&](const UniverseData& record) {
    ChannelView view;
    view.resize(900, 300);
    view.update_universe(record);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    return header_of(view);
  };
  const UniverseData at_44 = make_record(1, 100, "10.0.0.1", "Desk", 44.0);
  const UniverseData at_45 = make_record(1, 100, "10.0.0.1", "Desk", 45.0);
  ChannelView view;
  view.resize(900, 300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.update_universe(at_44);
  const QImage first = header_of(view);
  EXPECT_EQ(first, fresh(at_44));
  view.update_universe(at_45);
  EXPECT_NE(header_of(view), first);
  EXPECT_EQ(header_of(view), fresh(at_45));
  view.update_universe(at_44);
  EXPECT_EQ(header_of(view), first);
}

analysis::MergeCandidate candidate(std::uint8_t id, std::string name, int priority, bool pap) {
  analysis::MergeCandidate c;
  c.cid[0] = id;
  c.name = std::move(name);
  c.priority = priority;
  c.uses_pap = pap;
  return c;
}

TEST(ChannelView, TileTooltips) {
  // Universe 5: "Main" sends 0xDD, "Backup" does not, a third source is no candidate.
  analysis::UniverseMerge merge;
  merge.universe = 5;
  merge.candidates = {candidate(1, "Main <b>", 100, true), candidate(2, "Backup", 100, false)};
  merge.candidates[0].pap[0] = 150;  // channel 1: Main at 150
  merge.candidates[0].pap[1] = 0;    // channel 2: Main not sourcing
  merge.candidates[1].pap.fill(100);
  merge.with_pap[0] = {200, 150, 1, 2, 0};
  merge.with_pap[1] = {40, 100, 1, 1, 1};
  merge.with_pap[2] = {90, 100, 2, 2, 1};  // a tie at 100, Backup has the higher level
  merge.with_pap[3] = {0, 0, 0, 0, -1};    // nobody
  merge.candidates[0].pap[2] = 100;
  merge.candidates[0].pap[3] = 0;

  const auto record_of = [](std::uint8_t id, std::string name) {
    UniverseData record = make_record(5, 100, "10.0.0.1", std::move(name));
    record.cid[0] = id;
    record.dmx_values[0] = 255;
    record.dmx_values[1] = 128;
    return record;
  };
  struct Case {
    std::uint8_t cid;
    bool winner;
    int channel;
    std::vector<QString> lines;
  };
  const Case cases[] = {
      {1,
       true,
       1,
       {"Channel 1", "Level 255 (100%, 0xFF)", "0xDD priority: 150",
        "Merge: Main <b> wins at priority 150, output 200"}},
      {1,
       true,
       2,
       {"Channel 2", "Level 128 (50%, 0x80)", "0xDD priority: 0 (not sourcing this address)",
        "Merge: Backup wins at priority 100, output 40"}},
      {1,
       true,
       3,
       {"Channel 3", "Level 0 (0%, 0x00)", "0xDD priority: 100",
        "Merge: Backup wins at priority 100, output 90 (highest level of 2 tied sources)"}},
      {1,
       true,
       4,
       {"Channel 4", "Level 0 (0%, 0x00)", "0xDD priority: 0 (not sourcing this address)",
        "Merge: nobody sources this address"}},
      {2,
       true,
       1,
       {"Channel 1", "Level 255 (100%, 0xFF)", "0xDD priority: none sent (universe priority 100)",
        "Merge: Main <b> wins at priority 150, output 200"}},
      {3,
       false,
       512,
       {"Channel 512", "Level 0 (0%, 0x00)",
        "0xDD priority: unknown (the source is not in control)"}},
  };
  int lookups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.cid} << " channel " << c.channel);
    ChannelView view;
    view.set_merge_lookup(
        [&](int universe) -> std::optional<analysis::UniverseMerge> {
          ++lookups;
          return universe == 5 ? std::optional(merge) : std::nullopt;
        },
        c.winner);
    view.update_universe(record_of(c.cid, "Desk"));
    QStringList expected;
    for (const QString& line : c.lines) {
      expected << line;
    }
    EXPECT_EQ(view.tile_tooltip(c.channel), expected.join(QLatin1Char('\n')));
  }
  // Showing the record asks once (its tiles come from the merge), the hover once more.
  EXPECT_EQ(lookups, 2 * static_cast<int>(std::size(cases)));

  // Nothing shown yet, or a universe the analysis does not know.
  ChannelView view;
  view.set_merge_lookup([&](int) { return std::optional(merge); }, true);
  EXPECT_EQ(view.tile_tooltip(1), QStringLiteral("Channel 1\nLevel 0 (0%, 0x00)"));
  EXPECT_EQ(view.tile_tooltip(0), QString());
  EXPECT_EQ(view.tile_tooltip(513), QString());
  view.set_merge_lookup([](int) { return std::optional<analysis::UniverseMerge>(); }, true);
  view.update_universe(record_of(1, "Desk"));
  EXPECT_TRUE(view.tile_tooltip(1).endsWith(QStringLiteral(
      "0xDD priority: unknown (the source is not in control)\nMerge: no data for this universe")));
}

// The tiles tell, address by address, whether the source shown wins its address in the merge:
// not won is drawn as not in control, whatever the record's own flag says; a conflict gets its
// corner, and the header says CONFLICT.
TEST(ChannelView, TilesShowWhoWinsEachAddress) {
  // Universe 5. Address 1: A and B tie at 100. Address 2: A and B at 100 send 20 and 25, a
  // conflict. Address 3: C outranks A by 0xDD. Address 4: nobody but C.
  analysis::UniverseMerge merge;
  merge.universe = 5;
  merge.candidates = {candidate(1, "A", 100, false), candidate(2, "B", 100, false),
                      candidate(3, "C", 100, true)};
  merge.candidates[0].levels[0] = 10;
  merge.candidates[0].levels[1] = 20;
  merge.candidates[0].levels[2] = 30;
  merge.candidates[0].slot_count = 3;
  merge.candidates[1].levels[0] = 10;
  merge.candidates[1].levels[1] = 25;
  merge.candidates[1].slot_count = 2;
  merge.candidates[2].levels[2] = 40;
  merge.candidates[2].levels[3] = 50;
  merge.candidates[2].pap[2] = 120;
  merge.candidates[2].pap[3] = 120;
  merge.candidates[2].slot_count = 4;

  struct Case {
    std::uint8_t cid;
    std::array<bool, 4> active;  // addresses 1-4
    std::array<bool, 4> conflict;
    bool header_conflict;
  };
  const Case cases[] = {
      {1, {true, true, false, false}, {false, true, false, false}, true},
      {2, {true, true, false, false}, {false, true, false, false}, true},
      {3, {false, false, true, true}, {false, false, false, false}, false},
      {4, {false, false, false, false}, {false, false, false, false}, false},  // no candidate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << int{c.cid});
    ChannelView view;
    view.set_merge_lookup([&](int) { return std::optional(merge); }, false);
    // The record says "active", as the list does for a source in control somewhere.
    UniverseData record = make_record(5, 100, "10.0.0.1", "S");
    record.cid[0] = c.cid;
    view.resize(600, 1300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.update_universe(record);
    const std::vector<ChannelCell*> cells = cells_of(view);
    for (std::size_t a = 0; a < 4; ++a) {
      EXPECT_EQ(cells[a]->active(), c.active[a]) << "address " << a + 1;
      EXPECT_EQ(cells[a]->conflict(), c.conflict[a]) << "address " << a + 1;
      // The grid draws each as the tile draws itself, the corner included.
      EXPECT_EQ(shown_tile(*cells[a]), lone_tile(*cells[a])) << "address " << a + 1;
    }
    EXPECT_EQ(header_text(view).contains(QStringLiteral("CONFLICT")), c.header_conflict);
  }

  // The corner is drawn: the top right pixel of a conflicted tile is the conflict's red.
  ChannelCell alone(2);
  alone.resize(alone.sizeHint());
  alone.set_value(0, true, true);
  QImage image(alone.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  alone.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(QColor(image.pixel(alone.width() - 2, 1)), state_colour(analysis::Winning::Conflict));
}

// Hovering a tile shows that tile's tooltip, with names shown as text, never as markup.
TEST(ChannelView, HoverShowsTheTileTooltip) {
  analysis::UniverseMerge merge;
  merge.universe = 1;
  merge.candidates = {candidate(0, "<i>Main</i>", 100, false)};
  merge.candidates[0].pap.fill(100);
  for (analysis::AddressMerge& address : merge.with_pap) {
    address = {0, 100, 1, 1, 0};
  }
  ChannelView view;
  view.set_merge_lookup([&](int) { return std::optional(merge); }, true);
  view.resize(600, 1300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.update_universe(make_record(1, 100, "10.0.0.1", "<i>Main</i>"));
  ChannelCell* cell = cells_of(view)[37 - 1];
  QWidget* grid = cell->parentWidget();
  QHelpEvent hover(QEvent::ToolTip, cell->geometry().center(),
                   grid->mapToGlobal(cell->geometry().center()));
  QApplication::sendEvent(grid, &hover);
  ASSERT_TRUE(wait_until([] { return QToolTip::isVisible(); }));
  QTextDocument tip;
  tip.setHtml(QToolTip::text());
  EXPECT_EQ(tip.toPlainText(), view.tile_tooltip(37));
  EXPECT_TRUE(tip.toPlainText().startsWith(QStringLiteral("Channel 37\n")));
  EXPECT_TRUE(tip.toPlainText().contains(QStringLiteral("Merge: <i>Main</i> wins")));
  QToolTip::hideText();
}

}  // namespace
}  // namespace tessara
