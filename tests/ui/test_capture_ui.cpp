// Recording, saving the last minutes and replaying a capture in the main window. Live reception
// runs on a port of this test process on the loop-back interface.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <filesystem>
#include <fstream>

#include "e131/e131_packet.h"
#include "list_probe.h"
#include "loopback_sender.h"
#include "monitor/capture_tap.h"
#include "monitor/flicker_finder.h"
#include "monitor/sacn_receiver.h"
#include "net/capture_file.h"
#include "net/sacn_socket.h"
#include "ui/capture_ui.h"
#include "ui/diagnostics_ui.h"
#include "ui/history_ui.h"
#include "ui/level_log_window.h"
#include "ui/main_window.h"
#include "ui/status_line.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

// Builds a packet with all 512 slots at one level. The sequence field is one byte, so a counter
// that keeps growing wraps from 255 to 0. The CID is `cid_byte` repeated, so a different byte
// makes a different source.
std::vector<std::uint8_t> data_packet(int universe, int sequence, const std::string& name,
                                      std::uint8_t level, std::uint8_t cid_byte) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.sequence = sequence & 0xff;
  fields.source_name = name;
  fields.cid.fill(cid_byte);
  const std::vector<std::uint8_t> slots(512, level);
  return e131::build_data_packet(fields, slots);
}

// Reads the file to its end and counts what the reader yields for `port`. Recordings of live
// traffic need the port the sender used, which is the test port and not 5568.
std::size_t datagrams_in(const std::string& path, std::uint16_t port) {
  capture::CaptureReader reader(path, port);
  std::size_t n = 0;
  while (reader.next()) {
    ++n;
  }
  return n;
}

