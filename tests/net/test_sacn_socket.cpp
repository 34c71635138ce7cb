#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "e131/e131_packet.h"
#include "loopback_sender.h"
#include "monitor/e131_receiver.h"
#include "net/sacn_socket.h"
#include "system_groups.h"

namespace tessara {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using testing::LoopbackSender;
using testing::make_ipv6_link;
using testing::sacn_groups_on;
using testing::SystemGroups;
using testing::test_port;
using testing::wait_until;

constexpr const char* LOOPBACK = "127.0.0.1";

// Builds a packet of 16 slots that share one level, so packets for the same universe can differ in
// content.
Bytes data_packet(int universe, std::uint8_t level = 0) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.source_name = "test";
  return e131::build_data_packet(fields, Bytes(16, level));
}

// Reads the universe from bytes 113 and 114 of an E1.31 data packet, high byte first: 600 arrives
// as 2 and 88. A datagram too short to hold both bytes gives -1, which is no universe.
int universe_of(std::span<const std::uint8_t> d) {
  return d.size() > 114 ? (d[113] << 8) | d[114] : -1;
}

// Every thread name of this process, as the system shows them.
std::multiset<std::string> thread_names() {
  // A multiset, so that two threads with the same name are seen as two.
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open; the name then stays empty and is still
    // inserted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// Records what the set delivers, with the sender the set names during each call.
class RecordingListener : public DatagramListener {
 public:
  struct Datagram {
    int universe;
    double time;
    std::optional<SourceAddress> sender;
    DatagramInfo info;
    int first_level;  // of the first slot; -1 without slots
  };

  // Weak, so that the listener does not keep the set alive. It must be assigned before the set
  // starts, because the processing thread reads it without the lock. Left unset, sender() gives no
  // address.
  std::weak_ptr<const MulticastReceiverSocket> set;

  void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) override {
    const double time = info.receive_time;
    auto source = sender();
    std::lock_guard guard(mutex_);
    datagrams_.push_back(
        {universe_of(data), time, std::move(source), info, data.size() > 126 ? data[126] : -1});
  }
  void on_periodic(double now) override {
    auto source = sender();
    std::lock_guard guard(mutex_);
    ticks_.push_back(now);
    tick_had_sender_ = tick_had_sender_ || source.has_value();
  }

  // Returns a copy, so a test can walk through it while the processing thread goes on adding.
  std::vector<Datagram> datagrams() const {
    std::lock_guard guard(mutex_);
    return datagrams_;
  }
  std::size_t count(int universe) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(datagrams_.begin(), datagrams_.end(),
                      [&](const Datagram& d) { return d.universe == universe; }));
  }
  std::vector<double> ticks() const {
    std::lock_guard guard(mutex_);
    return ticks_;
  }
  bool tick_had_sender() const {
    std::lock_guard guard(mutex_);
    return tick_had_sender_;
  }

 private:
  // Locking the weak pointer keeps the set alive for the length of the query. A set that is
  // already gone counts as having no sender.
  std::optional<SourceAddress> sender() const {
    const auto owner = set.lock();
    return owner ? owner->last_source_addr() : std::nullopt;
  }

  mutable std::mutex mutex_;
  std::vector<Datagram> datagrams_;
  std::vector<double> ticks_;
  bool tick_had_sender_ = false;
};

// Member order matters: `port` comes first because the constructor builds `set` from it, and
// `listener` exists by the time the constructor body runs.
struct RunningSet {
  std::uint16_t port = test_port();
  std::shared_ptr<MulticastReceiverSocket> set;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();

  // The set calls the clock from its own threads, so a clock given by a test has to be safe to
  // call from there.
  explicit RunningSet(Clock clock = wall_clock_now)
      : set(std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, LOOPBACK,
                                                      std::move(clock))) {
    // Both links are made before start(), since a datagram may arrive as soon as the threads run.
    listener->set = set;
    set->set_listener(listener);
    set->start();
  }
};

