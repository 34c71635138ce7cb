// File ▸ Transmit… against the main window's own receiver: reception on a port of this test
// process, our transmission out of 127.0.0.1 to that port (TTL 0).
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include "list_probe.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/sacn_socket.h"
#include "ui/main_window.h"
#include "ui/transmit_window.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

using test::wait_until;

// Spacing the ports by 4 keeps processes with neighbouring ids apart. Process 12345 gets 20000 +
// 2345 * 4 = 29380, and the largest result is 59996, so the cast to 16 bits never cuts anything
// off. Receiver and transmitter must both take their port from here or they miss each other.
std::uint16_t test_port() {
  return static_cast<std::uint16_t>(20000 + (::getpid() % 10000) * 4);
}

// Every byte is 0x7e, which cannot be confused with the 0x11 of the console below. The lookups in
// these tests recognise our own streams by this value.
const Cid OURS = [] {
  Cid cid{};
  cid.fill(0x7e);
  return cid;
}();

class TransmitWindowTest : public ::testing::Test {
 protected:
  // The hooks go in through the constructor, so the window starts out with the loopback interface
  // and this test's port. The transmit window is fetched only after its action has been triggered.
  // The confirm callback replaces the question to the user: it records the rivals and gives back
  // whatever answer_ holds at that moment.
  void SetUp() override {
    MainWindow::Hooks hooks;
    hooks.enumerate_interfaces = [](const InterfaceVisitor& visit) {
      visit({"lo", true, {{AddressFamily::ipv4, "127.0.0.1"}}});
    };
    hooks.prepare_receiver = [](SACNReceiver& rx) {
      // The interface the receiver passes is ignored; the socket is given the loopback address
      // whatever the window chose.
      rx.set_socket_factory([](const std::string& bind, const std::string&) {
        return std::make_shared<MulticastReceiverSocket>(bind, test_port(), "127.0.0.1");
      });
    };
    window_ = std::make_unique<MainWindow>("0.0.0.0", "", hooks);
    window_->set_transmit_cid(OURS);
    window_->findChild<QAction*>(QStringLiteral("action_transmit"))->trigger();
    tx_ = window_->transmit_window();
    tx_->set_port(test_port());
    tx_->set_confirm([this](const QStringList& rivals) {
      asked_ = rivals;
      return answer_;
    });
  }

