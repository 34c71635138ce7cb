// The network hints in the main window's footer, checked tick by tick.
#include <QLabel>

#include "feed_packet.h"
#include "monitor/sacn_receiver.h"
#include "net/sacn_socket.h"
#include "ui/main_window.h"
#include "ui/newcomer_hints.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

// Ports run from 20000 to 59996 in steps of four, so the result fits 16 bits. Process 12345 gets
// 20000 + 2345 * 4 = 29380; test programs running side by side differ unless their process ids
// match modulo 10000.
std::uint16_t test_port() {
  return static_cast<std::uint16_t>(20000 + (::getpid() % 10000) * 4);
}

// Gives each test a window with no listed interfaces and a receiver whose sockets use the test
// port on loopback. notice_ keeps the footer as it was before any hints existed, the text it must
// return to.
class NewcomerHintsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainWindow::Hooks hooks;
    hooks.enumerate_interfaces = [](const InterfaceVisitor&) {};
    hooks.prepare_receiver = [](SACNReceiver& rx) {
      rx.set_socket_factory([](const std::string& bind, const std::string&) {
        return std::make_shared<MulticastReceiverSocket>(bind, test_port(), "127.0.0.1");
      });
    };
    window_ = std::make_unique<MainWindow>("0.0.0.0", "", std::move(hooks));
    notice_ = footer();
  }

  QString footer() const { return window_->findChild<QLabel*>(QStringLiteral("footer"))->text(); }

  // Hands the packet straight to the receiver as universe 1, so no network traffic is needed for a
  // source to count as heard.
  void hear_a_source() {
    E131Packet p;
    p.source_name = "Desk";
    p.dmx = {255};
    test::feed_packet(window_->receiver(), 1, p, "10.0.0.1");
  }

  std::unique_ptr<MainWindow> window_;
  QString notice_;
};

TEST_F(NewcomerHintsTest, StartUpHintsAtOnceNoDataHintAfterQuietChecks) {
  // The last argument is the number of quiet checks before the no-data hint: with 3, two checks
  // change nothing and the third appends it. The start-up line shows from construction on.
  auto* hints = new NewcomerHints(*window_, {"firewall line"}, Confinement::container, 3);
  EXPECT_EQ(footer(), "⚠ firewall line");
  hints->check();
  hints->check();
  EXPECT_EQ(footer(), "⚠ firewall line");
  hints->check();
  EXPECT_EQ(footer(), "⚠ firewall line  ·  " +
                          QString::fromStdString(no_data_hint(Confinement::container, 3)));

  // Once a source is heard the no-data hint goes; the start-up hint stays.
  hear_a_source();
  hints->check();
  EXPECT_EQ(footer(), "⚠ firewall line");
}

TEST_F(NewcomerHintsTest, WithNothingToSayTheFooterKeepsItsNotice) {
  auto* hints = new NewcomerHints(*window_, {}, Confinement::none, 2);
  EXPECT_EQ(footer(), notice_);
  hints->check();
  hints->check();
  // The limit is 2 here, so the second quiet check brings the hint, and the limit is also the
  // number of seconds it names.
  EXPECT_TRUE(footer().contains("No sACN for 2 s")) << footer().toStdString();
  hear_a_source();
  hints->check();
  EXPECT_EQ(footer(), notice_);
}

// What reception lost stays in the footer beside the hints, whatever the order of their checks.
TEST_F(NewcomerHintsTest, LossesStayBesideTheHints) {
  auto* hints = new NewcomerHints(*window_, {}, Confinement::none, 2);
  // With room for one entry, the first source fills the table and the second can only be counted
  // as lost.
  window_->receiver().set_max_entries(1);
  hear_a_source();
  E131Packet other;
  other.source_name = "Other";
  test::feed_packet(window_->receiver(), 2, other, "10.0.0.1");  // the table is full: not filed
  const QString lost = "⚠ source table full (1 entries): 1 packets of new sources not shown";
  // The loss text turns up without any call to check(), so the test polls for it.
  EXPECT_TRUE(test::wait_until([&] { return footer() == lost; })) << footer().toStdString();
  // A check with nothing to say must not wipe the loss text.
  hints->check();
  EXPECT_EQ(footer(), lost);

  auto* more = new NewcomerHints(*window_, {"firewall line"}, Confinement::none, 2);
  EXPECT_EQ(
      footer(),
      "⚠ firewall line  ·  source table full (1 entries): 1 packets of new sources not shown");
  // Once the second object is gone, its line must be gone too, with the loss text left alone.
  delete more;
  hints->check();
  EXPECT_EQ(footer(), lost);
}

}  // namespace
}  // namespace tessara
