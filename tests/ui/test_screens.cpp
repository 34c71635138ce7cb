// The main window on a real X server, drawn in the fonts the system has (tools/with_xvfb.sh starts
// one; CTest runs this program on a 1280 x 720 screen, on a 2560 x 1600 screen at scale factor 2,
// and on 1600 x 1000 for the pictures). The window fills the screen, is fed a show through the
// receiver on a fake clock, and every check is on what a technician reads: nothing cut.
// Each test leaves its picture in the working folder (screen_<test>.png).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "feed_packet.h"
#include "list_probe.h"
#include "monitor/sacn_receiver.h"
#include "net/sacn_socket.h"
#include "ui/diagnostics_ui.h"
#include "ui/main_window.h"
#include "ui/network_view.h"
#include "ui/status_line.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using test::wait_until;

const char* const JAPANESE_NAME = "照明卓 B（舞台袖）";

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
      GTEST_SKIP() << "needs an X server (tools/with_xvfb.sh)";
    }
    MainWindow::Hooks hooks;
    hooks.enumerate_interfaces = [](const InterfaceVisitor& visit) {
      visit({"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}}});
    };
    hooks.clock = [this] { return now_.load(); };
    hooks.prepare_receiver = [](SACNReceiver& rx) {
      rx.set_socket_factory([](const std::string& bind, const std::string&) {
        return std::make_shared<MulticastReceiverSocket>(
            bind, static_cast<std::uint16_t>(20000 + (::getpid() % 10000) * 4), "127.0.0.1");
      });
    };
    hooks.ring_bytes = 0;
    window_ = std::make_unique<MainWindow>("0.0.0.0", "", hooks);
    // No window manager: the window is placed and sized as a maximised one would be.
    window_->setGeometry(window_->screen()->availableGeometry());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void send(int universe, const char* ip, const char* name, int priority,
            std::vector<std::uint8_t> levels, bool terminated = false) {
    E131Packet p;
    p.priority = priority;
    p.sequence = sequences_[std::to_string(universe) + ip]++;
    p.source_name = name;
    // A CID of its own for each sender and name, a version 4 UUID as consoles send.
    const std::size_t hash = std::hash<std::string>{}(std::string(ip) + name);
    for (std::size_t i = 0; i < p.cid.size(); ++i) {
      p.cid[i] = static_cast<std::uint8_t>(hash >> (8 * (i % sizeof hash)));
    }
    p.cid[6] = static_cast<std::uint8_t>(0x40 | (p.cid[6] & 0x0f));
    p.cid[8] = static_cast<std::uint8_t>(0x80 | (p.cid[8] & 0x3f));
    p.dmx = std::move(levels);
    if (terminated) {
      p.terminated = true;
    }
    test::feed_packet(window_->receiver(), universe, p, ip);
  }

  // Three seconds of the show of the README's pictures, at 30 packets/s: universe 1 in conflict
  // between two consoles at priority 100 with a backup below, a Japanese name on universe 4 and a
  // media server that stopped cleanly.
  void play_show() {
    std::vector<std::uint8_t> ramp(512);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
      ramp[i] = static_cast<std::uint8_t>(i * 255 / 511);
    }
    send(10, "127.0.0.6", "Media server", 100, std::vector<std::uint8_t>(512, 128));
    for (int tick = 0; tick < 90; ++tick) {
      for (int universe = 1; universe <= 3; ++universe) {
        send(universe, "127.0.0.2", "Main console", 100, ramp);
      }
      send(1, "127.0.0.3", "Backup console", 100, std::vector<std::uint8_t>(96, 200));
      send(1, "127.0.0.7", "Tracking backup", 90, std::vector<std::uint8_t>(512, 64));
      if (tick % 3 == 0) {
        std::vector<std::uint8_t> chase(24);
        chase[static_cast<std::size_t>(tick / 3) % chase.size()] = 255;
        send(4, "127.0.0.5", JAPANESE_NAME, 100, chase);
      }
      if (tick == 10) {
        send(10, "127.0.0.6", "Media server", 100, std::vector<std::uint8_t>(512, 128), true);
      }
      now_.store(now_.load() + 1.0 / 30);
    }
    ASSERT_TRUE(wait_until([&] { return list().count() == 7; }));
    ASSERT_TRUE(wait_until([&] {
      return window_->diagnostics()->status()->text().contains(QStringLiteral("7 streams"));
    })) << window_->diagnostics()->status()->text().toStdString();
  }

  test::ListProbe list() const {
    return test::ListProbe(window_->findChild<QListView*>(QStringLiteral("universe_list")));
  }

  void select(const QString& text_part) {
    for (int row = 0; row < list().count(); ++row) {
      if (list().text(row).contains(text_part)) {
        list().set_current_row(row);
        return;
      }
    }
    FAIL() << "no entry " << text_part.toStdString();
  }

  void open_panel(const char* name) {
    QDockWidget* dock = window_->diagnostics()->dock(QString::fromLatin1(name));
    if (!dock->isVisible()) {
      dock->toggleViewAction()->trigger();
    }
  }

  // Lets the refreshes, layouts and paints run their course.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      QTest::qWait(120);
    }
  }

  void save_picture() {
    const QString file = QStringLiteral("screen_%1.png")
                             .arg(QString::fromLatin1(
                                 testing::UnitTest::GetInstance()->current_test_info()->name()));
    window_->grab().save(file);
  }

  // Every entry of the list shows its three lines (a Japanese name drawn from a fallback font
  // with taller lines included), and a first line with "[CONFLICT]" is never cut.
  void expect_whole_entries() {
    QListView* view = list().view();
    for (int row = 0; row < list().count(); ++row) {
      const QString text = list().text(row);
      SCOPED_TRACE(text.toStdString());
      view->scrollTo(list().index(row));
      QApplication::processEvents();
      ASSERT_TRUE(view->viewport()->rect().contains(view->visualRect(list().index(row))));
      // The window as shown, the entry's place in it.
      const QRect rect = view->visualRect(list().index(row))
                             .translated(view->viewport()->mapTo(window_.get(), QPoint(0, 0)));
      const QImage image = window_->grab().toImage();
      const qreal ratio = image.devicePixelRatio();
      // The entry's own background, in its padding; then its lines of text as bands of rows
      // with ink, apart from rows without. The style elides a line it cannot fit and leaves
      // those below it undrawn, so a cut entry has fewer bands.
      const QColor background = image.pixelColor(QPoint(rect.left() + 4, rect.top() + 2) * ratio);
      const auto ink = [&](QPoint at) {
        const QColor pixel = image.pixelColor(at * ratio);
        return std::max({std::abs(pixel.red() - background.red()),
                         std::abs(pixel.green() - background.green()),
                         std::abs(pixel.blue() - background.blue())}) > 30;
      };
      int lines = 0;
      bool in_line = false;
      for (int y = rect.top() + 3; y < rect.bottom() - 2; ++y) {
        bool any = false;
        for (int x = rect.left() + 10; x < rect.left() + 90 && !any; ++x) {
          any = ink(QPoint(x, y));
        }
        lines += any && !in_line ? 1 : 0;
        in_line = any;
      }
      EXPECT_EQ(lines, 3) << "an entry shows three lines";
      const QString first_line = text.section(QLatin1Char('\n'), 0, 0);
      if (first_line.contains(QStringLiteral("[CONFLICT]"))) {
        // padding 10 px each side, the selection's 2 px border, the style's text margins
        EXPECT_LE(view->fontMetrics().horizontalAdvance(first_line), rect.width() - 28);
      }
    }
  }

  // The grid's header shows universe, priority, source address, name and rate, uncut.
  void expect_whole_header(const char* name) {
    const auto* header = window_->findChild<QLabel*>(QStringLiteral("channel_header"));
    QTextDocument shown;
    shown.setDefaultFont(header->font());
    shown.setDocumentMargin(0);
    shown.setHtml(header->text());
    const QString text = shown.toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("(%1)").arg(QString::fromUtf8(name))))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(" PPS"))) << text.toStdString();
    EXPECT_LE(shown.idealWidth(), header->contentsRect().width()) << text.toStdString();
    EXPECT_LE(shown.size().height(), header->contentsRect().height() + 1) << text.toStdString();
  }

  // Every label on show is at least as wide as its text (word-wrapped ones excepted) and inside
  // the window: a layout squeezed below its minimum cuts them.
  void expect_whole_labels() {
    for (const QLabel* label : window_->findChildren<QLabel*>()) {
      // (a panel behind another's tab is moved out of sight, not hidden)
      if (!label->isVisible() || label->visibleRegion().isEmpty() || label->wordWrap() ||
          label->text().isEmpty() ||
          label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored) {
        continue;
      }
      SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().toStdString());
      EXPECT_GE(label->width(), label->minimumSizeHint().width());
      const QRect in_window(label->mapTo(window_.get(), QPoint(0, 0)), label->size());
      EXPECT_TRUE(window_->rect().contains(in_window));
    }
  }

  void expect_whole_status_bar() {
    for (const char* name : {"status_figures", "status_findings"}) {
      const auto* part = window_->statusBar()->findChild<QWidget*>(QString::fromLatin1(name));
      ASSERT_NE(part, nullptr);
      EXPECT_TRUE(part->isVisible()) << name;
      EXPECT_GE(part->width(), part->sizeHint().width()) << name;
    }
  }

  // Read by the receiver's threads too.
  std::atomic<double> now_{wall_clock_now()};
  std::map<std::string, std::uint8_t> sequences_;
  std::unique_ptr<MainWindow> window_;
};

