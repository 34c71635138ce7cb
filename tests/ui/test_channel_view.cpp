#include <gtest/gtest.h>

#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QTextDocument>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ui/channel_view.h"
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
  EXPECT_EQ(header_text(view), QStringLiteral("Select a universe from the list"));
  EXPECT_EQ(view.column_count(), 16);
  const auto cells = cells_of(view);
  ASSERT_EQ(cells.size(), 512u);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(cells[i]->channel(), i + 1);
    EXPECT_EQ(cells[i]->value(), 0);
    EXPECT_TRUE(cells[i]->active());
    EXPECT_EQ(grid_position(cells[i]), std::make_pair(i / 16, i % 16));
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

TEST(ChannelView, HeaderLine) {
  struct Case {
    UniverseData record;
    QString header;
    QString shown_name;
  };
  const std::string markup_name = "<i>A&B</i> \"q\" 'x'";
  const Case cases[] = {
      {make_record(1, 100, "192.168.1.20", "", 0.0),
       QStringLiteral("<span style='color:#33cc66'>\u25cf</span> Universe <b>1</b> &nbsp;|&nbsp; "
                      "Priority: <b>100</b> &nbsp;|&nbsp; Source: <b>192.168.1.20</b> (\u2014) "
                      "&nbsp;|&nbsp; 0.0 PPS"),
       QStringLiteral("(\u2014)")},
      {make_record(7, 200, "10.0.0.9", markup_name, 29.96, true, true),
       QStringLiteral("<span style='color:#cc7733'>\u25cf</span> Universe <b>7</b> &nbsp;|&nbsp; "
                      "Priority: <b>200</b> &nbsp;|&nbsp; Source: <b>10.0.0.9</b> "
                      "(&lt;i&gt;A&amp;B&lt;/i&gt; &quot;q&quot; &#x27;x&#x27;) &nbsp;|&nbsp; "
                      "30.0 PPS"),
       QStringLiteral("(<i>A&B</i> \"q\" 'x')")},
      {make_record(63999, 0, "WSL/external", "\u30c6\u30b9\u30c8 %1", 1.26),
       QStringLiteral("<span style='color:#33cc66'>\u25cf</span> Universe <b>63999</b> "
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

TEST(ChannelView, ShowsLevelsWithTheRecordsFlagAndClears) {
  ChannelView view;
  view.resize(600, 1300);
  view.show();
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
  EXPECT_TRUE(background_is(*cells[300], _cell_colors(300 % 256, false).first));

  record.is_active = true;
  view.update_universe(record);
  EXPECT_TRUE(cells[0]->active());
  EXPECT_TRUE(background_is(*cells[300], _cell_colors(300 % 256, true).first));

  // Tiles already at 0 and active are left alone by clear.
  ASSERT_TRUE(wait_until([&] { return QTest::qWaitForWindowExposed(&view); }));
  QTest::qWait(20);
  EventCounter untouched;
  EventCounter touched;
  cells[0]->installEventFilter(&untouched);
  cells[300]->installEventFilter(&touched);
  view.clear();
  ASSERT_TRUE(wait_until([&] { return touched.paints > 0; }));
  EXPECT_EQ(header_text(view), QStringLiteral("Select a universe from the list"));
  EXPECT_EQ(untouched.paints, 0);
  for (ChannelCell* cell : cells) {
    ASSERT_EQ(cell->value(), 0);
    ASSERT_TRUE(cell->active());
  }
  EXPECT_TRUE(background_is(*cells[300], QStringLiteral("#0d0d0f")));
}

}  // namespace
}  // namespace tessara
