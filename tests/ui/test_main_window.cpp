// The main window against a receiver fed directly. Reception runs on a port of this test process
// on the loop-back interface, whatever interface the selector names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "feed_packet.h"
#include "list_probe.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/sacn_socket.h"
#include "ui/channel_view.h"
#include "ui/diagnostics_ui.h"
#include "ui/events_panel.h"
#include "ui/main_window.h"
#include "ui/network_view.h"
#include "ui/sources_table.h"
#include "ui/status_line.h"
#include "ui/universe_output.h"
#include "ui/universe_window.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using test::wait_until;

// Every socket the fixture opens uses this port, and it stays the same for the life of the
// process, so a test can occupy it beforehand. The process id picks the port so that test
// processes running side by side seldom meet: id 12345 gives 20000 + 2345 * 4 = 29380. The highest
// result is 20000 + 9999 * 4 = 59996, which still fits 16 bits.
std::uint16_t test_port() {
  return static_cast<std::uint16_t>(20000 + (::getpid() % 10000) * 4);
}

// Turns a fixed list into the callback form the window takes. The list is captured by value, so
// the enumerator stays valid after the argument is gone and reports the same interfaces each time
// it is called.
InterfaceEnumerator interfaces(std::vector<NetworkInterface> list) {
  return [list](const InterfaceVisitor& visit) {
    for (const NetworkInterface& nic : list) {
      visit(nic);
    }
  };
}

class MainWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<MainWindow> make_window(InterfaceEnumerator enumerate,
                                          const std::string& iface = "") {
    MainWindow::Hooks hooks;
    hooks.enumerate_interfaces = std::move(enumerate);
    hooks.clock = [this] { return now_.load(); };
    hooks.prepare_receiver = [this](SACNReceiver& rx) {
      rx.set_socket_factory([this](const std::string& bind, const std::string& iface) {
        started_on_.push_back(iface);
        if (iface == refused_iface_) {
          throw std::runtime_error("cannot open a socket for " + iface);
        }
        return std::make_shared<MulticastReceiverSocket>(bind, test_port(), "127.0.0.1");
      });
    };
    auto window = std::make_unique<MainWindow>("0.0.0.0", iface, std::move(hooks));
    return window;
  }

  // The usual setup: two usable interfaces, so selector index 0 is eth0, where reception starts,
  // and index 1 is eth1.
  std::unique_ptr<MainWindow> make_window() {
    return make_window(interfaces({{"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}}},
                                   {"eth1", true, {{AddressFamily::ipv4, "10.1.1.1"}}}}));
  }

  // Hands one packet straight to the receiver without a socket. The data is a single slot, so
  // `level` is what channel 1 shows. All sources draw from one sequence counter: each sees rising
  // numbers, with gaps where another source was fed in between.
  void feed(MainWindow& window, int universe, const char* ip, const char* name, int priority,
            std::uint8_t level) {
    E131Packet p;
    p.priority = priority;
    p.sequence = sequence_++;
    p.source_name = name;
    p.dmx = {level};
    test::feed_packet(window.receiver(), universe, p, ip);
  }

  static test::ListProbe list_of(MainWindow& w) {
    return test::ListProbe(w.findChild<QListView*>(QStringLiteral("universe_list")));
  }
  static QComboBox* combo_of(MainWindow& w) {
    return w.findChild<QComboBox*>(QStringLiteral("nic_combo"));
  }
  static QString header_of(MainWindow& w) {
    return w.findChild<QLabel*>(QStringLiteral("channel_header"))->text();
  }
  // Reads the level from the grid's cell, so it tells what is displayed and not what the receiver
  // holds. -1 means that no cell has this channel, which keeps a missing cell apart from a level
  // of 0.
  static int level_of(MainWindow& w, int channel) {
    for (const ChannelCell* cell :
         w.findChild<ChannelView*>(QStringLiteral("channel_view"))->findChildren<ChannelCell*>()) {
      if (cell->channel() == channel) {
        return cell->value();
      }
    }
    return -1;
  }
  // Waits for the list to show `count` entries (through the 100 ms refresh).
  static bool list_shows(MainWindow& w, int count) {
    return wait_until([&] { return list_of(w).count() == count; });
  }
  // Returns the first row whose text contains the part, or -1. Because it matches substrings, the
  // source names within a test must not contain one another. Rows are looked up afresh since their
  // position can change as entries come and go.
  static int row_of(MainWindow& w, const QString& text_part) {
    const test::ListProbe list = list_of(w);
    for (int row = 0; row < list.count(); ++row) {
      if (list.text(row).contains(text_part)) {
        return row;
      }
    }
    return -1;
  }

  // Read by the receiver's threads too.
  std::atomic<double> now_{1000.0};
  // Shared by all fed sources; a test that builds its own packet for a known source must take its
  // number from here to stay in order.
  int sequence_ = 0;
  // Compared with the whole interface string on each socket request. "none" matches no interface
  // used here, so nothing is refused until a test sets an address.
  std::string refused_iface_ = "none";
  // One entry for each socket requested, in order. A selection of several interfaces appears as
  // one comma-separated entry, not as one entry each.
  std::vector<std::string> started_on_;
};