// Gives each test a scratch directory, a sender and helpers to build a window and captures. The
// directory name holds the process ID, so test processes running side by side do not share files.
// A window is a local of the test body and is destroyed before the fixture removes the directory.
class CaptureUiTest : public ::testing::Test {
 protected:
  CaptureUiTest()
      : dir_(fs::temp_directory_path() / ("tessara-capture-ui-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~CaptureUiTest() override { fs::remove_all(dir_); }

  // Builds a window cut off from the machine's real network: the hooks offer a single loop-back
  // interface and replace the receiver's sockets. The hooks are moved into the window, so each
  // call fills a new set.
  std::unique_ptr<MainWindow> make_window() {
    MainWindow::Hooks hooks;
    hooks.enumerate_interfaces = [](const InterfaceVisitor& visit) {
      visit({"lo", true, {{AddressFamily::ipv4, "127.0.0.1"}}});
    };
    // 1 MiB. The largest number of datagrams a test expects to find held is 100, at 638 bytes each
    // about 64 kB.
    hooks.ring_bytes = 1 << 20;
    hooks.prepare_receiver = [](SACNReceiver& rx) {
      rx.set_socket_factory([](const std::string& bind, const std::string&) {
        return std::make_shared<MulticastReceiverSocket>(bind, testing::test_port(), "127.0.0.1");
      });
    };
    return std::make_unique<MainWindow>("0.0.0.0", "", std::move(hooks));
  }

  // Sends the packets back to back and returns without waiting for reception, so callers wait for
  // the effect they need. The sequence number runs on across calls: an E1.31 receiver may discard
  // a packet numbered slightly behind the last one, which a restart at 0 after three packets would
  // produce.
  void send_live(int count, int universe = 5) {
    for (int i = 0; i < count; ++i) {
      sender_.send(data_packet(universe, sequence_++, "Live desk", 77, 0x11),
                   universe_group(universe), testing::test_port());
    }
  }

  // Two desks on universe 1 and one on universe 2, 2 s of capture time.
  std::string write_show(const std::string& name) {
    const std::string path = file(name);
    capture::CaptureWriter writer(path);
    // 50 steps of 40 ms put the last one at 49 * 0.04 = 1.96 s. Each step writes three datagrams
    // with the same receive time, 150 in all.
    for (int i = 0; i < 50; ++i) {
      DatagramInfo info;
      info.receive_time = 1750000000.0 + i * 0.04;
      info.source_port = 5568;
      // Desk A keeps one CID and address on both universes, yet counts as a stream on each, so the
      // file holds three streams on two universes.
      for (const auto& [universe, ip, desk, level, cid] :
           {std::tuple{1, 0x0a000001u, "Desk A", 200, 0xaa},
            std::tuple{1, 0x0a000002u, "Desk B", 100, 0xbb},
            std::tuple{2, 0x0a000001u, "Desk A", 50, 0xaa}}) {
        info.source_ip = IpAddress::v4(ip);
        // The universe number fills the low 16 bits of the multicast group: universe 2 gives
        // 239.255.0.2.
        info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(universe));
        writer.write(data_packet(universe, i, desk, static_cast<std::uint8_t>(level),
                                 static_cast<std::uint8_t>(cid)),
                     info);
      }
    }
    // Closed before the path is handed out, because callers open or copy the file at once.
    writer.close();
    return path;
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // The widgets are looked up by object name here and throughout the tests, so a name changed in
  // the window has to be changed here as well.
  static test::ListProbe list_of(MainWindow& w) {
    return test::ListProbe(w.findChild<QListView*>(QStringLiteral("universe_list")));
  }
  static QString recording_label(MainWindow& w) {
    return w.findChild<QLabel*>(QStringLiteral("recording_status"))->text();
  }

  fs::path dir_;
  // Any 127.x.x.x address is loop-back on Linux; this one keeps the sender apart from the
  // receiver's 127.0.0.1.
  testing::LoopbackSender sender_{"127.0.0.7"};
  int sequence_ = 0;
};

// File ▸ Record… and Stop recording: the status bar says what is being recorded, and the file
// holds what was received; the menu entries follow the state.
TEST_F(CaptureUiTest, RecordsLiveSacnWithTheStateInTheStatusBar) {
  auto window = make_window();
  CaptureUi& capture = *window->capture();
  auto* record = window->findChild<QAction*>(QStringLiteral("action_record"));
  auto* stop = window->findChild<QAction*>(QStringLiteral("action_stop_recording"));
  ASSERT_TRUE(record && stop);
  EXPECT_TRUE(record->isEnabled());
  EXPECT_FALSE(stop->isEnabled());

  const std::string path = file("live.pcap");
  // Recording is started through CaptureUi with a path; the menu action is checked only for being
  // enabled or not.
  ASSERT_TRUE(capture.start_recording(QString::fromStdString(path)));
  EXPECT_FALSE(record->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  send_live(30);
  ASSERT_TRUE(wait_until([&] { return recording_label(*window).contains("30 datagrams"); }))
      << recording_label(*window).toStdString();
  EXPECT_TRUE(recording_label(*window).startsWith("● Recording live.pcap"));

  // The label and the file are checked right after this without a wait, so stopping has to
  // complete the file before trigger() returns.
  stop->trigger();
  EXPECT_TRUE(recording_label(*window).startsWith("Recorded 30 datagrams to live.pcap"));
  EXPECT_EQ(datagrams_in(path, testing::test_port()), 30u);
  EXPECT_TRUE(record->isEnabled());

  // The parent directory does not exist, so the file cannot be created. The failure must be
  // reported and leave the receiver running.
  EXPECT_FALSE(capture.start_recording(QString::fromStdString(file("no/such/dir.pcap"))));
  EXPECT_TRUE(recording_label(*window).startsWith("Cannot record"));
  EXPECT_TRUE(window->receiver().running());
}

// A notice goes after a while, or at once when a replay starts; a long one never cuts the
// status bar's counts.
TEST_F(CaptureUiTest, NoticesExpireAndNeverCutTheCounts) {
  auto window = make_window();
  // The smallest window and a file name of 155 characters together give the notice the least room,
  // which is when it could squeeze the counts.
  window->resize(window->minimumSize());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  CaptureUi& capture = *window->capture();
  double now = 1000.0;
  // The clock reads `now` by reference, so the test moves time by changing the variable and
  // calling refresh() instead of sleeping.
  capture.set_clock([&now] { return now; });
  const std::string junk = file(std::string(150, 'j') + ".pcap");
  { std::ofstream(junk) << "not a capture"; }

  EXPECT_FALSE(capture.open_capture(QString::fromStdString(junk)));
  ASSERT_TRUE(recording_label(*window).startsWith("Cannot open the capture"));
  // Lets pending layout work run before the widths are read.
  QApplication::processEvents();
  for (const char* name : {"status_figures", "status_findings"}) {
    const auto* counts = window->findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_GE(counts->width(), counts->sizeHint().width()) << name;
  }
  now += CaptureUi::NOTICE_SECONDS - 0.5;
  capture.refresh();
  EXPECT_TRUE(recording_label(*window).startsWith("Cannot open the capture"));
  // The notice has now stood for exactly NOTICE_SECONDS, and it must be gone at that point, not
  // just after it.
  now += 0.5;
  capture.refresh();
  EXPECT_EQ(recording_label(*window), "");

  // The clock stands still from here on, so the second notice cannot expire; only the start of the
  // replay can clear it.
  EXPECT_FALSE(capture.open_capture(QString::fromStdString(junk)));
  ASSERT_TRUE(capture.open_capture(QString::fromStdString(write_show("show.pcap")), 0.0));
  EXPECT_EQ(recording_label(*window), "");
}

// A full disk ends the recording with one message and monitoring goes on.
TEST_F(CaptureUiTest, FullDiskStopsRecordingNotMonitoring) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full here";
  }
  auto window = make_window();
  // /dev/full opens normally and fails each write with "no space left", so starting succeeds and
  // the error comes once datagrams are written.
  ASSERT_TRUE(window->capture()->start_recording(QStringLiteral("/dev/full")));
  send_live(20);
  ASSERT_TRUE(wait_until([&] { return recording_label(*window).startsWith("Recording stopped"); }))
      << recording_label(*window).toStdString();
  EXPECT_EQ(window->receiver().capture_tap()->recorder(), nullptr);
  // A universe not seen before adds a second list entry, which proves that packets sent after the
  // failure are still processed.
  send_live(5, 6);
  ASSERT_TRUE(wait_until([&] { return list_of(*window).count() == 2; }));
  EXPECT_TRUE(window->receiver().running());
}

// File ▸ Save last minutes writes what the flight recorder holds, in the background.
TEST_F(CaptureUiTest, SaveLastMinutesWritesTheHistory) {
  auto window = make_window();
  CaptureUi& capture = *window->capture();
  // With no datagram received yet, the save is refused at once.
  EXPECT_FALSE(capture.save_last(QString::fromStdString(file("empty.pcap"))));
  EXPECT_TRUE(recording_label(*window).startsWith("Nothing to save"));

  send_live(40);
  // Saving before all 40 have reached the history would write fewer and fail the counts below.
  ASSERT_TRUE(
      wait_until([&] { return window->receiver().capture_tap()->history().stats().count == 40; }));
  const std::string path = file("last.pcap");
  // True means only that the save has begun. The file is read after the label reports the end, as
  // it may be incomplete until then.
  ASSERT_TRUE(capture.save_last(QString::fromStdString(path)));
  ASSERT_TRUE(wait_until([&] { return recording_label(*window).startsWith("Saved 40 datagrams"); }))
      << recording_label(*window).toStdString();
  EXPECT_TRUE(recording_label(*window).endsWith("to last.pcap"));
  EXPECT_EQ(datagrams_in(path, testing::test_port()), 40u);
}

// A capture opened goes into the flight recorder as live reception does: the flicker finder
// armed on every universe finds the one-packet dip in it, the level log window lists it, and
// Save last minutes writes it back byte for byte. Back to live, the recorder starts empty.
TEST_F(CaptureUiTest, DipInAReplayedCaptureIsFoundLoggedAndSaved) {
  const std::string show = file("dip.pcap");
  std::vector<std::uint8_t> dip_packet;
  {
    capture::CaptureWriter writer(show);
    // 100 packets 25 ms apart span 99 * 0.025 = 2.475 s. Slot index 6 is address 7: it stays at
    // 255 except in packet 60, where it drops to 0 for that one packet. The other slots hold 150
    // throughout, so no other address may be reported.
    for (int i = 0; i < 100; ++i) {
      e131::DataPacketFields fields;
      fields.universe = 70;
      fields.sequence = i & 0xff;
      fields.source_name = "Desk";
      fields.cid.fill(0x70);
      std::vector<std::uint8_t> slots(512, 150);
      slots[6] = i == 60 ? 0 : 255;
      DatagramInfo info;
      info.receive_time = 1750000000.0 + i * 0.025;
      info.source_ip = IpAddress::v4(0x0a000001u);
      info.source_port = 5568;
      info.destination_ip = IpAddress::v4(0xefff0046u);  // 239.255.0.70
      const auto packet = e131::build_data_packet(fields, slots);
      if (i == 60) {
        dip_packet = packet;
      }
      writer.write(packet, info);
    }
    writer.close();
  }
  auto window = make_window();
  HistoryUi& history = *window->history();
  // The finder is armed and the log shown before the file is opened, so both are in place from the
  // first packet.
  history.arm(FlickerFinder::EVERY_UNIVERSE);
  LevelLogWindow* log = history.level_log();
  log->show();
  CaptureUi& capture = *window->capture();
  ASSERT_TRUE(
      capture.open_capture(QString::fromStdString(show), CaptureReplay::AS_FAST_AS_POSSIBLE));
  // The end of the replay and the arrival of all 100 datagrams in the history are waited for
  // separately, so the checks below do not depend on which comes first.
  ASSERT_TRUE(
      wait_until([&] { return capture.replay()->status().state == CaptureReplay::State::Ended; }));
  const std::shared_ptr<CaptureTap>& tap = window->receiver().capture_tap();
  ASSERT_TRUE(wait_until([&] { return tap->history().stats().count == 100; }));

  const auto departed = history.finder()->departures(70);
  ASSERT_EQ(departed.size(), 1u);
  EXPECT_EQ(departed[0].address, 7);
  EXPECT_EQ(departed[0].departures, 1u);
  EXPECT_EQ(departed[0].low, 0);
  // Updates the status text now, so it can be compared without a wait.
  history.refresh();
  EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("flicker_status"))->text(),
            "Flicker finder on every universe: 1 address left its level in 1 universe");

  // Takes in the waiting log entries before the rows are counted.
  log->drain();
  int rows7 = 0;
  for (int row = 0; row < log->model()->rowCount(); ++row) {
    rows7 += log->model()->shown(row).address == 7 ? 1 : 0;
  }
  EXPECT_EQ(rows7, 3);  // the first level, down, up

  // 2.5 s held: no shorter span to offer than everything.
  EXPECT_EQ(capture.save_spans(), std::vector<double>{0.0});
  const std::string saved = file("saved.pcap");
  ASSERT_TRUE(capture.save_last(QString::fromStdString(saved)));
  ASSERT_TRUE(wait_until([&] {
    return recording_label(*window).startsWith("Saved 100 datagrams");
  })) << recording_label(*window).toStdString();
  // The packets in this file were built for the standard port 5568, not sent to the test port.
  capture::CaptureReader reader(saved, 5568);
  int found = 0;
  while (const auto d = reader.next()) {
    // Packet 60 alone has address 7 at 0, so exactly one payload can match; a second match would
    // mean it was saved twice.
    found += std::vector<std::uint8_t>(d->payload.begin(), d->payload.end()) == dip_packet ? 1 : 0;
  }
  EXPECT_EQ(found, 1);

  capture.back_to_live();
  ASSERT_TRUE(wait_until([&] { return !window->receiver().replaying(); }));
  EXPECT_EQ(tap->history().stats().count, 0u);
  EXPECT_TRUE(history.finder()->departures(70).empty());
}

