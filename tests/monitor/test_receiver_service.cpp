// The receiver service end to end on the loop-back interface: real sockets on a port of this test
// process, senders on 127.0.0.x with TTL 0.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/clock.h"
#include "base/logger.h"
#include "e131/e131_packet.h"
#include "loopback_sender.h"
#include "monitor/analysis_sync.h"
#include "monitor/passive_capture.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/datagram_listener.h"
#include "net/platform_net.h"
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
  fields.cid[15] = static_cast<std::uint8_t>(name[0]);  // each source its own CID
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

// The receiver's notices to the window, from whichever thread sends them.
class Notices {
 public:
  explicit Notices(SACNReceiver& rx) {
    QObject::connect(
        &rx, &SACNReceiver::network_notice, &rx,
        [this](const QString& text) {
          std::lock_guard guard(mutex_);
          texts_.push_back(text);
        },
        Qt::DirectConnection);
  }
  std::vector<QString> all() const {
    std::lock_guard guard(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<QString> texts_;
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
  EXPECT_EQ(console_record.cid_str(), "42424242424242424242424242424243");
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
  packet.universe = 4;
  rx.ingest(packet, "10.0.0.1");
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

// Another program holding the port with SO_REUSEADDR gets the unicast datagrams: say so at start,
// once, in the log and to the window.
TEST_F(ReceiverService, AnotherSocketOnThePortIsReportedAtStart) {
  Notices notices(rx_);
  rx_.start();
  rx_.stop();
  EXPECT_TRUE(log_.lines_starting("[PORT_SHARED]").empty());
  EXPECT_TRUE(notices.all().empty());

  // Another process, as another program would be.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::uint16_t port = test_port();  // the child's own pid would give another
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(release[1]);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const char status = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    [[maybe_unused]] ssize_t n = ::write(ready[1], &status, 1);
    char byte;
    n = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char bound = 0;
  ::close(release[0]);
  ASSERT_EQ(::read(ready[0], &bound, 1), 1);
  ASSERT_EQ(bound, 1);
  rx_.start();
  ::close(release[1]);
  ::waitpid(other, nullptr, 0);
  const std::vector<std::string> lines = log_.lines_starting("[PORT_SHARED] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("UDP " + std::to_string(test_port())), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("pid " + std::to_string(other)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("unicast"), std::string::npos) << lines[0];
  ASSERT_EQ(notices.all().size(), 1u);
  EXPECT_TRUE(notices.all()[0].contains(QStringLiteral("unicast")));
  for (int fd : {ready[0], ready[1]}) {
    ::close(fd);
  }
}

// Number of groups joined on `device`, from the system's own list.
int groups_on(const std::string& device) {
  std::ifstream in("/proc/net/igmp");
  std::string line;
  int count = -1;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '\t') {
      if (count >= 0) {
        break;
      }
      std::istringstream fields(line);
      std::string index;
      std::string name;
      fields >> index >> name;
      if (name == device) {
        count = 0;
      }
    } else if (count >= 0) {
      ++count;
    }
  }
  return std::max(count, 0);
}

bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A network adapter unplugged and plugged in again: its memberships vanish with it, and come back
// when it returns, without the operator doing anything.
TEST_F(ReceiverService, GroupsAreJoinedAgainWhenTheInterfaceReturns) {
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
  const std::string make_adapter =
      "ip link add tsr0 type veth peer name tsr1 && ip link set tsr1 up && "
      "ip link set tsr0 multicast on up && ip addr add 10.99.0.1/24 dev tsr0";
  if (!shell("ip link set lo up && " + make_adapter + " 2>/dev/null")) {
    GTEST_SKIP() << "no veth interfaces here";
  }
  SACNReceiver rx("0.0.0.0", "10.99.0.1");
  Notices notices(rx);
  rx.set_socket_factory(on_test_port);
  rx.start();
  EXPECT_GE(groups_on("tsr0"), 512);

  // A sender on this host that sends out of the adapter; its datagrams loop back to us. A new
  // socket each time: a socket keeps the index of the interface it was told to send on.
  const auto send_level = [&](std::uint8_t sequence, std::uint8_t level) {
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr adapter = *net::parse_ipv4("10.99.0.1");
    ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &adapter, sizeof adapter);
    const std::vector<std::uint8_t> datagram = data_packet(1, sequence, "Desk", {level});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(test_port());
    to.sin_addr = *net::parse_ipv4(universe_group(1));
    const bool sent =
        ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(datagram.size());
    ::close(sender);
    return sent;
  };
  const auto level_heard = [&] {
    const auto record = rx.get_universe(1);
    return record ? record->dmx_values[0] : -1;
  };
  ASSERT_TRUE(send_level(1, 10));
  ASSERT_TRUE(wait_until([&] { return level_heard() == 10; }));

  ASSERT_TRUE(shell("ip link del tsr0"));
  EXPECT_EQ(groups_on("tsr0"), 0);
  EXPECT_TRUE(wait_until([&] { return !log_.lines_starting("[NIC_LOST] ").empty(); }));

  ASSERT_TRUE(shell(make_adapter));
  ASSERT_TRUE(wait_until([&] { return groups_on("tsr0") >= 512; }))
      << groups_on("tsr0") << " groups; " << ::testing::PrintToString(log_.lines_starting("[NIC"));
  ASSERT_TRUE(wait_until([&] {
    send_level(2, 20);
    return level_heard() == 20;
  }));
  const std::vector<std::string> back = log_.lines_starting("[NIC_BACK] ");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("tsr0"), std::string::npos) << back[0];
  EXPECT_NE(back[0].find("512"), std::string::npos) << back[0];
  EXPECT_EQ(log_.lines_starting("[NIC_LOST] ").size(), 1u);
  ASSERT_GE(notices.all().size(), 2u);
  EXPECT_TRUE(notices.all().back().contains(QStringLiteral("tsr0")));
  rx.stop();
}

