// Saving and restoring the main window's settings, each test in a settings file of its own.
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>

#include "monitor/sacn_receiver.h"
#include "net/sacn_socket.h"
#include "ui/channel_view.h"
#include "ui/join_control.h"
#include "ui/main_window.h"
#include "ui/universe_list.h"
#include "ui/window_settings.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

std::uint16_t test_port() {
  return static_cast<std::uint16_t>(20000 + (::getpid() % 10000) * 4);
}

InterfaceEnumerator interfaces(std::vector<NetworkInterface> list) {
  return [list](const InterfaceVisitor& visit) {
    for (const NetworkInterface& nic : list) {
      visit(nic);
    }
  };
}

const std::vector<NetworkInterface> TWO_NICS = {
    {"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}}},
    {"eth1", true, {{AddressFamily::ipv4, "10.1.1.1"}}}};
const std::vector<NetworkInterface> ETH1_GONE = {
    {"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}}}};

class WindowSettingsTest : public ::testing::Test {
 protected:
  // What the program does at start: the remembered interface when it is still there, then the
  // rest of the settings on the window just built.
  std::unique_ptr<MainWindow> start(const std::vector<NetworkInterface>& nics) {
    WindowSettings settings(path());
    const std::string iface = settings.interface_to_use(_detect_nics(interfaces(nics)));
    MainWindow::Hooks hooks;
    hooks.enumerate_interfaces = interfaces(nics);
    hooks.prepare_receiver = [](SACNReceiver& rx) {
      rx.set_socket_factory([](const std::string& bind, const std::string&) {
        return std::make_shared<MulticastReceiverSocket>(bind, test_port(), "127.0.0.1");
      });
    };
    auto window = std::make_unique<MainWindow>("0.0.0.0", iface, std::move(hooks));
    settings.restore(*window);
    return window;
  }

  QString path() const { return dir_.filePath("settings.ini"); }
  static UniverseList& list_of(MainWindow& window) { return *window.findChild<UniverseList*>(); }
  static QComboBox& combo_of(MainWindow& window) {
    return *window.findChild<QComboBox*>(QStringLiteral("nic_combo"));
  }

  QTemporaryDir dir_;
};

TEST_F(WindowSettingsTest, FreshStartUsesTheDefaults) {
  auto window = start(TWO_NICS);
  EXPECT_EQ(window->receiver().multicast_iface(), "192.168.1.20");
  EXPECT_EQ(combo_of(*window).currentIndex(), 0);
  EXPECT_EQ(list_of(*window).sort_mode(), "Universe");
  EXPECT_EQ(list_of(*window).timeout_position(), 30);
  EXPECT_DOUBLE_EQ(window->receiver().timeout_seconds(), 3.0);
}

TEST_F(WindowSettingsTest, WhatWasSavedComesBack) {
  {
    auto window = start(TWO_NICS);
    combo_of(*window).setCurrentIndex(1);  // eth1, 10.1.1.1
    list_of(*window).set_sort_mode("SrcName");
    list_of(*window).set_timeout_position(55);
    window->resize(1100, 750);
    window->findChild<QSplitter*>()->setSizes({260, 840});
    window->findChild<QAction*>(QStringLiteral("format_%1").arg(int(LevelFormat::Hex)))->trigger();
    WindowSettings(path()).save(*window);
  }
  set_level_format(LevelFormat::Decimal);
  auto window = start(TWO_NICS);
  EXPECT_EQ(window->receiver().multicast_iface(), "10.1.1.1");
  EXPECT_EQ(combo_of(*window).currentIndex(), 1);
  EXPECT_EQ(list_of(*window).sort_mode(), "SrcName");
  EXPECT_EQ(list_of(*window).timeout_position(), 55);
  EXPECT_DOUBLE_EQ(window->receiver().timeout_seconds(), 5.5);
  EXPECT_EQ(window->size(), QSize(1100, 750));
  EXPECT_EQ(level_format(), LevelFormat::Hex);
  EXPECT_TRUE(window->findChild<QAction*>(QStringLiteral("format_%1").arg(int(LevelFormat::Hex)))
                  ->isChecked());

  // The interface is gone: the first usable one, as on a fresh start; the rest still applies.
  auto elsewhere = start(ETH1_GONE);
  EXPECT_EQ(elsewhere->receiver().multicast_iface(), "192.168.1.20");
  EXPECT_EQ(combo_of(*elsewhere).currentIndex(), 0);
  EXPECT_EQ(list_of(*elsewhere).sort_mode(), "SrcName");
}

TEST_F(WindowSettingsTest, ResetForgetsEverything) {
  {
    auto window = start(TWO_NICS);
    combo_of(*window).setCurrentIndex(1);
    list_of(*window).set_sort_mode("SrcName");
    WindowSettings(path()).save(*window);
  }
  WindowSettings(path()).clear();
  set_level_format(LevelFormat::Percent);
  auto window = start(TWO_NICS);
  EXPECT_EQ(window->receiver().multicast_iface(), "192.168.1.20");
  EXPECT_EQ(list_of(*window).sort_mode(), "Universe");
  EXPECT_EQ(level_format(), LevelFormat::Decimal);
}

TEST_F(WindowSettingsTest, ValuesThatDoNotFitArePassedOver) {
  {
    QSettings file(path(), QSettings::IniFormat);
    file.setValue("layout_version", 1);
    file.setValue("main_window/geometry", QByteArray("not a geometry"));
    file.setValue("main_window/splitter", QByteArray("\x01\x02"));
    file.setValue("universe_list/sort_mode", "Bogus");
    file.setValue("universe_list/timeout_position", 500);
    file.setValue("network/interface", "not an address");
  }
  auto window = start(TWO_NICS);
  EXPECT_EQ(window->receiver().multicast_iface(), "192.168.1.20");
  EXPECT_EQ(list_of(*window).sort_mode(), "Universe");
  EXPECT_EQ(list_of(*window).timeout_position(), 100);  // held to the slider's range
  EXPECT_DOUBLE_EQ(window->receiver().timeout_seconds(), 10.0);

  // A file from another layout version is left alone rather than half understood.
  QSettings(path(), QSettings::IniFormat).setValue("layout_version", 99);
  QSettings(path(), QSettings::IniFormat).setValue("universe_list/sort_mode", "SrcName");
  EXPECT_EQ(list_of(*start(TWO_NICS)).sort_mode(), "Universe");
}

// The memory for the last datagrams: a value out of range or unreadable gives the default, and
// the default is written to the file for whoever looks for it there.
TEST_F(WindowSettingsTest, RingSizeIsReadWithinItsRange) {
  EXPECT_EQ(WindowSettings(path()).ring_mib(), 64);
  for (const auto& [saved, expected] : std::vector<std::pair<QVariant, int>>{
           {128, 128}, {0, 0}, {4096, 4096}, {4097, 64}, {-1, 64}, {QStringLiteral("lots"), 64}}) {
    QSettings(path(), QSettings::IniFormat).setValue("capture/ring_size_mib", saved);
    EXPECT_EQ(WindowSettings(path()).ring_mib(), expected) << saved.toString().toStdString();
  }
  QSettings(path(), QSettings::IniFormat).remove("capture/ring_size_mib");
  {
    auto window = start(TWO_NICS);
    WindowSettings(path()).save(*window);
  }
  EXPECT_EQ(QSettings(path(), QSettings::IniFormat).value("capture/ring_size_mib").toInt(), 64);
}

// The join control beside the interface selector applies its choice to the running reception
// at once; a list that does not parse applies nothing. Its list and named sets are kept, the
// mode is not: the next start joins 1-512 again.
TEST_F(WindowSettingsTest, TheJoinChoiceAppliesAtOnceAndItsSetsAreKept) {
  const auto groups = [](MainWindow& window) { return window.receiver().joined_groups(); };
  {
    auto window = start(TWO_NICS);
    auto& mode = *window->findChild<QComboBox*>(QStringLiteral("join_mode"));
    auto& list = *window->findChild<QLineEdit*>(QStringLiteral("join_list"));
    ASSERT_EQ(groups(*window).size(), static_cast<std::size_t>(PRELOAD_UNIVERSES));

    mode.setCurrentIndex(1);  // this list only, nothing typed yet: nothing changes
    auto* sets_picker = window->findChild<QComboBox*>(QStringLiteral("join_sets"));
    ASSERT_NE(sets_picker, nullptr);  // made with the list
    auto& sets = *sets_picker;
    EXPECT_EQ(groups(*window).size(), static_cast<std::size_t>(PRELOAD_UNIVERSES));
    list.setText(QStringLiteral("1-3, 7"));
    Q_EMIT list.returnPressed();
    EXPECT_EQ(groups(*window),
              (std::set<std::string>{"239.255.0.1", "239.255.0.2", "239.255.0.3", "239.255.0.7"}));
    sets.setCurrentText(QStringLiteral("Stage left"));
    window->findChild<QPushButton*>(QStringLiteral("join_save"))->click();

    list.setText(QStringLiteral("1-"));
    Q_EMIT list.returnPressed();
    EXPECT_EQ(groups(*window).size(), 4u);

    mode.setCurrentIndex(2);  // follow discovery
    EXPECT_EQ(groups(*window), std::set<std::string>{universe_group(e131::DISCOVERY_UNIVERSE)});
    mode.setCurrentIndex(3);  // listen only
    EXPECT_TRUE(groups(*window).empty());
    EXPECT_TRUE(window->receiver().running());

    list.setText(QStringLiteral("1-3, 7"));
    WindowSettings(path()).save(*window);
  }
  auto window = start(TWO_NICS);
  const JoinControl& join = *window->join_control();
  EXPECT_EQ(join.named_sets(),
            (std::map<QString, QString>{{QStringLiteral("Stage left"), QStringLiteral("1-3, 7")}}));
  EXPECT_EQ(join.list_text(), QStringLiteral("1-3, 7"));
  EXPECT_EQ(window->receiver().join_plan().mode, JoinPlan::Mode::Default);
}

// The CID we transmit under is made once per installation and kept; an edited value that is no
// UUID is made afresh rather than used.
TEST_F(WindowSettingsTest, TransmitCidIsMadeOnceAndKept) {
  const Cid first = WindowSettings(path()).transmit_cid();
  EXPECT_NE(first, Cid{});
  EXPECT_EQ(WindowSettings(path()).transmit_cid(), first);
  QSettings(path(), QSettings::IniFormat).setValue("transmit/cid", "not a uuid");
  const Cid remade = WindowSettings(path()).transmit_cid();
  EXPECT_NE(remade, Cid{});
  EXPECT_NE(remade, first);
  EXPECT_EQ(WindowSettings(path()).transmit_cid(), remade);
}

}  // namespace
}  // namespace tessara