// File ▸ Open capture… shows the file in the list and the diagnostics, with the replay bar;
// back to live, reception starts again and the file's entries are gone.
TEST_F(CaptureUiTest, ReplayFillsTheWindowsAndBackToLiveResumes) {
  auto window = make_window();
  window->show();
  // Puts a live entry in the list first. The replay must then show 3 entries and not 4, which
  // proves that the live one was removed.
  send_live(3);
  ASSERT_TRUE(wait_until([&] { return list_of(*window).count() == 1; }));

  CaptureUi& capture = *window->capture();
  ASSERT_TRUE(capture.open_capture(QString::fromStdString(write_show("show.pcap")),
                                   CaptureReplay::AS_FAST_AS_POSSIBLE));
  EXPECT_FALSE(window->receiver().running());
  EXPECT_TRUE(window->windowTitle().contains("replay of show.pcap"));
  EXPECT_FALSE(window->findChild<QComboBox*>(QStringLiteral("nic_combo"))->isEnabled());
  ASSERT_TRUE(wait_until([&] { return list_of(*window).count() == 3; }));
  ASSERT_TRUE(
      wait_until([&] { return capture.replay()->status().state == CaptureReplay::State::Ended; }));
  ASSERT_TRUE(wait_until([&] {
    return window->diagnostics()->status()->text().contains("3 streams · 2 universes");
  })) << window->diagnostics()->status()->text().toStdString();
  QToolBar* bar = capture.replay_bar();
  EXPECT_TRUE(bar->isVisible());
  auto* time = window->findChild<QLabel*>(QStringLiteral("replay_time"));
  ASSERT_TRUE(wait_until([&] { return time->text().contains("end"); }));
  // The last datagram is at 1.96 s and the label reads 01.9, so times are cut to tenths, not
  // rounded.
  EXPECT_TRUE(time->text().startsWith("00:01.9 / 00:01.9")) << time->text().toStdString();
  EXPECT_FALSE(window->findChild<QAction*>(QStringLiteral("action_record"))->isEnabled());

  // Back to half a second in, paused: the file is read again from the start and the list shows
  // every entry once more, although none of them changes while paused.
  capture.replay()->pause();
  capture.replay()->seek(capture.replay()->status().start + 0.5);
  ASSERT_TRUE(wait_until([&] { return time->text().startsWith("00:00.5 / 00:01.9"); }))
      << time->text().toStdString();
  ASSERT_TRUE(wait_until([&] { return list_of(*window).count() == 3; }));
  // Waits a little and counts again, so that entries dropped shortly after the seek would be
  // noticed.
  QTest::qWait(300);
  EXPECT_EQ(list_of(*window).count(), 3);
  EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("replay_play"))->text(), "Play");

  // The checks that follow do not wait, so the click itself must hide the bar, restart reception
  // and free the interface choice. Only the new live entry needs time to arrive.
  window->findChild<QPushButton*>(QStringLiteral("replay_live"))->click();
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(window->receiver().running());
  EXPECT_FALSE(window->receiver().replaying());
  EXPECT_TRUE(window->findChild<QComboBox*>(QStringLiteral("nic_combo"))->isEnabled());
  EXPECT_FALSE(window->windowTitle().contains("replay"));
  send_live(3);
  ASSERT_TRUE(wait_until([&] { return list_of(*window).count() == 1; }));
  EXPECT_TRUE(list_of(*window).text(0).contains("Live desk"));
}

