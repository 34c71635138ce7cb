// Our own transmission as our own receiver service hears it: on a fake clock through the
// service's live feed, and on the loop-back interface through real sockets (a port of this test
// process, TTL 0).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "e131/e131_packet.h"
#include "loopback_sender.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/datagram_listener.h"
#include "net/sacn_socket.h"
#include "net/transmitter.h"

namespace tessara {
namespace {

using net::TransmitEngine;
using net::TransmitPattern;
using net::TransmitSource;
using net::Transmitter;
using testing::test_port;
using testing::wait_until;

// Bytes 6 and 8 carry the version 4 and variant marks of a UUID and the rest are n, so the same n
// gives the same identifier in every test and a different n gives another source.
Cid cid_of(std::uint8_t n) {
  Cid cid{};
  cid.fill(n);
  cid[6] = 0x40;
  cid[8] = 0x80;
  return cid;
}

// The identifier is fixed to cid_of(0x71), which is how the tests find our stream again at the
// receiver. A test that needs a second source of ours has to change cid itself.
TransmitSource our_source(std::vector<int> universes, int priority = 100) {
  TransmitSource s;
  s.name = "Tessara test";
  s.cid = cid_of(0x71);
  s.priority = priority;
  s.universes = std::move(universes);
  return s;
}

// Matches on identifier and universe together, because one source has a separate stream in each
// universe it sends. A stream not heard yet gives an empty result rather than a failure, so
// callers can poll this inside wait_until.
std::optional<analysis::StreamSnapshot> stream_of(SACNReceiver& rx, const Cid& cid, int universe) {
  for (analysis::StreamSnapshot& s : rx.analysis()->snapshot_now().streams) {
    if (s.cid == cid && s.universe == universe) {
      return s;
    }
  }
  return std::nullopt;
}

class TransmitReception : public ::testing::Test {
 protected:
  // The application object and its arguments are static because Qt keeps referring to argc and
  // argv for as long as the application lives, and a process may hold only one QCoreApplication.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_transmit";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
};

// The service timed by its datagrams, fed what the engine sends on a fake clock: 20 s of a
// moving pattern, then 15 s of steady levels, without a second of real time.
class FakeClockFeed {
 public:
  explicit FakeClockFeed(SACNReceiver& rx) : feed_(rx.live_feed()) {}

  // Steps time by a millisecond over [from, to). The end is left out so that the next run can
  // start there without feeding that instant twice. The receiver's own clock is not touched: the
  // test has to move its fake_now afterwards.
  void run(TransmitEngine& engine, double from, double to) {
    std::vector<net::OutgoingDatagram> out;
    DatagramInfo info;
    info.source_ip = IpAddress::v4(0x0a000005);
    info.source_port = 49152;
    for (double now = from; now < to; now += 0.001) {
      out.clear();
      engine.run(now, out);
      for (const net::OutgoingDatagram& d : out) {
        info.receive_time = now;
        info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(d.universe));
        feed_->on_datagram(d.bytes, info);
      }
      // Called on every step, also when the engine sent nothing, so the service learns of passing
      // time between datagrams.
      feed_->on_periodic(now);
    }
  }

  // Feeds one hand-built packet from another sender, past the engine. The sender address is an
  // IPv4 number in host order, such as 0x0a000009 for 10.0.0.9.
  void send(const std::vector<std::uint8_t>& bytes, int universe, double now,
            std::uint32_t sender) {
    DatagramInfo info;
    info.source_ip = IpAddress::v4(sender);
    info.receive_time = now;
    info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(universe));
    feed_->on_datagram(bytes, info);
  }

 private:
  std::shared_ptr<DatagramListener> feed_;
};

