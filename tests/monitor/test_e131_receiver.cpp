#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_name.h"
#include "e131/e131_packet.h"
#include "monitor/e131_receiver.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(int universe, int sequence = 0, int priority = 100, std::uint8_t level = 0,
             std::uint8_t start_code = e131::START_CODE_DMX, std::uint8_t options = 0) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.sequence = sequence;
  fields.priority = priority;
  fields.start_code = start_code;
  fields.options = options;
  fields.source_name = "src";
  return e131::build_data_packet(fields, Bytes(24, level));
}

// A receiver fed by hand, recording availability changes and deliveries.
struct Fixture {
  std::shared_ptr<MulticastReceiverSocket> socket = std::make_shared<MulticastReceiverSocket>();
  std::shared_ptr<E131Receiver> receiver = std::make_shared<E131Receiver>(socket);
  std::vector<std::pair<int, UniverseChange>> changes;
  std::vector<E131Packet> delivered;

  // Registers a callback when a universe becomes available, as the receiver service does.
  void register_on_availability() {
    receiver->set_availability_listener([this](int universe, UniverseChange change) {
      changes.emplace_back(universe, change);
      if (change == UniverseChange::Available) {
        receiver->register_universe_callback(
            universe, [this](const E131Packet& p) { delivered.push_back(p); });
      }
    });
  }
  void feed(const Bytes& d, double time) {
    receiver->datagram_handler()->on_datagram(d, DatagramInfo{time});
  }
  void tick(double time) { receiver->datagram_handler()->on_periodic(time); }
};

TEST(E131Receiver, PreviewDataIsDeliveredWithItsFlag) {
  Fixture f;
  f.register_on_availability();
  f.feed(packet(3, 1, 150, 9, e131::START_CODE_DMX, e131::OPTION_PREVIEW), 100.0);
  f.feed(packet(3, 2, 100, 9), 100.1);
  ASSERT_EQ(f.delivered.size(), 2u);
  EXPECT_TRUE(f.delivered[0].preview);
  EXPECT_FALSE(f.delivered[1].preview);
}

TEST(E131Receiver, FirstPacketReachesTheCallbackRegisteredOnAvailability) {
  Fixture f;
  f.register_on_availability();
  f.feed(packet(3, 10, 100, 55), 100.0);
  ASSERT_EQ(f.changes.size(), 1u);
  EXPECT_EQ(f.changes[0], std::make_pair(3, UniverseChange::Available));
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_EQ(f.delivered[0].universe, 3);
  EXPECT_EQ(f.delivered[0].sequence, 10);
  EXPECT_EQ(f.delivered[0].source_name, "src");
  EXPECT_EQ(f.delivered[0].dmx, Bytes(24, 55));

  // No filter of any kind: the very same packet again, an older sequence number, the lowest
  // priority and one above the allowed 200 all reach the callback; the universe is reported once.
  f.feed(packet(3, 10, 100, 55), 100.1);
  f.feed(packet(3, 5, 100, 55), 100.2);
  f.feed(packet(3, 11, 0, 55), 100.3);
  f.feed(packet(3, 12, 255, 55), 100.4);
  EXPECT_EQ(f.delivered.size(), 5u);
  EXPECT_EQ(f.delivered[3].priority, 0);
  EXPECT_EQ(f.delivered[4].priority, 255);
  EXPECT_EQ(f.changes.size(), 1u);
  EXPECT_EQ(f.receiver->counters().data_packets, 5u);
}