TEST(DetectLanIface, ChoosesALanAddressFromTheResolvedList) {
  using List = std::vector<std::string>;
  const struct {
    std::optional<List> resolved;
    std::string expected;
  } rows[] = {
      {List{"172.20.0.5", "192.168.1.10", "10.0.0.2"}, "10.0.0.2"},
      {List{"20.1.2.3", "2.0.0.9"}, "2.0.0.9"},
      {List{"20.1.2.3", "100.64.0.1"}, "20.1.2.3"},
      {List{"127.0.0.1", "169.254.7.7"}, "0.0.0.0"},
      {std::nullopt, "0.0.0.0"},
      {List{"0.0.0.0", "8.8.4.4", "8.8.4.4"}, "8.8.4.4"},
      {List{}, "0.0.0.0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(detect_lan_iface([&row] { return row.resolved; }), row.expected);
  }
  // A resolver that throws is treated like one that found nothing, so the exception must not get
  // out.
  EXPECT_EQ(detect_lan_iface([]() -> std::optional<List> { throw std::runtime_error("no dns"); }),
            "0.0.0.0");
}

TEST(MulticastReceiverSocket, GroupAddressesAndDefaultInterface) {
  // E1.31-2018 9.3.1 and 9.3.2: the universe's high and low bytes end either address.
  struct Row {
    int universe;
    const char* ipv4;
    const char* ipv6;
  };
  // 4660 is 0x1234: its bytes are 18 and 52 in the decimal IPv4 group and 12 and 34 in the
  // hexadecimal IPv6 one. The rows for 256 and 512 have a low byte of zero, which shows up swapped
  // bytes.
  const Row rows[] = {
      {1, "239.255.0.1", "ff18::83:0:0:1"},
      {256, "239.255.1.0", "ff18::83:0:1:0"},
      {512, "239.255.2.0", "ff18::83:0:2:0"},
      {4660, "239.255.18.52", "ff18::83:0:12:34"},
      {63999, "239.255.249.255", "ff18::83:0:f9:ff"},
      {64214, "239.255.250.214", "ff18::83:0:fa:d6"},  // universe discovery
  };
  for (const Row& row : rows) {
    EXPECT_EQ(universe_group(row.universe), row.ipv4);
    EXPECT_EQ(universe_group_ipv6(row.universe), row.ipv6);
    // The text is the standard form of the bytes.
    in6_addr parsed{};
    ASSERT_EQ(::inet_pton(AF_INET6, row.ipv6, &parsed), 1) << row.ipv6;
    const auto bytes = universe_group_ipv6_bytes(row.universe);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), parsed.s6_addr)) << row.ipv6;
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
    EXPECT_STREQ(text.data(), row.ipv6);
  }
  const MulticastReceiverSocket set;  // opens nothing
  EXPECT_EQ(set.multicast_iface(), "0.0.0.0");
  EXPECT_EQ(set.bind_port(), 5568);
  EXPECT_FALSE(set.running());
  EXPECT_EQ(set.socket_count(), 0u);
}

TEST(MulticastReceiverSocket, StartOpens26SocketsWithNamedThreadsAndStopEndsThem) {
  std::ostringstream sacn_lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(sacn_lines);
  sink->set_pattern("%l %v");
  // The logger is shared by the whole test program and `sacn_lines` is local, so the sink is taken
  // off again as soon as start() has returned.
  logger::sacn().sinks().push_back(sink);
  ::testing::internal::CaptureStdout();
  // Constructing RunningSet also starts it, so the captured console and log text cover all of
  // start().
  auto run = std::make_unique<RunningSet>();
  const std::string console = ::testing::internal::GetCapturedStdout();
  logger::sacn().sinks().pop_back();

  // Twenty universes go to a socket, so 512 need 25 full sockets and one with the remaining 12.
  // That gives the ranges in the log: socket#12 begins at 12 * 20 + 1 = 241 and ends at 260, which
  // is 239.255.1.4.
  EXPECT_EQ(run->set->socket_count(), 26u);
  EXPECT_EQ(run->set->joined_groups().size(), 512u);
  const auto names = thread_names();
  EXPECT_EQ(names.count("sacn-processor"), 1u);
  // Thread names count from 1 while the log numbers sockets from 0, so socket#25 belongs to
  // sacn-recv-26.
  for (int k = 1; k <= 26; ++k) {
    EXPECT_EQ(names.count("sacn-recv-" + std::to_string(k)), 1u) << k;
  }
  EXPECT_EQ(names.count("sacn-recv-27"), 0u);

  EXPECT_EQ(
      console,
      "[sACN] マルチキャストインターフェイス: 127.0.0.1\n"
      "[sACN] 26 受信ソケット起動, Universe 1-512 マルチキャスト参加済み (iface=127.0.0.1)\n");
  const std::string lines = sacn_lines.str();
  for (const char* expected : {
           "info MulticastReceiverSocket: multicast_iface=127.0.0.1 IP_MULTICAST_LOOP=1\n",
           "debug socket#0: joined 239.255.0.1..239.255.0.20 on iface 127.0.0.1\n",
           "debug socket#12: joined 239.255.0.241..239.255.1.4 on iface 127.0.0.1\n",
           "debug socket#25: joined 239.255.1.245..239.255.2.0 on iface 127.0.0.1\n",
           "info MulticastReceiverSocket: 26 sockets, universes 1-512 pre-joined on iface "
           "127.0.0.1\n",
       }) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected;
  }

  // Every socket got a receive buffer above the system's usual default.
  for (const int granted : run->set->receive_buffer_sizes()) {
    EXPECT_GT(granted, 212992);
  }

  const auto before = std::chrono::steady_clock::now();
  run->set->stop();
  // A second stop() on a stopped set has to be harmless.
  run->set->stop();
  // No receive thread served out its 1.0 s wait: closing the sockets woke them all.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  EXPECT_FALSE(run->set->running());
  EXPECT_EQ(run->set->socket_count(), 0u);
  // Polled, because a thread may still be listed by the system for a moment after stop() has
  // returned.
  EXPECT_TRUE(wait_until([] {
    const auto left = thread_names();
    return std::none_of(left.begin(), left.end(),
                        [](const std::string& n) { return n.starts_with("sacn-"); });
  }));
}