TEST_F(MainWindowTest, SelectorListsUsableInterfacesAndStartUpRestartsNothing) {
  // Of these three interfaces only eth0 may be offered, and of its two addresses only the first:
  // the 169.254 one is link-local. eth1, whose flag is false, and vpn0 must both be missing from
  // the selector.
  auto window = make_window(interfaces({
      {"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}, {AddressFamily::ipv4, "169.254.3.4"}}},
      {"eth1", false, {{AddressFamily::ipv4, "10.0.0.7"}}},
      {"vpn0", true, {{AddressFamily::ipv4, "10.255.255.1"}, {AddressFamily::ipv6, "fe80::1"}}},
  }));
  QComboBox* combo = combo_of(*window);
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), "eth0 (192.168.1.20)");
  EXPECT_EQ(combo->itemData(0).toString(), "192.168.1.20");
  EXPECT_EQ(combo->itemText(1), "All interfaces");
  EXPECT_EQ(combo->itemData(1).toString(), "any");
  // Exactly one start: filling the selector and setting its first entry must not count as a choice
  // by the user, which would restart reception.
  EXPECT_EQ(started_on_, std::vector<std::string>{"192.168.1.20"});
  EXPECT_TRUE(window->receiver().running());
  EXPECT_EQ(window->receiver().timeout_seconds(), 3.0);
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Tessara — eth0 (192.168.1.20)"));
  // 900 x 600 unless the screen is smaller (a large scale factor): it must fit the screen.
  const QSize room = window->screen()->availableSize();
  // Each side is limited on its own: a screen with 1280 x 500 available gives a minimum of 900 x
  // 500.
  EXPECT_EQ(window->minimumSize(),
            QSize(std::min(900, room.width()), std::min(600, room.height())));

  // No interfaces, only the loop-back, and an enumeration that throws must all end in the same
  // fallback, the local entry. An exception from the enumerator therefore may not leave the
  // window's constructor.
  for (const InterfaceEnumerator& nothing_usable :
       {interfaces({}), interfaces({{"lo", true, {{AddressFamily::ipv4, "127.0.0.1"}}}}),
        InterfaceEnumerator([](const InterfaceVisitor&) { throw std::runtime_error("no"); })}) {
    // Forgets the starts of the earlier windows, so the comparison below sees this window's alone.
    // The first window is still receiving on the same port, so this loop also relies on the
    // receiver sockets being able to share it.
    started_on_.clear();
    auto local = make_window(nothing_usable);
    ASSERT_EQ(combo_of(*local)->count(), 2);  // and All interfaces
    EXPECT_EQ(combo_of(*local)->itemText(0), "Local (127.0.0.1)");
    EXPECT_EQ(started_on_, std::vector<std::string>{"127.0.0.1"});
  }
}

// An interface given at start that the list does not offer (loop-back here) is the one the
// selector, the title and the hint name, and the one a return to live reception goes back to.
TEST_F(MainWindowTest, InterfaceGivenOutsideTheListIsTheOneShown) {
  auto window = make_window(interfaces({{"eth0", true, {{AddressFamily::ipv4, "192.168.1.20"}}}}),
                            "127.0.0.1");
  QComboBox* combo = combo_of(*window);
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->currentData().toString(), "127.0.0.1");
  EXPECT_TRUE(combo->currentText().contains("127.0.0.1")) << combo->currentText().toStdString();
  EXPECT_EQ(combo->itemData(2).toString(), "any");
  EXPECT_EQ(started_on_, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(window->windowTitle().contains("127.0.0.1")) << window->windowTitle().toStdString();
  // Choosing it again after another interface starts reception there once more.
  combo->setCurrentIndex(0);
  combo->setCurrentIndex(1);
  EXPECT_EQ(started_on_, (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "127.0.0.1"}));
}