  template <typename T>
  T* find(const char* name) const {
    // A missing widget is reported here by name, because the expectation runs before the caller
    // touches the pointer.
    T* w = tx_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  void choose(const char* universes, int priority = 100) {
    auto* iface = find<QComboBox>("transmit_iface");
    // The entry is looked up by its data, the address, so the wording of the label does not
    // matter. An unknown address gives -1, which leaves nothing selected.
    iface->setCurrentIndex(iface->findData(QStringLiteral("127.0.0.1")));
    find<QLineEdit>("transmit_universes")->setText(QString::fromLatin1(universes));
    find<QSpinBox>("transmit_priority")->setValue(priority);
  }

  // Takes a fresh snapshot on each call and returns a copy, so it can be polled inside wait_until.
  // The result is empty until the analysis has a stream with our CID on that universe.
  std::optional<analysis::StreamSnapshot> ours(int universe) const {
    for (const auto& s : window_->receiver().analysis()->snapshot_now().streams) {
      if (s.cid == OURS && s.universe == universe) {
        return s;
      }
    }
    return std::nullopt;
  }

  // Feeds the packet straight into the receiver, past the socket, so tests use its effect without
  // waiting. All 512 slots carry 50.
  void console(int universe, int priority) {
    E131Packet p;
    p.universe = universe;
    p.priority = priority;
    p.source_name = "Main console";
    p.cid.fill(0x11);
    p.dmx.assign(512, 50);
    window_->receiver().ingest(p, "10.0.0.9");
  }

  std::unique_ptr<MainWindow> window_;
  TransmitWindow* tx_ = nullptr;
  QStringList asked_;
  // Read through the captured this each time the question comes up, so a test can change it
  // between two calls of start().
  bool answer_ = true;
};

TEST_F(TransmitWindowTest, SendsOnlyAfterStartSaysSoAcrossTheWindowAndEndsWithTermination) {
  EXPECT_EQ(find<QLabel>("transmit_cid")->text(), QString::fromStdString(analysis::cid_text(OURS)));
  // The interface is never guessed.
  find<QLineEdit>("transmit_universes")->setText(QStringLiteral("31-32"));
  EXPECT_FALSE(tx_->start());
  EXPECT_FALSE(tx_->transmitting());
  EXPECT_TRUE(find<QLabel>("transmit_status")->text().contains(QStringLiteral("interface")));
  // Absence can only be checked after a stray packet has had time to arrive.
  QTest::qWait(100);
  EXPECT_FALSE(ours(31).has_value());

  choose("31-32", 90);
  find<QPushButton>("transmit_start")->click();
  ASSERT_TRUE(tx_->transmitting());
  auto* bar = window_->findChild<QWidget*>(QStringLiteral("transmit_bar"));
  // The fixture does not show the main window, so plain visibility would be false; this asks
  // whether the bar would show along with its window.
  EXPECT_TRUE(bar->isVisibleTo(window_.get()));
  EXPECT_EQ(window_->findChild<QLabel*>(QStringLiteral("transmit_text"))->text(),
            QStringLiteral("TRANSMITTING universes 31-32 at priority 90"));
  EXPECT_TRUE(window_->windowTitle().endsWith(
      QStringLiteral("— TRANSMITTING universes 31-32 at priority 90")));
  ASSERT_TRUE(wait_until([&] { return ours(31) && ours(32); }));

  // Shown in the list as ours.
  test::ListProbe list(window_->findChild<QListView*>(QStringLiteral("universe_list")));
  ASSERT_TRUE(wait_until([&] {
    for (int row = 0; row < list.count(); ++row) {
      if (list.text(row).contains(QStringLiteral("Universe 31")) &&
          list.text(row).contains(QStringLiteral("[OURS]"))) {
        return true;
      }
    }
    return false;
  }));

  window_->findChild<QAction*>(QStringLiteral("action_stop_transmitting"))->trigger();
  EXPECT_FALSE(tx_->transmitting());
  EXPECT_FALSE(bar->isVisibleTo(window_.get()));
  EXPECT_FALSE(window_->windowTitle().contains(QStringLiteral("TRANSMITTING")));
  // Stopping must send exactly three packets with the termination bit on each universe. They
  // arrive through the socket, hence the polling.
  ASSERT_TRUE(wait_until([&] {
    return ours(31) && ours(31)->terminated_packets == 3 && ours(32) &&
           ours(32)->terminated_packets == 3;
  }));
  // No sequence errors means the closing packets carried on the numbering of the data before them.
  EXPECT_EQ(ours(31)->sequence.errors(), 0u);
}

TEST_F(TransmitWindowTest, ALiveSourceAtOurPriorityOrAboveIsNamedBeforeStart) {
  console(5, 100);
  struct Case {
    int priority;
    QStringList rivals;
  };
  const Case cases[] = {
      {100,
       {QStringLiteral("Main console sends universe 5 at priority 100; you will tie with it")}},
      {99, {QStringLiteral("Main console sends universe 5 at priority 100; it stays above you")}},
      {101, {}},
  };
  // The range 4-6 covers the console's universe 5. Against its priority 100, our 100 ties, 99
  // stays below, and 101 leaves no rival to name.
  for (const Case& c : cases) {
    choose("4-6", c.priority);
    EXPECT_EQ(tx_->rivals(), c.rivals) << c.priority;
  }
  choose("5", 100);
  answer_ = false;
  EXPECT_FALSE(tx_->start());
  // One console on one universe makes one line. Refusing the question must leave the transmitter
  // stopped, and the same settings start once the answer is yes.
  EXPECT_EQ(asked_.size(), 1);
  EXPECT_FALSE(tx_->transmitting());
  answer_ = true;
  EXPECT_TRUE(tx_->start());
  tx_->stop();
}

TEST_F(TransmitWindowTest, ChannelCheckTakesOneAddressAloneAndStepsWithTheKeys) {
  choose("40");
  find<QCheckBox>("transmit_check")->setChecked(true);
  find<QSpinBox>("transmit_check_level")->setValue(200);
  find<QSpinBox>("transmit_check_address")->setValue(3);
  find<QCheckBox>("transmit_check_alone")->setChecked(true);
  ASSERT_TRUE(tx_->start());
  const auto candidate = [&]() -> std::optional<analysis::MergeCandidate> {
    const auto m = window_->receiver().analysis()->merge(40);
    if (m) {
      for (const auto& c : m->candidates) {
        if (c.cid == OURS) {
          return c;
        }
      }
    }
    return std::nullopt;
  };
  // True when slot `at`, counted from 0, is the only one with level 200 and a non-zero per-address
  // priority, and all the others are 0 in both. Address 3 in the spin box is therefore slot 2
  // here.
  const auto only = [&](std::size_t at) {
    const auto c = candidate();
    if (!c || !c->uses_pap) {
      return false;
    }
    for (std::size_t a = 0; a < 512; ++a) {
      if (c->levels[a] != (a == at ? 200 : 0) || (c->pap[a] != 0) != (a == at)) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return only(2); }));
  auto* address = find<QSpinBox>("transmit_check_address");
  address->setFocus();
  // The key must change the running transmission without a restart: address 4 has to arrive as
  // slot 3, with slot 2 back at 0.
  QTest::keyClick(address, Qt::Key_Up);
  EXPECT_EQ(address->value(), 4);
  EXPECT_TRUE(wait_until([&] { return only(3); }));
  tx_->stop();
}