TEST(MulticastReceiverSocket, DatagramSentOnceIsDeliveredOnceWithItsSender) {
  RunningSet run;
  LoopbackSender sender("127.0.0.2");
  // 20 and 21 lie on either side of the border between two sockets, 256 is the first universe with
  // a high byte, and 1 and 512 are the ends of the preload.
  const std::vector<int> universes = {1, 20, 21, 256, 500, 512};
  const double before = wall_clock_now();
  for (const int universe : universes) {
    sender.send(data_packet(universe), universe_group(universe), run.port);
  }
  ASSERT_TRUE(wait_until([&] { return run.listener->datagrams().size() >= universes.size(); }));
  // Copies, if any, would be queued by other receive threads right away.
  std::this_thread::sleep_for(200ms);
  const double after = wall_clock_now();

  // Many sockets share one port, so a datagram could be read by several of them. Exactly one
  // delivery shows that a socket passes on its own groups and no others.
  for (const int universe : universes) {
    EXPECT_EQ(run.listener->count(universe), 1u) << "universe " << universe;
  }
  for (const auto& d : run.listener->datagrams()) {
    ASSERT_TRUE(d.sender.has_value());
    EXPECT_EQ(*d.sender, sender.address());
    EXPECT_EQ(d.sender->address, "127.0.0.2");
    EXPECT_GE(d.time, before);
    EXPECT_LE(d.time, after);
    EXPECT_EQ(d.info.source_ip, IpAddress::v4(0x7F000002u));
    EXPECT_EQ(d.info.source_port, sender.address().port);
    // The group is rebuilt from the universe in the packet: 500 is 1 * 256 + 244 and gives
    // 239.255.1.244. It must equal the address the datagram was really sent to.
    EXPECT_EQ(d.info.destination_ip,
              IpAddress::v4((239u << 24) | (255u << 16) | static_cast<unsigned>(d.universe)))
        << "universe " << d.universe;
    EXPECT_NE(d.info.interface_index, 0);
  }
  // The sender is known just for the length of a listener call; asked from outside, the set names
  // none.
  EXPECT_FALSE(run.set->last_source_addr().has_value());

  // Unicast to our own address names that address as the destination.
  sender.send(data_packet(7), "127.0.0.1", run.port);
  ASSERT_TRUE(wait_until([&] { return run.listener->count(7) == 1; }));
  for (const auto& d : run.listener->datagrams()) {
    if (d.universe == 7) {
      EXPECT_EQ(d.info.destination_ip, IpAddress::v4(0x7F000001u));
    }
  }
}

// A datagram that waits in its socket while the receive thread is busy keeps the time it arrived:
// the clock stalls the thread that reads universe 100 once, and the datagram sent meanwhile is
// dated back by its wait.
TEST(MulticastReceiverSocket, DatagramThatWaitedInTheSocketIsDatedBackToItsArrival) {
  // Armed by the test and used up by the first matching clock call, since exchange(false) lets a
  // single call sleep.
  std::atomic<bool> stall{false};
  RunningSet run([&stall] {
    // A Linux thread name has at most 15 characters and a terminator, so 16 bytes are enough.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Universe 100 is the last of the fifth group of twenty, 81 to 100, and is therefore read by
    // sacn-recv-5. The other threads must not be held up.
    if (std::string(name) == "sacn-recv-5" && stall.exchange(false)) {
      std::this_thread::sleep_for(300ms);
    }
    // The clock stands still, so whatever a recorded time lacks to 1000.0 is the wait that was
    // subtracted.
    return 1000.0;
  });
  LoopbackSender sender("127.0.0.2");
  // Set just before the send, so that an earlier clock call of the same thread does not use up the
  // stall.
  stall = true;
  sender.send(data_packet(100, 1), universe_group(100), run.port);
  std::this_thread::sleep_for(50ms);  // the thread is now inside the stalled clock
  sender.send(data_packet(100, 2), universe_group(100), run.port);
  ASSERT_TRUE(wait_until([&] { return run.listener->count(100) == 2; }));
  const auto got = run.listener->datagrams();
  // Read straight away, but dated after the stall: the system measured its wait.
  EXPECT_NEAR(got[0].time, 1000.0 - 0.3, 0.1);
  // Arrived 50 ms into the stall and read after it.
  EXPECT_NEAR(got[1].time, 1000.0 - 0.25, 0.1);
  // The two tolerances above overlap, 999.6 to 999.8 and 999.65 to 999.85, so the order of arrival
  // is checked by itself.
  EXPECT_LT(got[0].time, got[1].time);
}