// Checking a second interface in the menu beside the selector receives on both; All interfaces
// on every one; unchecking the last one changes nothing.
TEST_F(MainWindowTest, SeveralInterfacesAreCheckedBesideTheSelector) {
  auto window = make_window();
  QComboBox* combo = combo_of(*window);
  auto* several = window->findChild<QToolButton*>(QStringLiteral("nic_several"));
  ASSERT_NE(several, nullptr);
  // The menu has one checkable entry per interface, in the selector's order; All interfaces has no
  // entry of its own here.
  const QList<QAction*> entries = several->menu()->actions();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_TRUE(entries[0]->isChecked());
  EXPECT_FALSE(entries[1]->isChecked());

  // Triggering a checkable action flips its check mark first and then reports it, just as a click
  // does. Both addresses now go to the receiver in one string, and the selector shows a count
  // because no single entry fits.
  entries[1]->trigger();
  EXPECT_EQ(started_on_.back(), "192.168.1.20,10.1.1.1");
  EXPECT_EQ(combo->currentText(), "2 interfaces");
  EXPECT_EQ(window->receiver().multicast_iface(), "192.168.1.20,10.1.1.1");

  entries[0]->trigger();  // down to one: the plain entry of that interface
  EXPECT_EQ(started_on_.back(), "10.1.1.1");
  EXPECT_EQ(combo->currentText(), "eth1 (10.1.1.1)");
  const std::size_t starts = started_on_.size();
  // The trigger has already removed the check mark when the window hears of it, so the window has
  // to put it back. The unchanged number of starts shows that reception was not restarted for
  // this.
  entries[1]->trigger();  // the last one stays
  EXPECT_TRUE(entries[1]->isChecked());
  EXPECT_EQ(started_on_.size(), starts);

  // Looked up by its data, not its position, since the selector may have gained an entry for the
  // combined choice. The check marks must follow a choice made in the selector as well.
  combo->setCurrentIndex(combo->findData(QStringLiteral("any")));
  EXPECT_EQ(started_on_.back(), "any");
  EXPECT_TRUE(entries[0]->isChecked() && entries[1]->isChecked());
}

// The two sources share universe 1 and differ in priority and level, so the level in the grid
// tells which one is displayed: 11 for Main, 22 for Backup.
TEST_F(MainWindowTest, SelectionShowsTheEntryAtOnceAndEmptyIpFollowsTheBestSource) {
  auto window = make_window();
  feed(*window, 1, "10.0.0.1", "Main", 100, 11);
  feed(*window, 1, "10.0.0.2", "Backup", 50, 22);
  ASSERT_TRUE(list_shows(*window, 2));

  window->findChild<QTimer*>(QStringLiteral("refresh_timer"))
      ->stop();  // nothing but the selection may redraw the grid
  list_of(*window).set_current_row(row_of(*window, "Backup"));
  EXPECT_EQ(window->selected_key(), (SourceKey{1, "10.0.0.2", "Backup"}));
  EXPECT_EQ(level_of(*window, 1), 22);
  EXPECT_TRUE(header_of(*window).contains("Backup"));

  // An entry without a sender address stands for its universe: the grid shows the best source.
  E131Packet p;
  // With priority 10 this source is the weakest of the three. If the grid followed the entry
  // itself it would show 33; the best source is Main with priority 100, so 11 is expected.
  p.priority = 10;
  p.source_name = "Anonymous";
  p.dmx = {33};
  test::feed_packet(window->receiver(), 1, p, "");
  // The list takes in new entries on the refresh, so the timer has to run again before a third row
  // can appear.
  window->findChild<QTimer*>(QStringLiteral("refresh_timer"))->start();
  ASSERT_TRUE(list_shows(*window, 3));
  list_of(*window).set_current_row(row_of(*window, "Anonymous"));
  EXPECT_EQ(window->selected_key(), (SourceKey{1, "", "Anonymous"}));
  EXPECT_EQ(level_of(*window, 1), 11);
  EXPECT_TRUE(header_of(*window).contains("Main"));
}

TEST_F(MainWindowTest, FollowedSourceThatDisappearsKeepsTheLastPicture) {
  auto window = make_window();
  feed(*window, 2, "10.0.0.1", "Desk", 100, 77);
  ASSERT_TRUE(list_shows(*window, 1));
  list_of(*window).set_current_row(0);
  ASSERT_EQ(level_of(*window, 1), 77);
  // The clock goes from 1000 to 1005, past the 3 second timeout. The order of the next two calls
  // matters: the check marks the source as timed out, and the purge removes only marked entries.
  now_ += 5;
  window->receiver()._check_timeouts();
  window->receiver().purge_timeout_entries();
  // Long enough for at least two 100 ms refreshes, so a refresh that blanked the grid would have
  // done so by now.
  QTest::qWait(250);
  EXPECT_EQ(level_of(*window, 1), 77);
  EXPECT_TRUE(window->selected_key().has_value());
}