// Two adapters chosen at once, and one console whose stream reaches the host through both: one
// source, its packets counted per adapter, the copies no sequence error, and the finding that
// names it. An adapter that goes and returns is joined again by itself, the other untouched.
TEST_F(ReceiverService, OneStreamOnTwoInterfacesIsOneSourceCountedOnEach) {
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
  const auto make_adapter = [](int n) {
    return fmt::format(
        "ip link add tsr{0} type veth peer name tsr{1} && ip link set tsr{1} up && "
        "ip link set tsr{0} multicast on up && ip addr add 10.99.{2}.1/24 dev tsr{0}",
        2 * n, 2 * n + 1, n);
  };
  if (!shell("ip link set lo up && " + make_adapter(0) + " && " + make_adapter(1) +
             " 2>/dev/null")) {
    GTEST_SKIP() << "no veth interfaces here";
  }
  SACNReceiver rx("0.0.0.0", "10.99.0.1,10.99.1.1");
  rx.set_socket_factory(on_test_port);
  rx.set_check_interval(0.05);
  rx.start();
  EXPECT_GE(groups_on("tsr0"), 512);
  EXPECT_GE(groups_on("tsr2"), 512);

  // The console sends each packet out of both adapters; each copy loops back on its own.
  const auto send_both = [&](std::uint8_t sequence) {
    bool sent = true;
    for (const char* adapter_address : {"10.99.0.1", "10.99.1.1"}) {
      const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
      in_addr adapter = *net::parse_ipv4(adapter_address);
      ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &adapter, sizeof adapter);
      const std::vector<std::uint8_t> datagram = data_packet(7, sequence, "Desk", {sequence});
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(test_port());
      to.sin_addr = *net::parse_ipv4(universe_group(7));
      sent = sent &&
             ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(datagram.size());
      ::close(sender);
    }
    return sent;
  };
  const auto stream = [&]() -> std::optional<analysis::StreamSnapshot> {
    const auto snap = rx.analysis()->snapshot();
    if (snap->streams.size() != 1) {
      return std::nullopt;
    }
    return snap->streams.front();
  };
  const auto counted_on_both = [&](std::uint64_t each) {
    const auto s = stream();
    return s && s->interfaces.size() == 2 && s->interfaces[0].packets == each &&
           s->interfaces[1].packets == each;
  };
  for (std::uint8_t sequence = 1; sequence <= 5; ++sequence) {
    ASSERT_TRUE(send_both(sequence));
  }
  ASSERT_TRUE(wait_until([&] { return counted_on_both(5); }))
      << (stream() ? stream()->interfaces.size() : 0) << " interfaces";
  EXPECT_EQ(rx.get_sources_for_universe(7).size(), 1u);
  const analysis::StreamSnapshot s = *stream();
  EXPECT_NE(s.interfaces[0].interface_index, s.interfaces[1].interface_index);
  EXPECT_EQ(s.sequence.errors(), 0u);
  EXPECT_EQ(s.duplicates_across_interfaces, 5u);
  const auto finding_raised = [&] {
    const auto snap = rx.analysis()->snapshot();
    return std::any_of(snap->findings.begin(), snap->findings.end(), [](const auto& f) {
      return f.kind == analysis::FindingKind::SeveralInterfaces && f.active;
    });
  };
  EXPECT_TRUE(wait_until([&] {
    send_both(6);  // the check runs with the traffic
    return finding_raised();
  }));

  ASSERT_TRUE(shell("ip link del tsr2"));
  EXPECT_EQ(groups_on("tsr2"), 0);
  ASSERT_TRUE(shell(make_adapter(1)));
  ASSERT_TRUE(wait_until([&] { return groups_on("tsr2") >= 512; })) << groups_on("tsr2");
  EXPECT_GE(groups_on("tsr0"), 512);
  rx.stop();
}