// A steady stream keeps its socket busy, and the processing thread then reads that socket on
// its own rounds: every datagram still arrives once, in the order sent, dated by its arrival, and
// once the stream stops the first socket's ticks come again.
TEST(MulticastReceiverSocket, BusyStreamArrivesWholeInOrderAndTicksComeAgainAfterIt) {
  RunningSet run;
  LoopbackSender sender;
  constexpr int SENT = 250;
  // Universe 1 is on the first socket, the one that sends the ticks; two datagrams every 2 ms.
  for (int i = 0; i < SENT; ++i) {
    sender.send(data_packet(1, static_cast<std::uint8_t>(i)), universe_group(1), run.port);
    if (i % 2 == 1) {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(wait_until([&] { return run.listener->count(1) == SENT; }));
  const auto got = run.listener->datagrams();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(SENT));
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].first_level, static_cast<int>(i));
    if (i > 0) {
      EXPECT_GE(got[i].time, got[i - 1].time - 0.001) << i;
    }
  }
  const double last = got.back().time;
  EXPECT_TRUE(wait_until([&] {
    const auto ticks = run.listener->ticks();
    return !ticks.empty() && ticks.back() > last;
  }));
}

TEST(MulticastReceiverSocket, TicksCarryTheClockTimeAndNoSender) {
  // Nothing is sent in this test, so the ticks have to come from the set's own waiting and not
  // from traffic.
  RunningSet run([] { return 1234.5; });
  ASSERT_TRUE(wait_until([&] { return run.listener->ticks().size() >= 3; }));
  for (const double t : run.listener->ticks()) {
    EXPECT_EQ(t, 1234.5);
  }
  EXPECT_FALSE(run.listener->tick_had_sender());
}

// Keeps 20, the usual kernel default, when the file cannot be opened.
int igmp_max_memberships() {
  std::ifstream in("/proc/sys/net/ipv4/igmp_max_memberships");
  int limit = 20;
  in >> limit;
  return limit;
}

TEST(MulticastReceiverSocket, JoinAndLeaveAboveThePreload) {
  RunningSet run;
  LoopbackSender sender("127.0.0.3");
  const int limit = igmp_max_memberships();
  // The loop below joins groups until a socket is full, which a high limit would put far out of
  // reach.
  if (limit > 200) {
    GTEST_SKIP() << "this system allows " << limit << " memberships per socket";
  }
  // The last preload socket holds universes 501-512; it takes groups until the system refuses,
  // then a 27th socket with its own receive thread takes the next one.
  const int fits = limit - 12;
  // With the usual limit of 20 this is 512 + 8 + 1 = 521: universes 513 to 520 fill the last
  // preload socket, and 521 is the one that needs a new socket.
  const int last = PRELOAD_UNIVERSES + fits + 1;
  for (int universe = PRELOAD_UNIVERSES + 1; universe <= last; ++universe) {
    ASSERT_TRUE(run.set->join_multicast(universe_group(universe))) << universe;
  }
  EXPECT_EQ(run.set->socket_count(), 27u);
  EXPECT_EQ(thread_names().count("sacn-recv-27"), 1u);
  EXPECT_TRUE(run.set->join_multicast(universe_group(last)));  // already joined: nothing new
  EXPECT_EQ(run.set->socket_count(), 27u);
  // A text that is not an address is turned down without opening a socket for it.
  EXPECT_FALSE(run.set->join_multicast("not-an-address"));
  EXPECT_EQ(run.set->socket_count(), 27u);

  // One universe sits on the topped-up preload socket and one on the new socket, so both ways of
  // joining are shown to deliver.
  for (const int universe : {PRELOAD_UNIVERSES + 1, last}) {
    sender.send(data_packet(universe), universe_group(universe), run.port);
  }
  ASSERT_TRUE(wait_until([&] { return run.listener->count(last) == 1; }));
  ASSERT_TRUE(wait_until([&] { return run.listener->count(PRELOAD_UNIVERSES + 1) == 1; }));

  EXPECT_TRUE(run.set->leave_multicast(universe_group(last)));
  EXPECT_TRUE(run.set->leave_multicast("239.255.100.100"));  // never joined: nothing happens
  EXPECT_FALSE(run.set->joined_groups().contains(universe_group(last)));
  // The packet for the group just left goes out first. Once universe 1 has come through, the pause
  // gives the other thread time as well, and the count of the left group must still be 1.
  sender.send(data_packet(last), universe_group(last), run.port);
  sender.send(data_packet(1), universe_group(1), run.port);
  ASSERT_TRUE(wait_until([&] { return run.listener->count(1) == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run.listener->count(last), 1u);
}

TEST(MulticastReceiverSocket, StopEndsTheMembershipsAndASecondRunJoinsAfresh) {
  RunningSet run;
  // Starting a running set is a misuse and is refused with an exception, without disturbing the
  // run in progress.
  EXPECT_THROW(run.set->start(), std::logic_error);
  ASSERT_TRUE(run.set->join_multicast(universe_group(600)));
  run.set->stop();
  // A stopped set takes no joins, so no membership or socket can come into being between two runs.
  EXPECT_FALSE(run.set->join_multicast(universe_group(600)));
  EXPECT_EQ(run.set->socket_count(), 0u);
  EXPECT_TRUE(run.set->joined_groups().empty());

  run.set->start();
  EXPECT_EQ(run.set->socket_count(), 26u);
  // Universe 600 was joined in the first run, but a new run begins with the preload alone, so it
  // has to be joined again before its packets arrive.
  ASSERT_TRUE(run.set->join_multicast(universe_group(600)));
  LoopbackSender sender;
  sender.send(data_packet(600), universe_group(600), run.port);
  EXPECT_TRUE(wait_until([&] { return run.listener->count(600) == 1; }));
}

TEST(MulticastReceiverSocket, BindFailurePassesOutOfStart) {
  const std::uint16_t port = test_port();
  net::UdpSocket blocker = net::UdpSocket::open();  // no SO_REUSEADDR: nobody may share the port
  in_addr any{};
  blocker.bind(any, port);
  auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, LOOPBACK);
  // Written as try and catch, because the error code and the text are both checked: the message
  // has to name the step that failed.
  try {
    set->start();
    FAIL() << "start succeeded on a taken port";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
    EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
  }
  // A start() that threw still leaves the set marked as running, so the caller has to call stop()
  // before the set is at rest.
  EXPECT_TRUE(set->running());
  set->stop();
  EXPECT_FALSE(set->running());
}

// A listener that holds the processing thread until it is let go.
class GateListener : public DatagramListener {
 public:
  // Counts the call before waiting and again after it, so a test can tell that the thread is held
  // inside. The wait gives up the mutex, which lets the test call entered(), handled() and open()
  // meanwhile.
  void on_datagram(std::span<const std::uint8_t>, const DatagramInfo&) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    ++handled_;
  }
  void on_periodic(double) override {}
  // The gate stays open from then on, so later datagrams pass straight through.
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard guard(mutex_);
    return entered_;
  }
  int handled() {
    std::lock_guard guard(mutex_);
    return handled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int handled_ = 0;
};