TEST(E131Receiver, PacketsThatCarryNoLevelsAreNeverDelivered) {
  Fixture f;
  f.register_on_availability();
  const struct {
    const char* what;
    Bytes datagram;
  } rows[] = {
      {"per-address priority (0xdd)", packet(1, 0, 100, 200, 0xdd)},
      {"text (0x17)", packet(1, 1, 100, 65, 0x17)},
      {"stream terminated", packet(1, 2, 100, 255, 0, e131::OPTION_STREAM_TERMINATED)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    f.feed(row.datagram, 100.0);
  }
  EXPECT_TRUE(f.delivered.empty());
  EXPECT_TRUE(f.changes.empty());
  const E131Counters c = f.receiver->counters();
  EXPECT_EQ(c.other_start_codes, 2u);
  EXPECT_EQ(c.terminated, 1u);
  EXPECT_EQ(c.data_packets, 0u);

  // Preview data is still data on the wire: it is shown.
  f.feed(packet(1, 3, 100, 9, 0, e131::OPTION_PREVIEW), 100.0);
  EXPECT_EQ(f.delivered.size(), 1u);
}

TEST(E131Receiver, UniverseIsLostAfterSilenceAndAvailableAgain) {
  Fixture f;
  f.register_on_availability();
  f.feed(packet(1), 100.0);
  f.feed(packet(2), 100.0);
  f.tick(102.4);
  EXPECT_EQ(f.changes.size(), 2u);

  // Universe 2 goes on; universe 1 falls silent. Its loss is noticed from the datagrams of
  // universe 2 alone, since ticks stop while the first socket keeps receiving.
  for (double t = 101.0; t <= 103.0; t += 0.1) {
    f.feed(packet(2), t);
  }
  ASSERT_EQ(f.changes.size(), 3u);
  EXPECT_EQ(f.changes[2], std::make_pair(1, UniverseChange::Lost));

  f.tick(106.0);
  ASSERT_EQ(f.changes.size(), 4u);
  EXPECT_EQ(f.changes[3], std::make_pair(2, UniverseChange::Lost));

  // Data returns: reported again (the service registers once and ignores the repeat), and
  // delivered to the callback that is already in place.
  const std::size_t delivered = f.delivered.size();
  f.feed(packet(1, 1), 107.0);
  ASSERT_EQ(f.changes.size(), 5u);
  EXPECT_EQ(f.changes[4], std::make_pair(1, UniverseChange::Available));
  EXPECT_EQ(f.delivered.size(), delivered + 2);  // both callbacks registered for universe 1
}

// Universes on both sides of every boundary the receiver might keep its callbacks by, the
// lowest and the highest: each packet reaches the callbacks of its own universe and no other.
TEST(E131Receiver, EachUniverseReachesOnlyItsOwnCallbacks) {
  Fixture f;
  const std::vector<int> universes = {1, 2, 1023, 1024, 1025, 2047, 2048, 32768, 63998, 63999};
  std::vector<std::pair<int, int>> calls;  // (registered for, delivered)
  for (const int universe : universes) {
    f.receiver->register_universe_callback(universe, [&calls, universe](const E131Packet& p) {
      calls.emplace_back(universe, p.universe);
    });
  }
  f.receiver->register_universe_callback(1024, [&calls](const E131Packet& p) {
    calls.emplace_back(-1, p.universe);  // a second callback for the same universe
  });
  for (const int universe : universes) {
    calls.clear();
    f.feed(packet(universe), 100.0);
    ASSERT_FALSE(calls.empty()) << universe;
    for (const auto& [registered, delivered] : calls) {
      EXPECT_EQ(delivered, universe);
      EXPECT_TRUE(registered == universe || (registered == -1 && universe == 1024)) << universe;
    }
    EXPECT_EQ(calls.size(), universe == 1024 ? 2u : 1u) << universe;
  }
  calls.clear();
  f.feed(packet(3), 100.0);
  f.feed(packet(1026), 100.0);
  EXPECT_TRUE(calls.empty());
}

TEST(E131Receiver, RegistrationFromAnotherThreadWhileDatagramsFlow) {
  Fixture f;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::thread processing([&] {
    set_current_thread_name("test-processor");
    for (int i = 0; !done.load(); ++i) {
      f.feed(packet(1 + i % 50, i % 256), 100.0 + i * 0.001);
    }
  });
  for (int universe = 1; universe <= 50; ++universe) {
    f.receiver->register_universe_callback(universe, [&calls](const E131Packet&) { ++calls; });
    f.receiver->set_availability_listener([](int, UniverseChange) {});
    (void)f.receiver->counters();
  }
  while (calls.load() < 1000) {
    std::this_thread::yield();
  }
  done = true;
  processing.join();
  EXPECT_GE(f.receiver->counters().data_packets, 1000u);
}

}  // namespace
}  // namespace tessara