// A list of universes: only its groups are joined, and a universe off the list is filed when it
// arrives anyway, without its group being joined. Listening only joins nothing at all, and still
// hears what is sent to it.
TEST_F(ReceiverService, AJoinPlanJoinsOnlyWhatItSays) {
  rx_.set_join_plan({JoinPlan::Mode::List, {3, 600}});
  rx_.start();
  EXPECT_EQ(rx_.joined_groups(), (std::set<std::string>{"239.255.0.3", "239.255.2.88"}));
  LoopbackSender sender("127.0.0.2");
  send(sender, 1, data_packet(1, 1, "Dropped", {1}));
  send(sender, 3, data_packet(700, 1, "Off list", {1}));
  send(sender, 600, data_packet(600, 1, "High", {8}));
  ASSERT_TRUE(wait_until([&] { return source(600, "127.0.0.2").has_value(); }));
  ASSERT_TRUE(wait_until([&] { return source(700, "127.0.0.2").has_value(); }));
  EXPECT_FALSE(source(1, "127.0.0.2").has_value());
  EXPECT_EQ(rx_.joined_groups().size(), 2u);

  rx_.set_join_plan({JoinPlan::Mode::ListenOnly, {}});
  rx_.restart("127.0.0.1");
  EXPECT_TRUE(rx_.joined_groups().empty());
  sender.send(data_packet(5, 1, "Unicast", {9}), "127.0.0.1", test_port());
  ASSERT_TRUE(wait_until([&] { return source(5, "127.0.0.2").has_value(); }));
  send(sender, 6, data_packet(6, 1, "Multicast", {9}));
  sender.send(data_packet(5, 2, "Unicast", {10}), "127.0.0.1", test_port());
  ASSERT_TRUE(wait_until([&] { return source(5, "127.0.0.2")->dmx_values[0] == 10; }));
  EXPECT_FALSE(source(6, "127.0.0.2").has_value());
  EXPECT_TRUE(rx_.joined_groups().empty());
}

// A plan changed while reception runs applies to the same sockets: what it no longer wants is
// left, what it wants is joined, and nothing restarts.
TEST_F(ReceiverService, ANewPlanAppliesToTheRunningSockets) {
  rx_.set_join_plan({JoinPlan::Mode::List, {3, 4}});
  rx_.start();
  rx_.set_join_plan({JoinPlan::Mode::List, {4, 700}});
  EXPECT_EQ(rx_.joined_groups(), (std::set<std::string>{"239.255.0.4", "239.255.2.188"}));
  rx_.set_join_plan({JoinPlan::Mode::ListenOnly, {}});
  EXPECT_TRUE(rx_.joined_groups().empty());
  rx_.set_join_plan({});
  EXPECT_EQ(rx_.joined_groups().size(), static_cast<std::size_t>(PRELOAD_UNIVERSES));
  EXPECT_TRUE(rx_.running());
}

// Following discovery: the discovery group at start, then what discovery announces; a universe
// dropped from the announcement is left at the next check, and all of them once the source has
// sent no discovery for the discovery timeout. The clock is a fake one: the checks run on their
// own thread and read it.
TEST(ReceiverDiscovery, JoinsWhatIsAnnouncedAndLeavesWhatIsNoLonger) {
  std::atomic<double> now{1000.0};
  SACNReceiver rx("0.0.0.0", "127.0.0.1", 3.0, nullptr, [&] { return now.load(); });
  rx.set_socket_factory(on_test_port);
  rx.set_check_interval(0.05);
  rx.set_join_plan({JoinPlan::Mode::Discovery, {}});
  rx.start();
  const std::string discovery_group = universe_group(e131::DISCOVERY_UNIVERSE);
  EXPECT_EQ(rx.joined_groups(), std::set<std::string>{discovery_group});

  const auto announce = [&](std::vector<std::uint16_t> universes) {
    e131::DiscoveryPacket packet;
    packet.cid[0] = 1;
    packet.source_name = "Desk";
    packet.universes = std::move(universes);
    rx.analysis()->on_parsed(packet, DatagramInfo{now.load(), IpAddress::v4(0x7f000002u)});
  };
  announce({5, 7});
  ASSERT_TRUE(wait_until([&] {
    return rx.joined_groups() ==
           std::set<std::string>{discovery_group, "239.255.0.5", "239.255.0.7"};
  }));

  now = now + analysis::DISCOVERY_INTERVAL;
  announce({7});
  ASSERT_TRUE(wait_until([&] {
    return rx.joined_groups() == std::set<std::string>{discovery_group, "239.255.0.7"};
  }));

  // Silent, but not for long enough: still joined.
  now = now + analysis::DISCOVERY_TIMEOUT - 1.0;
  EXPECT_FALSE(
      wait_until([&] { return rx.joined_groups().size() == 1; }, std::chrono::milliseconds(300)));
  now = now + 1.0;
  ASSERT_TRUE(
      wait_until([&] { return rx.joined_groups() == std::set<std::string>{discovery_group}; }));
  rx.stop();
}

