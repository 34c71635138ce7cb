// The receiver service end to end on the loop-back interface: real sockets on a port of this test
// process, senders on 127.0.0.x with TTL 0.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <mutex>
#include <system_error>

#include "base/logger.h"
#include "e131/e131_packet.h"
#include "loopback_sender.h"
#include "monitor/sacn_receiver.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

using testing::LoopbackSender;
using testing::test_port;
using testing::wait_until;

std::vector<std::uint8_t> data_packet(int universe, std::uint8_t sequence, const char* name,
                                      std::vector<std::uint8_t> levels, int priority = 100) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.sequence = sequence;
  fields.priority = priority;
  fields.source_name = name;
  fields.cid.fill(0x42);
  return e131::build_data_packet(fields, levels);
}

// Captures the application log, thread-safely, as bare messages.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> found;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() { logger::get().sinks().push_back(sink_); }
  ~LogCapture() { std::erase(logger::get().sinks(), sink_); }
  std::vector<std::string> lines_starting(const std::string& prefix) {
    return sink_->lines_starting(prefix);
  }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Socket sets on this test process's own port.
std::shared_ptr<MulticastReceiverSocket> on_test_port(const std::string& bind,
                                                      const std::string& iface) {
  return std::make_shared<MulticastReceiverSocket>(bind, test_port(), iface);
}

class ReceiverService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_receiver_service";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }

  void SetUp() override {
    rx_.set_socket_factory(on_test_port);
    rx_.set_check_interval(0.05);
  }

  void send(LoopbackSender& sender, int universe, std::vector<std::uint8_t> datagram) {
    sender.send(datagram, universe_group(universe), test_port());
  }

  std::optional<UniverseData> source(int universe, const std::string& ip) const {
    for (UniverseData& r : rx_.get_sources_for_universe(universe)) {
      if (r.source_ip == ip) {
        return r;
      }
    }
    return std::nullopt;
  }

  LogCapture log_;
  SACNReceiver rx_{"0.0.0.0", "127.0.0.1"};
};

TEST_F(ReceiverService, DatagramsBecomeRecordsWithTheirSenderLevelsPriorityAndRate) {
  rx_.start();
  ASSERT_TRUE(rx_.running());
  LoopbackSender console("127.0.0.2");
  LoopbackSender backup("127.0.0.3");
  send(console, 1, data_packet(1, 1, "Console", {10, 20, 30}, 120));
  send(console, 1, data_packet(1, 2, "Console", {11, 21, 31}, 120));
  send(backup, 1, data_packet(1, 1, "Backup", {99}, 120));
  ASSERT_TRUE(wait_until([&] { return source(1, "127.0.0.3").has_value(); }));
  ASSERT_TRUE(
      wait_until([&] { return source(1, "127.0.0.2") && source(1, "127.0.0.2")->pps == 2; }));

  const UniverseData console_record = *source(1, "127.0.0.2");
  EXPECT_EQ(console_record.source_name, "Console");
  EXPECT_EQ(console_record.priority, 120);
  EXPECT_EQ(console_record.dmx_values[0], 11);
  EXPECT_EQ(console_record.dmx_values[2], 31);
  EXPECT_EQ(console_record.active_channels(), 3);
  EXPECT_EQ(console_record.cid_str(), "42424242424242424242424242424242");
  EXPECT_TRUE(console_record.is_conflict);
  EXPECT_TRUE(source(1, "127.0.0.3")->is_conflict);
  rx_.stop();
  rx_.stop();  // twice is harmless
  EXPECT_FALSE(rx_.running());
  EXPECT_EQ(rx_.get_sources_for_universe(1).size(), 2u);  // the table stays after stop
}

TEST_F(ReceiverService, UniverseAbove512IsJoinedWhenItAppears) {
  rx_.start();
  LoopbackSender sender("127.0.0.2");
  // Nobody listens on 239.255.2.88 until the receiver hears of universe 600; the E1.31 layer
  // learns of it from a datagram to a group it already joined (as a sender switching universes
  // would be heard on the old group first), so announce it on universe 1's group.
  send(sender, 1, data_packet(600, 1, "High", {7}));
  ASSERT_TRUE(wait_until([&] { return source(600, "127.0.0.2").has_value(); }));
  send(sender, 600, data_packet(600, 2, "High", {8}));
  ASSERT_TRUE(wait_until([&] { return source(600, "127.0.0.2")->dmx_values[0] == 8; }));
}

