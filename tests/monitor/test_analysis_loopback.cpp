// The analysis behind the receiver service, on real sockets: how each datagram was addressed is
// read from its destination address. Runs on the loop-back interface with senders on 127.0.0.x
// and TTL 0.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "e131/e131_packet.h"
#include "loopback_sender.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

using analysis::Addressing;
using testing::LoopbackSender;
using testing::test_port;
using testing::wait_until;

TEST(AnalysisLoopback, WrongGroupAndUnicastDatagramsAreClassified) {
  static int argc = 1;
  static char name[] = "test_analysis_loopback";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);

  SACNReceiver rx{"0.0.0.0", "127.0.0.1"};
  rx.set_socket_factory([](const std::string& bind, const std::string& iface) {
    return std::make_shared<MulticastReceiverSocket>(bind, test_port(), iface);
  });
  rx.start();
  LoopbackSender sender("127.0.0.2");
  e131::DataPacketFields fields;
  fields.universe = 1;
  fields.source_name = "loopback";
  fields.cid[6] = 0x40;
  fields.cid[8] = 0x80;
  const auto datagram = e131::build_data_packet(fields, std::vector<std::uint8_t>(512, 7));
  sender.send(datagram, universe_group(1), test_port());  // right
  sender.send(datagram, universe_group(2), test_port());  // a group we joined, not universe 1's
  sender.send(datagram, "127.0.0.1", test_port());        // unicast

  const auto path = [&] {
    const auto snap = rx.analysis()->snapshot_now();
    for (const auto& u : snap.universes) {
      if (u.universe == 1) {
        return u.path;
      }
    }
    return analysis::MulticastPath{};
  };
  EXPECT_TRUE(wait_until([&] {
    const auto p = path();
    return p.addressing.of(Addressing::RightGroup) >= 1 &&
           p.addressing.of(Addressing::WrongGroup) >= 1 &&
           p.addressing.of(Addressing::Unicast) >= 1;
  }));
  const auto p = path();
  EXPECT_TRUE(p.joined);
  EXPECT_EQ(p.addressing.of(Addressing::RightGroup), 1u);
  EXPECT_EQ(p.addressing.of(Addressing::WrongGroup), 1u);
  EXPECT_EQ(p.addressing.of(Addressing::Unicast), 1u);
  EXPECT_EQ(p.addressing.of(Addressing::Unknown), 0u);

  const auto snap = rx.analysis()->snapshot_now();
  ASSERT_EQ(snap.streams.size(), 1u);
  EXPECT_EQ(snap.streams[0].senders.at(0).address, IpAddress::v4(0x7f000002u));
  ASSERT_EQ(snap.streams[0].interfaces.size(), 1u);
  EXPECT_GT(snap.streams[0].interfaces[0].interface_index, 0);
  EXPECT_EQ(snap.streams[0].sequence.duplicates, 2u);  // the same packet three times
  rx.stop();
}

}  // namespace
}  // namespace tessara