// Listening only, the sockets join nothing and miss a multicast universe; a passive capture (when
// the process may capture) brings it in, once, behind the sockets' own datagrams.
TEST_F(ReceiverService, ListenOnlyWithACaptureSeesUnjoinedMulticast) {
  rx_.set_join_plan({JoinPlan::Mode::ListenOnly, {}});
  rx_.start();
  std::unique_ptr<PassiveCapture> passive;
  try {
    passive = std::make_unique<PassiveCapture>(rx_, "lo", test_port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no capture permission here: " << e.what();
  }
  LoopbackSender sender("127.0.0.2");
  ASSERT_TRUE(wait_until([&] {
    send(sender, 6, data_packet(6, 1, "Unjoined", {9}));
    return source(6, "127.0.0.2").has_value();
  }));
  EXPECT_TRUE(rx_.joined_groups().empty());
  EXPECT_GT(passive->delivered(), 0u);
  passive.reset();
  rx_.stop();
}

// What another way of listening brought in (a passive capture) joins the sockets' own datagrams:
// through the tap, into the table with its own sender.
TEST_F(ReceiverService, AnInjectedDatagramGoesTheSocketsWay) {
  struct Counting : DatagramTap {
    std::atomic<int> taken{0};
    void take(std::span<const std::uint8_t>, const DatagramInfo&, std::uint16_t) override {
      ++taken;
    }
  };
  auto tap = std::make_shared<Counting>();
  rx_.set_tap(tap);
  const std::vector<std::uint8_t> bytes = data_packet(9, 1, "Elsewhere", {5});
  DatagramInfo info;
  info.receive_time = wall_clock_now();
  info.source_ip = IpAddress::v4(0x0a000009);  // 10.0.0.9
  info.source_port = SACN_PORT;
  info.destination_ip = IpAddress::v4(0xefff0009);
  EXPECT_FALSE(rx_.inject(bytes, info));  // not running
  rx_.start();
  ASSERT_TRUE(rx_.inject(bytes, info));
  ASSERT_TRUE(wait_until([&] { return source(9, "10.0.0.9").has_value(); }));
  EXPECT_EQ(tap->taken.load(), 1);
}

// Timed by its datagrams, live reception files each packet at its receive time and runs its
// checks at the times a replay of its recording runs them: both tell the same story, whatever
// the live clock says.
TEST(ReceiverTiming, LiveTimedByDatagramsAndItsReplayTellTheSameStory) {
  struct Story {
    std::vector<std::tuple<SourceTableEvent::Kind, double, int>> events;
    std::vector<double> checks;
  };
  const auto tell = [](bool replay) {
    Story story;
    SACNReceiver rx("0.0.0.0", "", 3.0, nullptr, [] { return 5000.0; });
    rx.set_timing(SACNReceiver::Timing::Datagrams);
    rx.set_event_listener([&story](const SourceTableEvent& e) {
      story.events.emplace_back(e.kind, e.time, e.universe);
    });
    rx.set_check_hook([&story](double now) { story.checks.push_back(now); });
    const std::shared_ptr<DatagramListener> feed = replay ? rx.replay_feed() : rx.live_feed();
    DatagramInfo info;
    info.source_ip = IpAddress::v4(0x0a000002);
    info.source_port = SACN_PORT;
    for (int n = 0; n <= 10; ++n) {
      info.receive_time = 100.0 + n * 0.1;
      feed->on_datagram(data_packet(4, static_cast<std::uint8_t>(n), "Desk", {1}), info);
    }
    feed->on_periodic(106.5);
    EXPECT_EQ(rx.e131_counters().data_packets, 11u);
    return story;
  };
  const Story live = tell(false);
  const Story replayed = tell(true);
  ASSERT_EQ(live.events.size(), 2u);
  EXPECT_EQ(live.events[0], std::make_tuple(SourceTableEvent::Kind::NewSource, 100.0, 4));
  EXPECT_EQ(std::get<0>(live.events[1]), SourceTableEvent::Kind::Timeout);
  EXPECT_EQ(live.checks, (std::vector<double>{101.0, 102.0, 103.0, 104.0, 105.0, 106.0}));
  EXPECT_EQ(live.events, replayed.events);
  EXPECT_EQ(live.checks, replayed.checks);
}

}  // namespace
}  // namespace tessara