TEST(MulticastReceiverSocket, StopDoesNotWaitForASlowListenerWhichOutlivesTheSet) {
  const std::uint16_t port = test_port();
  auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, LOOPBACK);
  auto gate = std::make_shared<GateListener>();
  set->set_listener(gate);
  // Keeps stop() from waiting long for the processing thread, which cannot end while the gate is
  // shut. The call has to come before stop(), where the waits are used.
  set->set_stop_waits({0.05, 0.05});
  set->start();
  LoopbackSender sender;
  for (int i = 0; i < 3; ++i) {
    sender.send(data_packet(1), universe_group(1), port);
  }
  // One thread delivers, so a single datagram is inside the listener and the other two wait in the
  // queue.
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }));
  // All three are queued before the stop marker.
  std::this_thread::sleep_for(50ms);

  const auto before = std::chrono::steady_clock::now();
  set->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  set.reset();  // the set is gone while its processing thread still delivers

  gate->open();
  // What was queued before stop() is still handled, so the thread has to own the queue and the
  // listener and must not reach back into the destroyed set. It ends by itself once it comes to
  // the stop marker.
  EXPECT_TRUE(wait_until([&] { return gate->handled() == 3; }));
  EXPECT_TRUE(wait_until([] { return thread_names().count("sacn-processor") == 0; }));
}