// The show of the README's picture: the list, the grid of the first console, the sources table,
// the universe output and the events.
TEST_F(ScreenTest, RealisticShow) {
  play_show();
  open_panel("sources_dock");
  open_panel("output_dock");
  open_panel("events_dock");
  select(QStringLiteral("Main console"));
  settle();
  save_picture();

  expect_whole_entries();
  expect_whole_header("Main console");
  expect_whole_labels();
  expect_whole_status_bar();
}

// Every panel open at once, at the size of the screen.
TEST_F(ScreenTest, EveryPanelOpen) {
  play_show();
  for (const char* dock : {"sources_dock", "output_dock", "events_dock", "network_dock"}) {
    open_panel(dock);
  }
  select(QStringLiteral("Backup console"));
  settle();
  save_picture();

  expect_whole_entries();
  expect_whole_header("Backup console");
  expect_whole_labels();
  expect_whole_status_bar();

  // The sources table: the name column is on show, as wide as the names.
  open_panel("sources_dock");
  window_->diagnostics()->dock(QStringLiteral("sources_dock"))->raise();
  settle();
  const auto* table = window_->findChild<QTableView*>(QStringLiteral("sources_view"));
  ASSERT_TRUE(table->isVisible());
  const QHeaderView* columns = table->horizontalHeader();
  int name_column = -1;
  for (int c = 0; c < columns->count(); ++c) {
    if (table->model()->headerData(c, Qt::Horizontal).toString() == QStringLiteral("Name")) {
      name_column = c;
    }
  }
  ASSERT_GE(name_column, 0);
  const int left = columns->sectionViewportPosition(name_column);
  EXPECT_GE(left, 0);
  EXPECT_LE(left + columns->sectionSize(name_column), table->viewport()->width());
  EXPECT_GE(columns->sectionSize(name_column),
            table->fontMetrics().horizontalAdvance(QStringLiteral("Tracking backup")));
  EXPECT_GE(table->viewport()->height(), 3 * table->verticalHeader()->defaultSectionSize());

  // The network map: its legend and a map with its row labels and a row of universes.
  window_->diagnostics()->dock(QStringLiteral("network_dock"))->raise();
  settle();
  const auto* map = window_->findChild<QAbstractScrollArea*>(QStringLiteral("network_map"));
  ASSERT_TRUE(map->isVisible());
  EXPECT_GE(map->viewport()->width(), map->minimumSizeHint().width());
  EXPECT_GE(map->viewport()->height(), 2 * map->fontMetrics().height());
  for (int health = 0; health < static_cast<int>(UNIVERSE_HEALTH_COUNT); ++health) {
    const auto* legend = window_->findChild<QLabel*>(QStringLiteral("legend_%1").arg(health));
    ASSERT_NE(legend, nullptr);
    EXPECT_TRUE(legend->isVisible()) << health;
    EXPECT_GE(legend->width(), legend->minimumSizeHint().width()) << health;
  }

  // The universe output: whole tiles, eight to a row at least (30 px and a gap of 2).
  const auto* grid = window_->findChild<QWidget*>(QStringLiteral("output_grid"));
  ASSERT_TRUE(grid->isVisible());
  const auto* scroll = qobject_cast<const QScrollArea*>(grid->parentWidget()->parentWidget());
  ASSERT_NE(scroll, nullptr);
  const int columns_shown = std::max(8, (grid->width() + 2) / 32);
  EXPECT_LE(columns_shown * 32 - 2, scroll->viewport()->width());
  save_picture();
}

}  // namespace
}  // namespace tessara