TEST_F(ReceiverService, RestartEmptiesTheTableAndHearsTheSourcesAgain) {
  rx_.start();
  LoopbackSender sender("127.0.0.2");
  std::atomic<int> signals{0};
  QObject::connect(
      &rx_, &SACNReceiver::universe_updated, &rx_, [&](int) { ++signals; }, Qt::DirectConnection);
  send(sender, 3, data_packet(3, 9, "Desk", {1}));
  ASSERT_TRUE(wait_until([&] { return source(3, "127.0.0.2").has_value(); }));

  rx_.restart("127.0.0.1");
  const int signals_after_restart = signals;
  EXPECT_TRUE(rx_.get_all_universes().empty());
  EXPECT_TRUE(rx_.running());
  // The same sequence number again: the last sequence numbers went with the table.
  send(sender, 3, data_packet(3, 9, "Desk", {2}));
  ASSERT_TRUE(wait_until([&] { return source(3, "127.0.0.2").has_value(); }));
  EXPECT_EQ(source(3, "127.0.0.2")->dmx_values[0], 2);
  EXPECT_EQ(signals_after_restart, 1);
  EXPECT_EQ(log_.lines_starting("[NEW_SRC] U3 src=127.0.0.2 name='Desk'").size(), 2u);
}

TEST_F(ReceiverService, FirstCheckRunsInsideStartAndNoCheckRunsAfterStop) {
  double now = 1000.0;
  std::mutex clock_mutex;
  SACNReceiver rx("0.0.0.0", "127.0.0.1", 3.0, nullptr, [&] {
    std::lock_guard guard(clock_mutex);
    return now;
  });
  rx.set_socket_factory(on_test_port);
  rx.set_check_interval(0.02);
  E131Packet packet;
  packet.source_name = "Silent";
  rx._on_packet(4, packet);
  {
    std::lock_guard guard(clock_mutex);
    now += 5.0;
  }
  rx.start();
  EXPECT_TRUE(rx.get_universe(4)->is_timeout);  // checked before start returned

  const auto checks = [&] { return log_.lines_starting("[PACKET] U4 ").size(); };
  ASSERT_TRUE(wait_until([&] { return checks() >= 3; }));  // the chain goes on by itself
  rx.stop();
  const std::size_t after_stop = checks();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // five intervals
  EXPECT_EQ(checks(), after_stop);
}

TEST_F(ReceiverService, FailingStartPassesOutAndLeavesNoChain) {
  rx_.set_socket_factory(
      [](const std::string&, const std::string&) -> std::shared_ptr<MulticastReceiverSocket> {
        throw std::system_error(EADDRINUSE, std::generic_category(), "bind");
      });
  EXPECT_THROW(rx_.start(), std::system_error);
  EXPECT_FALSE(rx_.running());
  rx_.stop();

  // The port held by a socket that does not share it: the socket set itself cannot bind.
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(test_port());
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SACNReceiver blocked("0.0.0.0", "127.0.0.1");
  blocked.set_socket_factory(on_test_port);
  EXPECT_THROW(blocked.start(), std::system_error);
  EXPECT_FALSE(blocked.running());
  blocked.stop();
  ::close(blocker);
}

TEST_F(ReceiverService, RegistrationHappensOnceAndAFailedJoinIsLoggedOnce) {
  // 192.0.2.1 is no address of this host: every membership on it is refused.
  SACNReceiver rx("0.0.0.0", "192.0.2.1");
  rx.set_socket_factory(on_test_port);
  rx.start();
  rx.listen_to_universe(700);
  rx.listen_to_universe(700);
  rx.listen_to_universe(12);  // below 513: registered, never joined here
  EXPECT_EQ(log_.lines_starting("[ERROR] ").size(), 1u);
  EXPECT_EQ(log_.lines_starting("[ERROR] join_multicast(U700) failed: ").size(), 1u);
  rx.stop();
}

}  // namespace
}  // namespace tessara