TEST_F(MainWindowTest, DoubleClickOpensOneWindowPerEntryAndRaisesItTheSecondTime) {
  auto window = make_window();
  window->show();
  feed(*window, 1, "10.0.0.1", "Main", 100, 1);
  feed(*window, 1, "10.0.0.2", "Backup", 100, 2);
  ASSERT_TRUE(list_shows(*window, 2));
  const test::ListProbe list = list_of(*window);
  // Emits the view's signal directly, which needs no mouse position or visible row. The row is
  // looked up for every call, because the list may have been reordered or refilled since the last
  // one.
  const auto double_click = [&](const char* name) {
    Q_EMIT list.view()->doubleClicked(list.index(row_of(*window, name)));
  };

  double_click("Main");
  double_click("Main");
  ASSERT_EQ(window->universe_windows().size(), 1u);
  UniverseWindow* main_window = window->universe_windows().begin()->second;
  EXPECT_TRUE(main_window->isVisible());
  // A top-level window that is nevertheless a child of the main window: it has its own frame, but
  // is owned by the main window and destroyed with it.
  EXPECT_TRUE(main_window->isWindow());
  EXPECT_EQ(main_window->parent(), window.get());
  EXPECT_EQ(window->findChildren<UniverseWindow*>().size(), 1);

  double_click("Backup");
  EXPECT_EQ(window->universe_windows().size(), 2u);

  main_window->close();  // delete-on-close: the key is forgotten once it is gone
  // Deletion on close is deferred to the event loop, so the entry leaves the map only after events
  // are processed. `main_window` must not be used from here on.
  ASSERT_TRUE(wait_until([&] { return window->universe_windows().size() == 1; }));
  // A fresh window has to open for the forgotten key; two children at the end show that the closed
  // one is really gone.
  double_click("Main");
  EXPECT_EQ(window->universe_windows().size(), 2u);
  EXPECT_EQ(window->findChildren<UniverseWindow*>().size(), 2);
}

TEST_F(MainWindowTest, RefreshPurgesAndClearsTheGridWhenNoRowIsLeft) {
  auto window = make_window();
  feed(*window, 1, "10.0.0.1", "Old", 100, 5);
  // Spreads the last packets over time: "Old" was heard at 1000 and "Live" at 1002. The check at
  // 1003.5 then finds only "Old" beyond the 3 second timeout.
  now_ += 2;
  feed(*window, 2, "10.0.0.2", "Live", 100, 6);
  ASSERT_TRUE(list_shows(*window, 2));
  list_of(*window).set_current_row(row_of(*window, "Old"));
  now_ += 1.5;
  window->receiver()._check_timeouts();  // "Old" is 3.5 s silent, "Live" 1.5 s
  QTest::qWait(150);

  window->findChild<QPushButton*>(QStringLiteral("refresh_btn"))->click();
  // The list made the remaining entry current, and the window follows it.
  EXPECT_EQ(window->receiver().get_all_universes().size(), 1u);
  EXPECT_EQ(window->selected_key(), (SourceKey{2, "10.0.0.2", "Live"}));
  EXPECT_EQ(level_of(*window, 1), 6);

  // Now 1008.5, so "Live" has been silent for 6.5 s and goes as well.
  now_ += 5;
  window->receiver()._check_timeouts();
  QTest::qWait(150);
  window->findChild<QPushButton*>(QStringLiteral("refresh_btn"))->click();
  EXPECT_EQ(list_of(*window).count(), 0);
  EXPECT_FALSE(window->selected_key().has_value());
  // Clearing is the button's doing: when a followed source merely disappears from the receiver,
  // the grid keeps its last picture. With no row left to follow, the levels, the header and the
  // selection must all be reset.
  EXPECT_EQ(level_of(*window, 1), 0);
  EXPECT_FALSE(header_of(*window).contains("Live"));
}