TEST(MulticastReceiverSocketDeathTest, ProcessExitsWhileALateThreadRuns) {
  // Runs the statement in a freshly started copy of the test program instead of a plain fork,
  // which would copy just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process leaves through std::exit while the processing thread is still stuck in the
  // listener. Status 7 shows that the cleanup at exit got through; a crash or a hang on the way
  // would not produce it.
  EXPECT_EXIT(
      {
        const std::uint16_t port = test_port();
        auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, LOOPBACK);
        auto gate = std::make_shared<GateListener>();  // never opened
        set->set_listener(gate);
        set->set_stop_waits({0.05, 0.05});
        set->start();
        LoopbackSender sender;
        sender.send(data_packet(1), universe_group(1), port);
        while (gate->entered() == 0) {
          std::this_thread::sleep_for(1ms);
        }
        set->stop();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// A flood of universes above the preload: the added sockets share one receive thread, so the
// thread count stays bounded, and a valid source sent after the flood still gets through.
TEST(MulticastReceiverSocket, UniverseFloodKeepsTheThreadsBoundedAndValidTrafficFlowing) {
  RunningSet run;
  LoopbackSender flood("127.0.0.5");
  LoopbackSender valid("127.0.0.6");
  // The flood covers 3000 universes, 513 to 3512, far beyond what the free places on the last
  // preload socket can take.
  constexpr int FIRST = PRELOAD_UNIVERSES + 1;
  constexpr int LAST = PRELOAD_UNIVERSES + 3000;
  for (int universe = FIRST; universe <= LAST; ++universe) {
    ASSERT_TRUE(run.set->join_multicast(universe_group(universe))) << universe;
  }
  EXPECT_GT(run.set->socket_count(), 27u);
  const auto names = thread_names();
  // One processing thread, 26 preload receivers, one shared receiver and the main thread make 29.
  // The bound leaves some room but would be broken by one thread per added socket.
  EXPECT_LE(names.size(), 40u);
  EXPECT_EQ(names.count("sacn-recv-27"), 1u);
  EXPECT_EQ(names.count("sacn-recv-28"), 0u);

  for (int universe = FIRST; universe <= LAST; ++universe) {
    flood.send(data_packet(universe), universe_group(universe), run.port);
  }
  valid.send(data_packet(1), universe_group(1), run.port);
  valid.send(data_packet(LAST, 9), universe_group(LAST), run.port);
  EXPECT_TRUE(wait_until([&] { return run.listener->count(1) == 1; }));
  // Both senders use this universe, so one or two packets may arrive, whereas universe 1 is used
  // by the valid sender alone and must count exactly 1.
  EXPECT_TRUE(wait_until([&] { return run.listener->count(LAST) >= 1; }));
  EXPECT_TRUE(wait_until([&] { return run.listener->count(FIRST) == 1; }));
  for (const auto& d : run.listener->datagrams()) {
    if (d.universe == 1) {
      EXPECT_EQ(d.info.source_ip, IpAddress::v4(0x7f000006u));
      EXPECT_EQ(d.info.destination_ip, IpAddress::v4(0xefff0001u));
      EXPECT_NE(d.info.interface_index, 0);
    }
  }
  // Sockets that are full are an expected part of joining so many groups and must not be counted
  // as refusals.
  EXPECT_EQ(run.set->refused_joins(), 0u);
}

// Joins the system refuses open one more socket, not one per group, and are counted.
TEST(MulticastReceiverSocket, RefusedJoinsAreCountedWithoutOpeningSocketAfterSocket) {
  const std::uint16_t port = test_port();
  // Not an address of this host: the system refuses every membership on it.
  auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, "10.254.254.254");
  set->start();
  EXPECT_FALSE(set->join_multicast(universe_group(600)));
  EXPECT_FALSE(set->join_multicast(universe_group(601)));
  EXPECT_FALSE(set->join_multicast(universe_group(602)));
  // The 26 preload sockets exist although their joins were refused too. The first of the three
  // later joins opens one more, and the next two must not open another.
  EXPECT_EQ(set->socket_count(), 27u);
  // Holds the three joins asked for after start(); the refused preload is not part of this number.
  EXPECT_EQ(set->refused_joins(), 3u);
  set->stop();
}

// Sends `datagram` to the universe's IPv6 group out of tsr1, from fe80::99:2, hop limit 1.
void send_ipv6_from_tsr1(const Bytes& datagram, int universe, std::uint16_t port) {
  const int sender = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  const unsigned index = ::if_nametoindex("tsr1");
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::99:2", &from.sin6_addr);
  // A link-local address has meaning only together with an interface, so bind needs the index as
  // its scope.
  from.sin6_scope_id = index;
  ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0)
      << std::strerror(errno);
  // The outgoing interface is set as well, because the multicast destination itself does not say
  // which link to use.
  const int hops = 1;
  ::setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  ::setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  const auto group = universe_group_ipv6_bytes(universe);
  std::copy(group.begin(), group.end(), to.sin6_addr.s6_addr);
  EXPECT_EQ(::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(datagram.size()))
      << std::strerror(errno);
  ::close(sender);
}

