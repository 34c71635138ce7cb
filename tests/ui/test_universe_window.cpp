/*
 * Feeds hand-made packets into a real SACNReceiver and checks what UniverseWindow shows for one
 * entry of its table. A test sends a packet, opens a window on that entry's key, then reads title,
 * header text and channel cells back out of the window's child widgets. What the table holds at
 * opening can be checked at once. Later packets reach the window on its timer, so those checks go
 * through wait_until() or a short wait that runs the event loop.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feed_packet.h"
#include "monitor/sacn_receiver.h"
#include "net/source_address.h"
#include "ui/channel_view.h"
#include "ui/universe_window.h"
#include "ui/view_words.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using test::wait_until;

// A source table fed by hand, on a clock the test moves.
class UniverseWindowTest : public ::testing::Test {
 protected:
  // The clock lambda reads `now` through `this`. `now` is declared before `receiver`, so it
  // already holds 1000.0 if the receiver asks for the time while being built.
  UniverseWindowTest()
      : receiver(
            std::make_unique<SACNReceiver>("0.0.0.0", "", 3.0, nullptr, [this] { return now; })) {}

  // Puts one packet into the table with all 512 channels at `level`, so a test may check whichever
  // channel it likes. The cid keeps its default, so a test that needs senders differing by cid
  // builds its packets itself.
  void send(int universe, const std::string& ip, const std::string& name, int priority,
            std::uint8_t level) {
    E131Packet packet;
    packet.universe = universe;
    packet.priority = priority;
    // One counter serves all sources, so a source's next packet carries a higher number than its
    // last: Main 1, Backup 2, Main 3.
    packet.sequence = ++sequence;
    packet.source_name = name;
    packet.dmx.assign(512, level);
    test::feed_packet(*receiver, universe, packet, ip);
  }

  // A window as its creator makes it, ticking every few milliseconds instead of every 100.
  UniverseWindow* open(int universe, const std::string& ip, const std::string& name) {
    return open(SourceKey{universe, ip, name});
  }
  UniverseWindow* open(const SourceKey& key) {
    // `host` owns the window, so a test that never closes it leaks nothing.
    auto* window = new UniverseWindow(key, receiver.get(), &host);
    window->setAttribute(Qt::WA_DeleteOnClose);
    timer_of(*window)->setInterval(5);
    return window;
  }

  // Direct children only, so a timer belonging to a widget inside the window is not picked up by
  // mistake. Gives null if there is none.
  static QTimer* timer_of(const UniverseWindow& window) {
    return window.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
  }
  static QString header_of(const UniverseWindow& window) {
    return window.findChild<QLabel*>(QStringLiteral("channel_header"))->text();
  }
  // 0 for a grid whose tiles are not made yet (made when first shown or given levels).
  static int level_of(const UniverseWindow& window, int channel) {
    // Once cells exist, a channel without one gives -1, which no real level can equal.
    const QList<ChannelCell*> cells = window.findChildren<ChannelCell*>();
    for (const ChannelCell* cell : cells) {
      if (cell->channel() == channel) {
        return cell->value();
      }
    }
    return cells.empty() ? 0 : -1;
  }

  double now = 1000.0;
  int sequence = 0;
  std::unique_ptr<SACNReceiver> receiver;
  // Declared last and so destroyed first: windows still open go while the receiver they point to
  // is alive.
  QWidget host;
};

TEST_F(UniverseWindowTest, ShowsItsEntryBeforeTheFirstTick) {
  send(1, "192.168.1.20", "Desk", 100, 42);
  send(1, "192.168.1.21", "", 120, 7);
  UniverseWindow* named = open(1, "192.168.1.20", "Desk");
  UniverseWindow* unnamed = open(1, "WSL/external", "");
  send(1, "127.0.0.1", "", 90, 9);
  UniverseWindow* loopback = open(1, "WSL/external", "");

  EXPECT_EQ(named->windowTitle(), QStringLiteral("Universe 1  |  Desk  |  192.168.1.20"));
  EXPECT_EQ(level_of(*named, 512), 42);
  EXPECT_TRUE(header_of(*named).contains(QStringLiteral("Priority: <b>100</b>")));
  EXPECT_TRUE(named->isWindow());
  EXPECT_EQ(named->parent(), &host);
  EXPECT_FALSE(named->isVisible());

  // Not heard yet when it opened: no title and an empty grid until the entry turns up.
  EXPECT_EQ(unnamed->windowTitle(), QString());
  EXPECT_EQ(level_of(*unnamed, 1), 0);

  EXPECT_EQ(loopback->windowTitle(), QStringLiteral("Universe 1  |  \u2014  |  WSL/external"));
  EXPECT_EQ(level_of(*loopback, 1), 9);
  EXPECT_TRUE(header_of(*loopback).contains(QStringLiteral("Priority: <b>90</b>")));
  // `unnamed` catches up only on a timer tick, hence the wait; both windows have the same key and
  // must end with the same title.
  EXPECT_TRUE(wait_until([&] { return unnamed->windowTitle() == loopback->windowTitle(); }));
}

TEST_F(UniverseWindowTest, EscapeAndCtrlWClose) {
  send(1, "192.168.1.20", "Desk", 100, 42);
  for (const QKeyCombination keys :
       {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
    // The first key press deletes its window, so each shortcut gets a new one. QPointer turns null
    // on deletion, which tells a deleted window from one merely hidden.
    QPointer<UniverseWindow> window = open(1, "192.168.1.20", "Desk");
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, keys.key(), keys.keyboardModifiers());
    EXPECT_TRUE(wait_until([&] { return window.isNull(); }))
        << QKeySequence(keys).toString().toStdString();
  }
}

// Two sources under one address and name are two entries: a window opened on the second one
// shows the second one's levels, not the first one's.
TEST_F(UniverseWindowTest, AWindowOnATwinEntryFollowsThatEntry) {
  // Only cid[0] and the levels differ: 1 goes with level 10, 2 with level 20.
  for (const std::uint8_t n : {1, 2}) {
    E131Packet packet;
    packet.universe = 3;
    packet.priority = 100;
    packet.source_name = "Node";
    packet.cid[0] = n;
    packet.dmx.assign(512, static_cast<std::uint8_t>(10 * n));
    test::feed_packet(*receiver, 3, packet, "10.0.0.7");
  }
  const std::vector<UniverseData> entries = receiver->get_sources_for_universe(3);
  ASSERT_EQ(entries.size(), 2u);
  // The key has to come from the entry itself, as universe, address and name are the same for
  // both.
  UniverseWindow* first = open(entries[0].key());
  UniverseWindow* twin = open(entries[1].key());
  EXPECT_EQ(level_of(*first, 1), 10);
  EXPECT_EQ(level_of(*twin, 1), 20);
}

TEST_F(UniverseWindowTest, TitleAndHeaderShowInvisibleCharactersOfTheNameAsEscapes) {
  const std::string name = "Desk\n10.0.0.5 \u202eexe.txt\u200b";
  send(1, "192.168.1.20", name, 100, 42);
  UniverseWindow* window = open(1, "192.168.1.20", name);
  const QString shown = QStringLiteral("Desk\\n10.0.0.5 \\u202eexe.txt\\u200b");
  EXPECT_EQ(window->windowTitle(), "Universe 1  |  " + shown + "  |  192.168.1.20");
  // The header is rich text, so it is rendered to plain text before comparing; markup inside the
  // name cannot disturb the match.
  QTextDocument header;
  header.setHtml(header_of(*window));
  EXPECT_TRUE(header.toPlainText().contains("(" + shown + ")"))
      << header.toPlainText().toStdString();
}

TEST_F(UniverseWindowTest, FollowsItsOwnSourceAndKeepsTheLastPictureWhileItIsGone) {
  send(5, "10.0.0.1", "Main", 100, 10);
  send(5, "10.0.0.2", "Backup", 50, 20);
  UniverseWindow* main_window = open(5, "10.0.0.1", "Main");
  UniverseWindow* backup = open(5, "10.0.0.2", "Backup");
  EXPECT_EQ(level_of(*main_window, 1), 10);
  EXPECT_EQ(level_of(*backup, 1), 20);
  EXPECT_TRUE(header_of(*backup).contains(QStringLiteral("Priority: <b>50</b>")));

  send(5, "10.0.0.1", "Main", 100, 11);
  ASSERT_TRUE(wait_until([&] { return level_of(*main_window, 1) == 11; }));
  EXPECT_EQ(level_of(*backup, 1), 20);

  // Main falls silent and times out: the dot takes the colour of lost, the levels stay.
  now += 5.0;
  // Sent after the clock moved and before the timeout check: Backup is then fresh at 1005, while
  // Main, last heard at 1000, is past the 3.0 second limit. Without this packet Backup would time
  // out too.
  send(5, "10.0.0.2", "Backup", 50, 21);
  receiver->_check_timeouts();
  ASSERT_TRUE(wait_until([&] {
    return header_of(*main_window).contains(state_colour(analysis::StreamState::Lost).name());
  }));
  EXPECT_EQ(level_of(*main_window, 1), 11);

  // Purged from the table: title, header and levels stay as they were.
  receiver->purge_timeout_entries();
  ASSERT_TRUE(receiver->get_sources_for_universe(5).size() == 1);
  const QString title = main_window->windowTitle();
  const QString header = header_of(*main_window);
  send(5, "10.0.0.2", "Backup", 50, 22);
  // Backup's new level shows that the event loop has run and windows have ticked since the purge,
  // so the unchanged Main window below is a real result.
  ASSERT_TRUE(wait_until([&] { return level_of(*backup, 1) == 22; }));
  EXPECT_EQ(main_window->windowTitle(), title);
  EXPECT_EQ(header_of(*main_window), header);
  EXPECT_EQ(level_of(*main_window, 1), 11);

  // Heard again under the same key: followed again.
  send(5, "10.0.0.1", "Main", 100, 99);
  ASSERT_TRUE(wait_until([&] { return level_of(*main_window, 1) == 99; }));
  EXPECT_TRUE(header_of(*main_window).contains(state_colour(analysis::StreamState::Live).name()));

  // A new name is a new entry; the window stays on the old key.
  send(5, "10.0.0.1", "Main (renamed)", 100, 200);
  // There is no change to wait for, so this lets about six ticks of 5 ms pass in which a wrong
  // update would show.
  QTest::qWait(30);
  EXPECT_EQ(level_of(*main_window, 1), 99);
  EXPECT_EQ(main_window->windowTitle(), QStringLiteral("Universe 5  |  Main  |  10.0.0.1"));
}

TEST_F(UniverseWindowTest, CloseStopsTheRefreshAndDeletesTheWindow) {
  send(2, "10.0.0.1", "Desk", 100, 1);
  QPointer<UniverseWindow> window = open(2, "10.0.0.1", "Desk");
  // The timer is a child of the window, so this pointer is valid only until the window is deleted.
  QTimer* timer = timer_of(*window);
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  window->show();

  // The close stops the refresh at once; the deletion follows from the event loop.
  EXPECT_TRUE(window->close());
  // Must hold before the next line touches the timer, and no event loop may run in between.
  ASSERT_FALSE(window.isNull());
  EXPECT_FALSE(timer->isActive());
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST_F(UniverseWindowTest, SizeAndColumns) {
  send(3, "10.0.0.1", "Desk", 100, 1);
  UniverseWindow* window = open(3, "10.0.0.1", "Desk");
  EXPECT_EQ(window->minimumSize(), QSize(700, 400));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // Below the minimum on both sides, so the window has to stay at 700 by 400 or more.
  window->resize(500, 300);
  EXPECT_GE(window->width(), 700);
  EXPECT_GE(window->height(), 400);
  // The column count depends on the width, so it is checked at exactly the minimum size.
  window->resize(700, 400);
  EXPECT_EQ(window->findChild<ChannelView*>()->column_count(), 24);
}

TEST_F(UniverseWindowTest, OutlivedReceiverIsNotQueried) {
  send(4, "10.0.0.1", "Desk", 100, 3);
  UniverseWindow* window = open(4, "10.0.0.1", "Desk");
  // The window was given a plain pointer to this receiver. Ticks that come due in the wait below
  // must not use it, and the last picture has to stay.
  receiver.reset();
  QTest::qWait(30);
  EXPECT_EQ(level_of(*window, 1), 3);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Universe 4  |  Desk  |  10.0.0.1"));
}

}  // namespace
}  // namespace tessara