// Refresh tidies the list only: the network map still counts the universes whose sources were
// lost or ended.
TEST_F(MainWindowTest, RefreshTidiesTheListAndTheMapKeepsWhatHappened) {
  auto window = make_window();
  window->show();
  window->diagnostics()->dock(QStringLiteral("network_dock"))->show();
  feed(*window, 1, "10.0.0.1", "Quiet", 100, 5);
  feed(*window, 2, "10.0.0.2", "Stops", 100, 6);
  // The same name, address and universe as the packet before, so this ends the existing source and
  // does not add a third one.
  E131Packet end;
  end.priority = 100;
  end.sequence = sequence_++;
  end.source_name = "Stops";
  end.terminated = true;
  test::feed_packet(window->receiver(), 2, end, "10.0.0.2");
  ASSERT_TRUE(list_shows(*window, 2));
  // Makes "Quiet" time out. "Stops" announced its end before that, and must go on counting as
  // ended and not as lost.
  now_ += 5;
  window->receiver()._check_timeouts();
  QTest::qWait(150);

  // Refreshes first so that the text is current without waiting for a timer. The label's object
  // name carries the numeric value of the enumerator, so the two have to stay in step.
  const auto legend = [&](UniverseHealth health) {
    window->diagnostics()->refresh();
    return window->findChild<QLabel*>(QStringLiteral("legend_%1").arg(static_cast<int>(health)))
        ->text();
  };
  ASSERT_EQ(legend(UniverseHealth::Lost), QStringLiteral("lost (1)"));
  ASSERT_EQ(legend(UniverseHealth::Ended), QStringLiteral("ended (1)"));
  window->findChild<QPushButton*>(QStringLiteral("refresh_btn"))->click();
  EXPECT_EQ(list_of(*window).count(), 0);
  EXPECT_EQ(legend(UniverseHealth::Lost), QStringLiteral("lost (1)"));
  EXPECT_EQ(legend(UniverseHealth::Ended), QStringLiteral("ended (1)"));
}

// The universe output shows the universe selected in the list, until it is pinned.
TEST_F(MainWindowTest, UniverseOutputFollowsTheListUnlessPinned) {
  auto window = make_window();
  window->show();
  window->diagnostics()->dock(QStringLiteral("output_dock"))->show();
  feed(*window, 1, "10.0.0.1", "One", 100, 5);
  feed(*window, 2, "10.0.0.2", "Two", 100, 6);
  ASSERT_TRUE(list_shows(*window, 2));
  const UniverseOutputPanel& output = *window->diagnostics()->output();
  list_of(*window).set_current_row(row_of(*window, "Two"));
  EXPECT_EQ(output.universe(), 2);
  list_of(*window).set_current_row(row_of(*window, "One"));
  EXPECT_EQ(output.universe(), 1);
  // Pinned while showing universe 1; the next selection must leave it there.
  output.findChild<QCheckBox*>(QStringLiteral("output_pin"))->setChecked(true);
  list_of(*window).set_current_row(row_of(*window, "Two"));
  // Lets the periodic refresh run at least once, in case the panel would follow the list then and
  // not at the selection.
  QTest::qWait(150);
  EXPECT_EQ(output.universe(), 1);
}

// A full table lets the longest timed-out entry go for a new source: the list follows, and the
// footer says so.
TEST_F(MainWindowTest, FullTableReplacesTheOldestTimedOutEntryInTheList) {
  auto window = make_window();
  window->receiver().set_max_entries(2);
  feed(*window, 1, "10.0.0.1", "Old", 100, 5);
  now_ += 2;
  feed(*window, 2, "10.0.0.2", "Live", 100, 6);
  feed(*window, 2, "10.0.0.2", "Live", 100, 6);  // it keeps sending: never let go of
  ASSERT_TRUE(list_shows(*window, 2));
  // At 1003.5 "Old" (heard at 1000) is over the 3 second timeout and "Live" (heard at 1002) is
  // not, so there is exactly one entry that may be replaced.
  now_ += 1.5;
  window->receiver()._check_timeouts();  // "Old" is 3.5 s silent
  feed(*window, 3, "10.0.0.3", "New", 100, 7);
  ASSERT_TRUE(wait_until([&] { return row_of(*window, "Old") < 0; }));
  EXPECT_EQ(list_of(*window).count(), 2);
  EXPECT_GE(row_of(*window, "New"), 0);
  // The table now holds "Live", 1.5 s silent, and "New", just heard. Neither has timed out, so
  // this packet finds no place and is only counted.
  feed(*window, 4, "10.0.0.4", "Refused", 100, 8);
  const auto footer = [&] { return window->findChild<QLabel*>(QStringLiteral("footer"))->text(); };
  // Both counters are 1: "Old" let go for "New", and the one packet of "Refused". The footer is
  // updated by the refresh, hence the wait.
  EXPECT_TRUE(wait_until([&] {
    return footer() ==
           "⚠ source table full (2 entries): 1 timed-out entries let go for new sources, 1 "
           "packets of new sources not shown";
  })) << footer().toStdString();
}