// IPv6 reception end to end: a datagram sent to a universe's IPv6 group on the wire reaches the
// listener once, with its IPv6 sender and the interface it came in on, beside IPv4 as before.
TEST(MulticastReceiverSocketIpv6, GroupDatagramFromTheLinkReachesTheListenerOnceWithItsSender) {
  if (!make_ipv6_link()) {
    GTEST_SKIP() << "needs a network namespace of its own with veth interfaces (root)";
  }
  const std::uint16_t port = test_port();
  auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, "10.99.0.1");
  auto listener = std::make_shared<RecordingListener>();
  listener->set = set;
  set->set_listener(listener);
  // Has to be chosen before start(), which opens the sockets and joins the groups of the chosen
  // families.
  set->set_ip_families(IpFamilies::both);
  set->start();
  const unsigned tsr0 = ::if_nametoindex("tsr0");
  EXPECT_EQ(set->ipv6_interfaces(), std::vector<unsigned>{tsr0});
  // 512 universes in each family; the IPv6 ones 128 to a socket, all on one more thread.
  EXPECT_EQ(set->ipv6_membership_count(), 512u);
  EXPECT_EQ(set->membership_count(), 1024u);
  EXPECT_EQ(set->socket_count(), 26u + 4u);
  // Compared with the system's own list too, so the set's counting cannot hide a membership that
  // was not made.
  EXPECT_EQ(sacn_groups_on("tsr0").ipv6, 512);
  // The 26 IPv4 receivers keep their threads, and the four IPv6 sockets share number 27, so no
  // 28th thread may appear.
  const auto names = thread_names();
  EXPECT_EQ(names.count("sacn-recv-27"), 1u);
  EXPECT_EQ(names.count("sacn-recv-28"), 0u);

  // One universe on each IPv6 socket, and both ends of the range.
  const std::vector<int> universes = {1, 128, 129, 300, 512};
  for (const int universe : universes) {
    send_ipv6_from_tsr1(data_packet(universe), universe, port);
  }
  ASSERT_TRUE(wait_until([&] { return listener->datagrams().size() >= universes.size(); }));
  std::this_thread::sleep_for(200ms);  // copies, if any, would follow at once
  for (const int universe : universes) {
    EXPECT_EQ(listener->count(universe), 1u) << "universe " << universe;
  }
  for (const auto& d : listener->datagrams()) {
    ASSERT_TRUE(d.sender.has_value());
    EXPECT_EQ(d.sender->address, "fe80::99:2");
    EXPECT_NE(d.sender->port, 0);
    EXPECT_EQ(d.info.source_port, d.sender->port);
    EXPECT_EQ(d.info.source_ip.to_string(), "fe80::99:2");
    EXPECT_EQ(d.info.source_ip.scope_id(), tsr0);  // link-local: scoped to where it came in
    EXPECT_EQ(d.info.destination_ip, IpAddress::v6(universe_group_ipv6_bytes(d.universe)));
    EXPECT_EQ(d.info.interface_index, static_cast<int>(tsr0));
  }

  // A universe joined on demand is joined, and left, in both families.
  ASSERT_TRUE(set->join_multicast(universe_group(64214)));
  // The caller names the universe by its IPv4 group alone, and the set has to join the matching
  // IPv6 group along with it: 512 + 1 = 513.
  EXPECT_EQ(sacn_groups_on("tsr0").ipv6, 513);
  send_ipv6_from_tsr1(data_packet(64214), 64214, port);
  ASSERT_TRUE(wait_until([&] { return listener->count(64214) == 1; }));
  ASSERT_TRUE(set->leave_multicast(universe_group(64214)));
  EXPECT_EQ(set->ipv6_membership_count(), 512u);
  EXPECT_EQ(sacn_groups_on("tsr0").ipv6, 512);
  set->stop();
  EXPECT_EQ(sacn_groups_on("tsr0").ipv6, 0);
}

// --ip: each family joins its own groups and none of the other's; an interface without IPv6
// under "both" is said once and received on over IPv4.
TEST(MulticastReceiverSocketIpv6, FamiliesJoinOnlyTheirOwnGroups) {
  // The second link pair is set up after the first, and the command chain returns 0 only if each
  // of its steps worked. tsr2 gets an IPv4 address but has IPv6 switched off, which is what the
  // last case needs.
  if (!make_ipv6_link() ||
      std::system("{ ip link add tsr2 type veth peer name tsr3 && "
                  "sysctl -qw net.ipv6.conf.tsr2.disable_ipv6=1 && ip link set tsr2 up && "
                  "ip link set tsr3 up && ip addr add 10.99.1.1/24 dev tsr2; } >/dev/null 2>&1") !=
          0) {
    GTEST_SKIP() << "needs a network namespace of its own with veth interfaces (root)";
  }
  struct Case {
    IpFamilies families;
    const char* iface;
    const char* device;
    SystemGroups expected;
    bool said_no_ipv6;
  };
  // Three start universes give three groups for a family in use and none for the other. In the
  // last row both families are asked for, but tsr2 can offer IPv4 alone, so the set has to say so
  // and carry on.
  const Case cases[] = {
      {IpFamilies::v4, "10.99.0.1", "tsr0", {3, 0}, false},
      {IpFamilies::v6, "10.99.0.1", "tsr0", {0, 3}, false},
      {IpFamilies::both, "10.99.0.1", "tsr0", {3, 3}, false},
      {IpFamilies::both, "10.99.1.1", "tsr2", {3, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ip_families_text(c.families)) + " on " + c.device);
    std::ostringstream sacn_lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(sacn_lines);
    // The sink belongs to one case and is removed below, so a message from one case cannot satisfy
    // the check of the next.
    logger::sacn().sinks().push_back(sink);
    auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", test_port(), c.iface);
    auto listener = std::make_shared<RecordingListener>();
    set->set_listener(listener);
    set->set_ip_families(c.families);
    set->set_start_universes(std::vector<int>{1, 2, 64214});
    ::testing::internal::CaptureStdout();
    set->start();
    ::testing::internal::GetCapturedStdout();
    logger::sacn().sinks().pop_back();
    const SystemGroups joined = sacn_groups_on(c.device);
    EXPECT_EQ(joined.ipv4, c.expected.ipv4);
    EXPECT_EQ(joined.ipv6, c.expected.ipv6);
    EXPECT_EQ(set->ipv6_membership_count(), static_cast<std::size_t>(c.expected.ipv6));
    // Three in all rows, even with both families in use, because this list counts a universe once
    // and not once for each family.
    EXPECT_EQ(set->joined_groups().size(), 3u);
    EXPECT_EQ(
        sacn_lines.str().find("no IPv6 address on 10.99.1.1; receiving there over IPv4 only") !=
            std::string::npos,
        c.said_no_ipv6)
        << sacn_lines.str();
    // Ticks come also when no IPv4 socket sends them.
    EXPECT_TRUE(wait_until([&] { return !listener->ticks().empty(); }));
    set->stop();
  }
}