// A damaged file shows what came before the damage and one message; a file that is no capture
// at all leaves live reception as it was.
TEST_F(CaptureUiTest, DamagedAndUnreadableFiles) {
  auto window = make_window();
  const std::string cut = file("cut.pcap");
  fs::copy_file(write_show("show.pcap"), cut);
  // 24 bytes of file header, then ten records of 16 bytes of header and a 680-byte frame: 14
  // Ethernet, 20 IP, 8 UDP and 638 of sACN. The 50 bytes left hold the eleventh record's header
  // and 34 bytes of its frame, so the cut falls inside a frame.
  fs::resize_file(cut, 24 + 10 * (16 + 680) + 50);

  CaptureUi& capture = *window->capture();
  ASSERT_TRUE(capture.open_capture(QString::fromStdString(cut), 0.0));
  auto* error = window->findChild<QLabel*>(QStringLiteral("replay_error"));
  ASSERT_TRUE(wait_until([&] { return !error->text().isEmpty(); }));
  EXPECT_TRUE(error->text().startsWith("⚠ Damaged after frame 10 ("))
      << error->text().toStdString();
  EXPECT_TRUE(error->text().endsWith("showing the 10 datagrams before the damage"));
  // Ten datagrams are three whole steps and one more, so all three streams appear before the
  // damage.
  ASSERT_TRUE(wait_until([&] { return list_of(*window).count() == 3; }));
  // Returns to live first, so that the checks on the junk file start from running reception and
  // not from a replay.
  capture.back_to_live();

  const std::string junk = file("junk.pcap");
  { std::ofstream(junk) << "not a capture"; }
  EXPECT_FALSE(capture.open_capture(QString::fromStdString(junk)));
  EXPECT_TRUE(recording_label(*window).startsWith("Cannot open the capture"))
      << recording_label(*window).toStdString();
  EXPECT_FALSE(capture.replaying());
  EXPECT_TRUE(window->receiver().running());
}

}  // namespace
}  // namespace tessara