TEST_F(MainWindowTest, InterfaceChangeClearsEverythingAndRestartsThere) {
  auto window = make_window();
  feed(*window, 1, "10.0.0.1", "Desk", 100, 9);
  ASSERT_TRUE(list_shows(*window, 1));
  list_of(*window).set_current_row(0);
  ASSERT_EQ(level_of(*window, 1), 9);

  // The change is handled within this call, so the checks below need no waiting. The list, grid,
  // selection and receiver must all be emptied, since what they held was heard on the other
  // interface.
  combo_of(*window)->setCurrentIndex(1);
  EXPECT_EQ(started_on_, (std::vector<std::string>{"192.168.1.20", "10.1.1.1"}));
  EXPECT_EQ(list_of(*window).count(), 0);
  EXPECT_EQ(level_of(*window, 1), 0);
  EXPECT_FALSE(window->selected_key().has_value());
  EXPECT_TRUE(window->receiver().get_all_universes().empty());
  EXPECT_TRUE(window->receiver().running());
  EXPECT_EQ(window->receiver().multicast_iface(), "10.1.1.1");

  // Reception that cannot start there: the window stays, without reception, and says why.
  refused_iface_ = "192.168.1.20";
  ::testing::internal::CaptureStderr();
  // The socket factory throws during this call. Unlike at start-up, the exception must not reach
  // the caller: the message goes to stderr and the window stays usable.
  combo_of(*window)->setCurrentIndex(0);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("cannot open a socket for 192.168.1.20"), std::string::npos) << errors;
  EXPECT_FALSE(window->receiver().running());
  EXPECT_EQ(list_of(*window).count(), 0);

  refused_iface_ = "none";  // picking again tries anew
  // Index 1 differs from the current 0, so the selector reports a change; setting the same index
  // again would not.
  combo_of(*window)->setCurrentIndex(1);
  EXPECT_TRUE(window->receiver().running());
}

// The sockets open while the widgets are made; one that cannot be bound still fails the window,
// with the system's reason, and leaves no thread behind.
TEST_F(MainWindowTest, ReceptionThatCannotStartFailsTheWindow) {
  // A socket that holds the port without sharing it.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The port the window's own socket will ask for, in network byte order. The address stays zero,
  // which means all local addresses, so a later bind on any of them collides.
  any.sin_port = htons(test_port());
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  // The failure must come out of the constructor as a `std::system_error`. Wrapping it in another
  // exception type would lose the error code and would not be caught here.
  try {
    auto window = make_window();
    ADD_FAILURE() << "the window opened without reception";
  } catch (const std::system_error& error) {
    // Checks the system's code and not the message, whose wording depends on the platform and
    // locale.
    EXPECT_EQ(error.code().value(), EADDRINUSE) << error.what();
  }
  ::close(holder);
}