TEST_F(TransmitReception, OurReceiverSeesOurRateAndKeepAliveWithoutSequenceErrors) {
  double fake_now = 1000.0;
  // The clock lambda holds fake_now by reference, so assigning to the variable moves the
  // receiver's time. The variable must outlive the receiver, and it does so by being declared
  // first.
  SACNReceiver rx("0.0.0.0", "", 3.0, nullptr, [&fake_now] { return fake_now; });
  rx.set_timing(SACNReceiver::Timing::Datagrams);
  FakeClockFeed feed(rx);
  TransmitEngine engine(our_source({5, 6}));
  engine.set_pattern(TransmitPattern::Ramp, 255);
  feed.run(engine, 1000.0, 1020.0);
  // Brings the receiver's clock up to the last datagrams before the snapshot; left at 1000 it
  // would be 20 s behind them.
  fake_now = 1020.0;
  for (const int u : {5, 6}) {
    const auto s = stream_of(rx, cid_of(0x71), u);
    ASSERT_TRUE(s) << "universe " << u;
    EXPECT_EQ(s->sequence.errors(), 0u);
    EXPECT_NEAR(s->timing.rate, 44.0, 1.0);
    EXPECT_EQ(s->state, analysis::StreamState::Live);
  }

  // The same engine goes on, so a sequence number restarted by the change of pattern would show up
  // as an error below.
  engine.set_pattern(TransmitPattern::Steady, 0);
  feed.run(engine, 1020.0, 1035.0);
  fake_now = 1035.0;
  const auto s = stream_of(rx, cid_of(0x71), 5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sequence.errors(), 0u);
  // Steady levels leave only the keep-alive, once every 0.8 to 1.0 s. The lower bound also needs
  // the ramp's intervals, about 0.023 s at 44 packets a second, to have dropped out of the figures
  // during the 15 s.
  EXPECT_GE(s->timing.min_interval, 0.8);
  EXPECT_LE(s->timing.max_interval, 1.0);
  EXPECT_EQ(s->timing.slow_intervals, 0u);
  EXPECT_EQ(s->state, analysis::StreamState::Live);
}

// A console and our source at the same priority with other levels: a conflict on the network,
// unless the source is ours.
TEST_F(TransmitReception, OurOwnSourceIsNeverAFindingAgainstTheNetwork) {
  // Both rounds feed the same traffic and differ only in set_own_cids. The first shows that the
  // findings do arise from it, without which their absence in the second would prove nothing.
  for (const bool told : {false, true}) {
    double fake_now = 0.0;
    SACNReceiver rx("0.0.0.0", "", 3.0, nullptr, [&fake_now] { return fake_now; });
    rx.set_timing(SACNReceiver::Timing::Datagrams);
    if (told) {
      rx.set_own_cids({cid_of(0x71)});
    }
    FakeClockFeed feed(rx);
    TransmitSource ours = our_source({9});
    ours.sequence_step = 2;  // every packet a gap: a finding about its stream
    TransmitEngine engine(ours);
    engine.set_levels(9, std::vector<std::uint8_t>(512, 10));
    e131::DataPacketFields console;
    console.universe = 9;
    console.source_name = "Main console";
    console.cid = cid_of(0x22);
    // The console sends one packet at the start of each second and our engine fills the second
    // that follows, so both sources stay present throughout.
    for (int step = 0; step < 5; ++step) {
      const double t = step;
      console.sequence = step;
      feed.send(e131::build_data_packet(console, std::vector<std::uint8_t>(512, 200)), 9, t,
                0x0a000009);
      feed.run(engine, t, t + 1.0);
    }
    // The console's last packet, sent at 4 s, is one second old here, well inside the 2.5 s after
    // which E1.31 counts a source as lost.
    fake_now = 5.0;
    const analysis::AnalysisSnapshot snap = rx.analysis()->snapshot_now();
    bool conflict = false;
    bool about_ours = false;
    for (const analysis::Finding& f : snap.findings) {
      // A conflict counts whichever source it names, while the second flag looks for our
      // identifier in a finding of any kind, so it also catches the sequence gaps. Findings that
      // are no longer active are passed over.
      conflict = conflict || (f.active && f.kind == analysis::FindingKind::TopPriorityConflict);
      about_ours = about_ours || (f.active && f.cid == cid_of(0x71));
    }
    EXPECT_EQ(conflict, !told) << (told ? "told" : "not told");
    EXPECT_EQ(about_ours, !told) << (told ? "told" : "not told");
    // Shown all the same, in control like any other source.
    const auto s = stream_of(rx, cid_of(0x71), 9);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->in_control);
    EXPECT_EQ(rx.own_cids().size(), told ? 1u : 0u);
  }
}

// Handed to set_socket_factory before start, so that the receiver listens on this test process's
// port and not on the usual sACN port, where other traffic on the host could reach it.
std::shared_ptr<MulticastReceiverSocket> on_test_port(const std::string& bind,
                                                      const std::string& iface) {
  return std::make_shared<MulticastReceiverSocket>(bind, test_port(), iface);
}

// The port has to be the one on_test_port binds, or the receiver would hear nothing.
net::TransmitNetwork loopback_network() {
  net::TransmitNetwork n;
  n.interface_address = "127.0.0.1";
  n.port = test_port();
  return n;
}

