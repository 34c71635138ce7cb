// The main window at scale factor 2 on a 1920 x 1080 screen: its minimum size must fit the screen
// (900 x 600 at scale 2 would need 1800 x 1200 pixels). This program makes its own application,
// on an offscreen screen of that size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "monitor/sacn_receiver.h"
#include "net/sacn_socket.h"
#include "ui/channel_view.h"
#include "ui/main_window.h"

namespace tessara {
namespace {

class ScaledScreenApp : public ::testing::Environment {
 public:
  void SetUp() override {
    config_ = std::filesystem::temp_directory_path() /
              ("tessara_screen_" + std::to_string(::getpid()) + ".json");
    std::ofstream(config_) << R"({"screens": [{"name": "full-hd", "x": 0, "y": 0,)"
                           << R"( "width": 1920, "height": 1080, "logicalDpi": 96,)"
                           << R"( "logicalBaseDpi": 96, "dpr": 1}]})";
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config_.string()).c_str());
    qputenv("QT_SCALE_FACTOR", "2");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove(config_);
  }

 private:
  std::filesystem::path config_;
  int argc_ = 1;
  char name_[16] = "scale_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

::testing::Environment* const scaled_app = ::testing::AddGlobalTestEnvironment(new ScaledScreenApp);

TEST(ScaleFactor, MinimumSizeFitsAFullHdScreenAtScaleTwo) {
  ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(960, 540));  // 1920 x 1080 / 2

  MainWindow::Hooks hooks;
  hooks.enumerate_interfaces = [](const InterfaceVisitor& visit) {
    visit({"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}}});
  };
  hooks.prepare_receiver = [](SACNReceiver& rx) {
    rx.set_socket_factory([](const std::string& bind, const std::string&) {
      return std::make_shared<MulticastReceiverSocket>(
          bind, static_cast<std::uint16_t>(20000 + (::getpid() % 10000) * 4), "127.0.0.1");
    });
  };
  MainWindow window("0.0.0.0", "", std::move(hooks));
  const QSize room = window.screen()->availableSize();
  EXPECT_LE(window.minimumSize().width(), room.width());
  EXPECT_LE(window.minimumSize().height(), room.height());

  // Shown at its minimum, nothing inside (docks, status bar, the list) pushes it larger.
  window.show();
  window.resize(window.minimumSize());
  QApplication::processEvents();
  EXPECT_LE(window.width(), room.width());
  EXPECT_LE(window.height(), room.height());

  // The footer's text is there whole at this width, the default line and a warning alike.
  auto* footer = window.findChild<QLabel*>(QStringLiteral("footer"));
  ASSERT_NE(footer, nullptr);
  for (const bool warned : {false, true}) {
    if (warned) {
      window.set_footer_hints({QStringLiteral(
          "Only 20 multicast groups may be joined per socket here (net.ipv4.igmp_max_memberships); "
          "universes above that are not received until it is raised")});
    }
    QApplication::processEvents();
    // Whole: on one line that fits, or wrapped into a height that holds every line.
    const bool one_line =
        footer->fontMetrics().horizontalAdvance(footer->text()) <= footer->contentsRect().width();
    const bool wrapped =
        footer->wordWrap() && footer->height() >= footer->heightForWidth(footer->width());
    EXPECT_TRUE(one_line || wrapped) << footer->text().toStdString() << " in " << footer->width();
  }
}

// At twice the pixels, the grid still draws each tile as the tile draws itself: level, number,
// bar and the corner of a conflict.
TEST(ScaleFactor, GridTilesMatchLoneTilesAtScaleTwo) {
  ChannelView view;
  view.setStyleSheet(QStringLiteral("QWidget { background-color: #0d0d0f; }"));
  view.resize(600, 1300);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_EQ(view.devicePixelRatioF(), 2.0);
  UniverseData record(1, 100, Cid{}, "10.0.0.1", "Desk", DmxLevels{}, 44.0, 0.0, true, false,
                      false);
  for (std::size_t i = 0; i < record.dmx_values.size(); ++i) {
    record.dmx_values[i] = static_cast<std::uint8_t>((i * 7) % 256);
  }
  view.update_universe(record);
  std::vector<ChannelCell*> cells;
  for (ChannelCell* cell : view.findChildren<ChannelCell*>()) {
    cells.push_back(cell);
  }
  ASSERT_EQ(cells.size(), 512U);
  cells[3]->set_value(cells[3]->value(), true, true);
  for (ChannelCell* cell : {cells[0], cells[3], cells[100], cells[511]}) {
    SCOPED_TRACE(cell->channel());
    const QImage shown = cell->parentWidget()
                             ->grab(cell->geometry().adjusted(1, 1, -1, -1))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ChannelCell lone(cell->channel());
    lone.setFont(cell->parentWidget()->font());
    lone.set_value(cell->value(), cell->active(), cell->conflict());
    const QImage alone = lone.grab(QRect(1, 1, lone.width() - 2, lone.height() - 2))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(shown.size(), QSize(48, 60));
    EXPECT_EQ(shown, alone);
  }
}

}  // namespace
}  // namespace tessara