TEST_F(MainWindowTest, NetworkNoticesShowInTheHeaderBarWithTheirTime) {
  auto window = make_window();
  auto* notice = window->findChild<QLabel*>(QStringLiteral("network_notice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->text().isEmpty());
  const QString text = QStringLiteral("Interface eth0 (192.168.1.20) lost: <b>no</b> reception");
  // As the interface watch sends it, from a thread of its own.
  std::thread([&] { Q_EMIT window->receiver().network_notice(text); }).join();
  // A signal emitted in another thread reaches widgets through the event queue, so the text
  // appears only once this thread processes events. The join above has already ended the emitting
  // thread.
  ASSERT_TRUE(wait_until([&] { return notice->text().endsWith(text); }));
  // Eight characters of time and one space make the 9.
  EXPECT_EQ(notice->text().size(), text.size() + 9);  // "HH:MM:SS "
  // `text()` returns the raw string in any format, so the format needs a check of its own: as
  // plain text the <b> in the notice is displayed literally and not interpreted.
  EXPECT_EQ(notice->textFormat(), Qt::PlainText);
}

TEST_F(MainWindowTest, MenusStatusBarAndTheNoDataMessage) {
  auto window = make_window();
  auto* no_data = window->findChild<QLabel*>(QStringLiteral("no_data"));
  ASSERT_NE(no_data, nullptr);
  EXPECT_TRUE(no_data->text().startsWith("Listening on eth0 (192.168.1.20)"));
  EXPECT_TRUE(no_data->text().contains("firewall"));
  EXPECT_TRUE(no_data->text().contains("interface"));
  // The message is a page of a stacked widget, which is therefore its parent. Which page is
  // current decides whether the user sees the message or the normal view.
  auto* stack = qobject_cast<QStackedWidget*>(no_data->parentWidget());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->currentWidget(), no_data);
  feed(*window, 1, "10.0.0.1", "Desk", 100, 9);
  // The page is switched by the refresh and not by the packet itself.
  ASSERT_TRUE(wait_until([&] { return stack->currentWidget() != no_data; }));

  QStringList menus;
  for (QAction* a : window->menuBar()->actions()) {
    menus << a->text();
  }
  EXPECT_EQ(menus, (QStringList{"&File", "&View", "&Help"}));
  auto* quit = window->findChild<QAction*>(QStringLiteral("action_quit"));
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  for (const char* dock : {"sources_dock", "output_dock", "events_dock"}) {
    ASSERT_NE(window->diagnostics()->dock(QLatin1String(dock)), nullptr) << dock;
  }
  EXPECT_TRUE(window->diagnostics()->status()->text().contains("packets/s"));
  quit->trigger();
  // Quitting stops reception before the trigger returns, without needing the event loop.
  EXPECT_FALSE(window->receiver().running());
}

// The no-data message wraps its lines; its height for a width follows its text and font.
TEST_F(MainWindowTest, NoDataMessageHeightFollowsItsTextAndFont) {
  auto window = make_window();
  auto* no_data = window->findChild<QLabel*>(QStringLiteral("no_data"));
  ASSERT_NE(no_data, nullptr);
  // Applies the style sheet now. Otherwise it could take effect between two measurements and
  // change the font or padding under the comparison.
  no_data->ensurePolished();
  const QString text = no_data->text();
  const int height = no_data->heightForWidth(300);
  // Asking twice must give the same height; the changes that follow then have to invalidate
  // anything remembered from here.
  EXPECT_EQ(no_data->heightForWidth(300), height);
  EXPECT_LT(no_data->heightForWidth(600), height);
  no_data->setText(text + QStringLiteral("\n\n") + text);
  const int longer = no_data->heightForWidth(300);
  EXPECT_GT(longer, height);
  no_data->setStyleSheet(QStringLiteral("color: #8a8e9c; font-size: 28px; padding: 24px;"));
  EXPECT_GT(no_data->heightForWidth(300), longer);
  // The original text in the larger font. Being taller than the first height shows that the result
  // depends on the font as well, and is not one kept for this text.
  no_data->setText(text);
  EXPECT_GT(no_data->heightForWidth(300), height);
}

// The docks start closed and make their panels when first opened, on what happened before: the
// events taken in while the events dock was closed, the interface listened on.
TEST_F(MainWindowTest, ClosedDocksOpenOnWhatHappenedBefore) {
  auto window = make_window();
  DiagnosticsUi& diagnostics = *window->diagnostics();
  // The start's joins are in the timeline; this takes them in while the dock is closed.
  ASSERT_GT(window->receiver().analysis()->last_event_id(), 0u);
  diagnostics.refresh();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // `findChild` searches all descendants, so null here means that the panel does not exist yet,
  // not that it is hidden. Neither the refresh above nor showing the window may create one.
  EXPECT_EQ(window->findChild<SourcesPanel*>(), nullptr);
  EXPECT_EQ(window->findChild<UniverseOutputPanel*>(), nullptr);
  EXPECT_EQ(window->findChild<EventsPanel*>(), nullptr);
  EXPECT_EQ(window->findChild<NetworkPanel*>(), nullptr);

  QDockWidget* events_dock = diagnostics.dock(QStringLiteral("events_dock"));
  // The path a user takes through the View menu; the panel has to exist by the time the dock
  // becomes visible.
  events_dock->toggleViewAction()->trigger();
  EXPECT_TRUE(events_dock->isVisible());
  auto* events = qobject_cast<EventsPanel*>(events_dock->widget());
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(diagnostics.events(), events);
  events->refresh();
  QStringList kinds;
  // Column 1 holds the kind of event. The joins happened before this panel was made, so finding
  // one shows that the panel reads the stored timeline and not just new events.
  for (int row = 0; row < events->table()->rowCount(); ++row) {
    kinds << events->table()->item(row, 1)->text();
  }
  EXPECT_TRUE(kinds.contains(QStringLiteral("Universe joined"))) << kinds.join(' ').toStdString();

  QDockWidget* network_dock = diagnostics.dock(QStringLiteral("network_dock"));
  network_dock->toggleViewAction()->trigger();
  auto* network = qobject_cast<NetworkPanel*>(network_dock->widget());
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->findChild<QLabel*>(QStringLiteral("network_interface"))->text(),
            QStringLiteral("Interface: eth0 (192.168.1.20)"));

  // Opened by its accessor, a panel goes into its dock, which stays closed.
  UniverseOutputPanel* output = diagnostics.output();
  EXPECT_EQ(diagnostics.dock(QStringLiteral("output_dock"))->widget(), output);
  EXPECT_FALSE(output->isVisible());
  // A refresh goes to the panels that exist; it must not create the sources panel, whose dock was
  // never opened.
  diagnostics.refresh();
  EXPECT_EQ(window->findChild<SourcesPanel*>(), nullptr);
}