// A processing thread that falls more than a second behind drops the late datagrams and counts
// them instead of showing stale levels.
TEST(MulticastReceiverSocket, LateDatagramsAreDroppedAndCounted) {
  // Atomic, because the set's threads read the clock while the test moves it.
  std::atomic<double> now{100.0};
  const std::uint16_t port = test_port();
  auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, LOOPBACK,
                                                       [&now] { return now.load(); });
  auto gate = std::make_shared<GateListener>();
  set->set_listener(gate);
  set->start();
  LoopbackSender sender;
  sender.send(data_packet(1), universe_group(1), port);
  // The first datagram has already passed the age check and now holds the processing thread, so
  // the next five have to wait in the queue.
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }));
  for (int i = 0; i < 5; ++i) {
    sender.send(data_packet(1), universe_group(1), port);
  }
  // The five are stamped on their way into the queue, well within this.
  std::this_thread::sleep_for(300ms);
  // The five carry the time 100.0 and are looked at when the clock says 102.0, which makes them
  // two seconds late. The clock has to move before the gate opens, or they would still count as
  // fresh.
  now = 102.0;
  gate->open();
  EXPECT_TRUE(wait_until([&] { return set->queue_drops() == 5; }));
  // The held datagram was let through before the clock moved, so it is the one that counts as
  // handled.
  EXPECT_EQ(gate->handled(), 1);
  // Stamped with the new time, this one is fresh again and has to be delivered: falling behind
  // must not block the stream for good.
  sender.send(data_packet(1), universe_group(1), port);
  EXPECT_TRUE(wait_until([&] { return gate->handled() == 2; }));
  // Datagrams dropped for their age have a counter of their own and must not appear as losses in
  // the system's socket buffers.
  EXPECT_EQ(set->kernel_drops(), 0u);
  set->stop();
}

TEST(E131ReceiverOverSockets, PacketsReachCallbacksWithTheirSenderAndJoinsAbove512) {
  const std::uint16_t port = test_port();
  auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", port, LOOPBACK);
  auto receiver = std::make_shared<E131Receiver>(set);
  // Joins the two layers: the set hands datagrams to the receiver's handler, which parses them and
  // calls the callbacks registered per universe.
  set->set_listener(receiver->datagram_handler());

  // Guards `got`, which the callbacks fill on the processing thread while the test reads it.
  std::mutex mutex;
  std::vector<std::pair<E131Packet, std::optional<SourceAddress>>> got;
  receiver->set_availability_listener([&](int universe, UniverseChange change) {
    if (change == UniverseChange::Available) {
      // Universe 5 gets a single packet in this test, so a callback registered here must already
      // receive the packet that made the universe available.
      receiver->register_universe_callback(universe, [&](const E131Packet& p) {
        std::lock_guard guard(mutex);
        // Asked inside the callback, as the set names a sender for just that long.
        got.emplace_back(p, set->last_source_addr());
      });
    }
  });
  const auto received = [&](int universe) {
    std::lock_guard guard(mutex);
    return std::count_if(got.begin(), got.end(),
                         [&](const auto& g) { return g.first.universe == universe; });
  };
  EXPECT_THROW(receiver->join_universe(600), std::runtime_error);  // not running yet
  receiver->start();

  LoopbackSender sender("127.0.0.4");
  sender.send(data_packet(5, 77), universe_group(5), port);
  ASSERT_TRUE(wait_until([&] { return received(5) == 1; }));
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(got[0].first.dmx, Bytes(16, 77));
    EXPECT_EQ(got[0].second, sender.address());
  }

  receiver->join_universe(600);
  // Universes for data run from 1 to 63999, and the numbers next to either end are refused. A bad
  // number raises invalid_argument, whereas joining while not running raises runtime_error.
  EXPECT_THROW(receiver->join_universe(0), std::invalid_argument);
  EXPECT_THROW(receiver->join_universe(64000), std::invalid_argument);
  sender.send(data_packet(600, 1), universe_group(600), port);
  ASSERT_TRUE(wait_until([&] { return received(600) == 1; }));

  receiver->stop();
  EXPECT_THROW(receiver->join_universe(601), std::runtime_error);
  // The counters can still be read after stop(); the two packets are those for universes 5 and
  // 600.
  EXPECT_EQ(receiver->counters().data_packets, 2u);
}

}  // namespace
}  // namespace tessara