// With IPv6 the packets go to the universe's IPv6 group out of the named interface, from its
// link-local address, shown whole; a listener that joined the group there hears them.
TEST_F(TransmitReception, Ipv6SendsToTheUniversesGroupFromTheLinkLocalAddress) {
  // Moves the calling thread into a new network namespace, where it stays after the test.
  // Loop-back starts out down in a new namespace, and later tests in the same process need it,
  // hence the command below that brings it up.
  if (::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
  // The peer tsr1 must be up too, or tsr0 would have no carrier. With nodad the link-local address
  // is usable at once instead of waiting for duplicate address detection.
  if (std::system("ip link set lo up && ip link add tsr0 type veth peer name tsr1 && "
                  "ip link set tsr1 up && ip link set tsr0 multicast on up && "
                  "ip addr add 10.99.0.1/24 dev tsr0 && "
                  "ip addr add fe80::99:1/64 dev tsr0 nodad 2>/dev/null") != 0) {
    GTEST_SKIP() << "no veth interfaces with IPv6 here";
  }
  // A plain socket stands in for the receiver service here, since recvfrom gives the sender's
  // address, which is what the test is about.
  const int listener = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_any;
  local.sin6_port = htons(test_port());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ipv6_mreq join{};
  const auto group = universe_group_ipv6_bytes(21);
  std::copy(group.begin(), group.end(), join.ipv6mr_multiaddr.s6_addr);
  // Joins on tsr0, the interface the packets leave from, so the listener gets this host's own copy
  // of them and needs nothing from tsr1.
  join.ipv6mr_interface = ::if_nametoindex("tsr0");
  ASSERT_EQ(::setsockopt(listener, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join), 0);
  // Bounds the wait to two seconds; without it a packet that does not arrive would leave recvfrom
  // blocked for good.
  timeval wait{2, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  net::TransmitNetwork network;
  network.interface_address = "10.99.0.1";
  network.port = test_port();
  network.ipv6 = true;
  Transmitter tx({our_source({21})}, network);
  tx.start();
  std::array<std::uint8_t, 1500> buffer{};
  sockaddr_in6 from{};
  socklen_t from_size = sizeof from;
  const ssize_t got = ::recvfrom(listener, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
  // Sending is stopped and the socket closed before the assertions, because a failed ASSERT
  // returns from the test at once.
  tx.stop();
  ::close(listener);
  ASSERT_GT(got, 0) << std::strerror(errno) << "; " << tx.failed() << " sends failed";
  std::array<char, INET6_ADDRSTRLEN> sender{};
  ::inet_ntop(AF_INET6, &from.sin6_addr, sender.data(), sender.size());
  EXPECT_STREQ(sender.data(), "fe80::99:1");
  const auto parsed =
      e131::parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  ASSERT_TRUE(std::holds_alternative<e131::DataPacket>(parsed));
  EXPECT_EQ(std::get<e131::DataPacket>(parsed).universe, 21);
  EXPECT_EQ(std::get<e131::DataPacket>(parsed).cid, cid_of(0x71));

  network.interface_address = "127.0.0.1";  // no IPv6 loopback sending
  // The refusal is expected from the constructor itself, before any start.
  EXPECT_THROW(Transmitter({our_source({21})}, network), std::invalid_argument);
}

TEST_F(TransmitReception, OnLoopbackStopAndDestructionEachSendThreeTerminatedPackets) {
  SACNReceiver rx("0.0.0.0", "127.0.0.1");
  rx.set_socket_factory(on_test_port);
  rx.start();
  {
    Transmitter tx({our_source({11})}, loopback_network());
    tx.set_pattern(TransmitPattern::Ramp, 255);
    tx.start();
    // Sixty packets at about 44 a second take some 1.4 s, enough for the measured rate to settle
    // within the tolerance below.
    ASSERT_TRUE(wait_until([&] {
      const auto s = stream_of(rx, cid_of(0x71), 11);
      return s && s->packets >= 60;
    }));
    const auto s = stream_of(rx, cid_of(0x71), 11);
    EXPECT_EQ(s->sequence.errors(), 0u);
    EXPECT_NEAR(s->timing.rate, 44.0, 1.0);
    tx.stop();
    EXPECT_FALSE(tx.running());
    // Loop-back delivery is asynchronous, so the count is polled even though stop has already
    // returned.
    ASSERT_TRUE(wait_until([&] {
      const auto t = stream_of(rx, cid_of(0x71), 11);
      return t && t->terminated_packets == 3;
    }));
    EXPECT_EQ(stream_of(rx, cid_of(0x71), 11)->state, analysis::StreamState::Terminated);
    EXPECT_EQ(tx.failed(), 0u);
  }
  // A fresh identifier and universe keep the second half's figures apart from the stream
  // terminated above.
  TransmitSource other = our_source({12});
  other.cid = cid_of(0x72);
  {
    Transmitter tx({other}, loopback_network());
    tx.start();
    // Waits until the stream has been heard, so that the destructor runs while the source is
    // really sending.
    ASSERT_TRUE(wait_until([&] { return stream_of(rx, cid_of(0x72), 12).has_value(); }));
  }  // destroyed while sending
  ASSERT_TRUE(wait_until([&] {
    const auto t = stream_of(rx, cid_of(0x72), 12);
    return t && t->terminated_packets == 3;
  }));
  EXPECT_EQ(stream_of(rx, cid_of(0x72), 12)->sequence.errors(), 0u);
  rx.stop();
}

TEST_F(TransmitReception, NothingIsSentBeforeStart) {
  SACNReceiver rx("0.0.0.0", "127.0.0.1");
  rx.set_socket_factory(on_test_port);
  rx.start();
  {
    Transmitter tx({our_source({13})}, loopback_network());
    // A datagram of another sender after ours would have been: ours had every chance to arrive.
    testing::LoopbackSender marker("127.0.0.2");
    e131::DataPacketFields f;
    f.universe = 13;
    f.cid = cid_of(0x33);
    marker.send(e131::build_data_packet(f, std::vector<std::uint8_t>(1, 1)), universe_group(13),
                test_port());
    // The marker's arrival also proves that the receiver is listening to universe 13, so the
    // absence of our stream cannot be put down to a deaf receiver.
    ASSERT_TRUE(wait_until([&] { return stream_of(rx, cid_of(0x33), 13).has_value(); }));
  }
  // Checked once the transmitter has also been destroyed, since it was never started and has no
  // stream to terminate.
  EXPECT_FALSE(stream_of(rx, cid_of(0x71), 13).has_value());
  rx.stop();
}

// Snapshot: what a received universe outputs after the merge, sent back as it is.
TEST_F(TransmitReception, ASnapshotOfAReceivedUniverseIsSentBackByteForByte) {
  SACNReceiver rx("0.0.0.0", "127.0.0.1");
  rx.set_socket_factory(on_test_port);
  // Two consoles merged highest-takes-precedence, one with per-address priority leaving
  // address 3 to the other.
  std::vector<std::uint8_t> a(512);
  std::vector<std::uint8_t> b(512);
  for (std::size_t i = 0; i < 512; ++i) {
    // The product wraps at 256, so the larger side changes from address to address: at i = 36 a is
    // 252 and b is 219, at i = 37 a is 3 and b is 218.
    a[i] = static_cast<std::uint8_t>(i * 7);
    b[i] = static_cast<std::uint8_t>(255 - i);
  }
  // The same packet is changed and fed twice, so both consoles share universe 20 and priority 100,
  // and each address takes the higher of the two levels. Ingesting works before start, without
  // sockets.
  E131Packet p;
  p.universe = 20;
  p.priority = 100;
  p.source_name = "Console A";
  p.cid = cid_of(0x41);
  p.dmx = a;
  rx.ingest(p, "10.0.0.1");
  p.source_name = "Console B";
  p.cid = cid_of(0x42);
  p.dmx = b;
  rx.ingest(p, "10.0.0.2");
  const std::optional<DmxLevels> snapshot = rx.analysis()->output(20);
  ASSERT_TRUE(snapshot);
  for (std::size_t i = 0; i < 512; ++i) {
    ASSERT_EQ((*snapshot)[i], std::max(a[i], b[i])) << "address " << i + 1;
  }
  // A universe without any source gives no output at all, not 512 zeros.
  EXPECT_FALSE(rx.analysis()->output(21).has_value());

  rx.start();
  // Ours goes out at priority 50, below the consoles' 100, so what it sends is looked up among the
  // merge candidates below and not in the merged output.
  Transmitter tx({our_source({20}, 50)}, loopback_network());
  tx.set_levels(20, *snapshot);
  tx.start();
  std::optional<analysis::MergeCandidate> ours;
  ASSERT_TRUE(wait_until([&] {
    const auto m = rx.analysis()->merge(20);
    if (m) {
      for (const analysis::MergeCandidate& c : m->candidates) {
        if (c.cid == cid_of(0x71)) {
          // Copied out, because the merge result lives only as long as this call of the lambda.
          ours = c;
        }
      }
    }
    return ours.has_value();
  }));
  EXPECT_EQ(ours->slot_count, 512);
  EXPECT_EQ(ours->levels, *snapshot);
  tx.stop();
  rx.stop();
}

}  // namespace
}  // namespace tessara