TEST_F(MainWindowTest, ClosingStopsTheRefreshAndReception) {
  auto window = make_window();
  window->show();
  feed(*window, 1, "10.0.0.1", "Main", 100, 1);
  ASSERT_TRUE(list_shows(*window, 1));
  // Opens a universe window first, so that closing is tested with a second top-level window still
  // around.
  Q_EMIT list_of(*window).view()->doubleClicked(list_of(*window).index(0));
  ASSERT_EQ(window->universe_windows().size(), 1u);
  window->close();
  EXPECT_FALSE(window->findChild<QTimer*>(QStringLiteral("refresh_timer"))->isActive());
  EXPECT_FALSE(window->receiver().running());
}

}  // namespace
}  // namespace tessara

namespace tessara {
namespace {

// Ctrl+1 to Ctrl+4 bring each panel up with the focus in it, and put it away again.
TEST_F(MainWindowTest, EachPanelHasItsShortcut) {
  auto window = make_window();
  window->show();
  // Shortcuts and keyboard focus work only in the active window, so the test waits for activation
  // before it sends keys.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  const std::pair<Qt::Key, const char*> panels[] = {{Qt::Key_1, "sources_dock"},
                                                    {Qt::Key_2, "output_dock"},
                                                    {Qt::Key_3, "events_dock"},
                                                    {Qt::Key_4, "network_dock"}};
  for (const auto& [key, name] : panels) {
    QDockWidget* dock = window->diagnostics()->dock(QString::fromLatin1(name));
    ASSERT_NE(dock, nullptr) << name;
    QTest::keyClick(window.get(), key, Qt::ControlModifier);
    EXPECT_TRUE(dock->isVisible()) << name;
    ASSERT_NE(dock->widget(), nullptr) << name;
    // `isAncestorOf` is false for the widget itself, so a panel that takes the focus directly
    // needs the second comparison.
    EXPECT_TRUE(dock->widget()->isAncestorOf(QApplication::focusWidget()) ||
                dock->widget() == QApplication::focusWidget())
        << name;
    // The same key must hide the dock even though the focus is now inside its panel.
    QTest::keyClick(window.get(), key, Qt::ControlModifier);
    EXPECT_FALSE(dock->isVisible()) << name;
  }
}

// A click on a disabled entry closes the menu, so that the letters typed next reach the window
// rather than the menu's entries.
TEST_F(MainWindowTest, ClickOnADisabledMenuEntryClosesTheMenu) {
  auto window = make_window();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QMenu* file = window->diagnostics()->file_menu();
  auto* stop = window->findChild<QAction*>(QStringLiteral("action_stop_recording"));
  // The entry has to be disabled for the click to mean anything here; in a newly opened window it
  // is.
  ASSERT_TRUE(stop != nullptr && !stop->isEnabled());
  // `popup` returns at once, whereas `exec` would block until the menu closed and the click could
  // never be sent.
  file->popup(window->mapToGlobal(QPoint(20, 20)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(file));
  // `actionGeometry` is relative to the menu, which is also what `mouseClick` expects.
  QTest::mouseClick(file, Qt::LeftButton, {}, file->actionGeometry(stop).center());
  EXPECT_TRUE(wait_until([&] { return !file->isVisible(); }));

  // Q, the letter of File ▸ Quit, typed next does not quit.
  bool quit = false;
  QObject::connect(window->diagnostics()->quit_action(), &QAction::triggered, [&] { quit = true; });
  // A key typed by a user goes to an open popup before the window. Choosing the target this way
  // would let a menu that stayed open receive the Q, take it for Quit and fail the test.
  QWidget* typed_into = QApplication::activePopupWidget();
  QTest::keyClick(typed_into != nullptr ? typed_into : window.get(), Qt::Key_Q);
  EXPECT_FALSE(quit);
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace tessara