TEST_F(TransmitWindowTest, SnapshotHoldsWhatTheUniverseOutputs) {
  console(8, 100);
  find<QSpinBox>("transmit_snapshot_universe")->setValue(8);
  find<QPushButton>("transmit_snapshot")->click();
  EXPECT_EQ(find<QSpinBox>("level_1")->value(), 50);
  EXPECT_EQ(find<QSpinBox>("level_512")->value(), 50);
  // Keyboard entry and the faders move the same levels.
  find<QLineEdit>("transmit_keys")->setText(QStringLiteral("2-3@7"));
  QTest::keyClick(find<QLineEdit>("transmit_keys"), Qt::Key_Return);
  EXPECT_EQ(tx_->findChild<QSlider*>(QStringLiteral("fader_3"))->value(), 7);
  EXPECT_EQ(find<QSpinBox>("level_4")->value(), 50);
}

TEST_F(TransmitWindowTest, ClosingTheMainWindowEndsTheTransmissionFirst) {
  // Reception stops with the window: another receiver on the port witnesses the end.
  SACNReceiver witness("0.0.0.0", "127.0.0.1");
  witness.set_socket_factory([](const std::string& bind, const std::string&) {
    return std::make_shared<MulticastReceiverSocket>(bind, test_port(), "127.0.0.1");
  });
  witness.start();
  choose("50");
  ASSERT_TRUE(tx_->start());
  // Data must be flowing before the close, otherwise there would be no stream to terminate.
  ASSERT_TRUE(wait_until([&] { return ours(50).has_value(); }));
  window_->close();
  EXPECT_FALSE(tx_->transmitting());
  // Gives 0 while the witness has not seen our stream, so the wait below simply goes on.
  const auto terminated = [&] {
    for (const auto& s : witness.analysis()->snapshot_now().streams) {
      if (s.cid == OURS && s.universe == 50) {
        return s.terminated_packets;
      }
    }
    return 0;
  };
  EXPECT_TRUE(wait_until([&] { return terminated() == 3; }));
  witness.stop();
}

}  // namespace
}  // namespace tessara
