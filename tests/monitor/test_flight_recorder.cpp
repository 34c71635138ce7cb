// The flight recorder: what goes in comes back byte for byte, by span, by slot, within its budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/flight_recorder.h"

namespace tessara {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One recorded item as the tests compare it. The port stands apart from the info because the
// recorder takes and returns it as a separate argument.
struct Datagram {
  Bytes payload;
  DatagramInfo info;
  std::uint16_t port = 0;
  // Times are compared with plain ==, so a recorder that rounded a receive time even slightly
  // would fail.
  bool operator==(const Datagram& other) const {
    return payload == other.payload && info.receive_time == other.info.receive_time &&
           info.source_ip == other.info.source_ip && info.source_port == other.info.source_port &&
           info.destination_ip == other.info.destination_ip &&
           info.interface_index == other.info.interface_index && port == other.port;
  }
};

Cid cid_of(std::uint8_t fill) {
  Cid cid;
  cid.fill(fill);
  return cid;
}

// The frame number serves as sequence number and wraps at 256: frame 2499 is sent as 195.
Bytes data_packet(const Cid& cid, int universe, int sequence, const Bytes& slots,
                  std::uint8_t options = 0) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.sequence = sequence & 0xff;
  fields.options = options;
  fields.source_name = "Desk";
  fields.cid = cid;
  return e131::build_data_packet(fields, slots);
}

// A packet of the extended root vector (8) with the given framing vector and size: 1 and 49 for
// synchronization, 2 and 120 and up for discovery.
Bytes extended_packet(const Cid& cid, std::uint8_t framing_vector, std::size_t size) {
  // Starts from a real data packet so that the preamble and CID are valid, then cuts or pads it to
  // size. Both vectors are four bytes, high byte first, and small, so setting the last byte of
  // each (21 and 43) is enough. The size must be at least 44 for the second write to stay in
  // bounds.
  Bytes bytes = data_packet(cid, 1, 0, Bytes(1, 0));
  bytes.resize(size, 0x11);
  bytes[21] = 8;
  bytes[43] = framing_vector;
  return bytes;
}

// The group's last two bytes carry the universe, high byte first: 7000 gives 27 and 88. The
// universe must therefore fit in 16 bits.
DatagramInfo info_at(double time, std::uint32_t source_ip, int universe) {
  DatagramInfo info;
  info.receive_time = time;
  info.source_ip = IpAddress::v4(source_ip);
  info.source_port = 5568;
  info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(universe));
  info.interface_index = 2;
  return info;
}

// Collects a span in the order the recorder hands it out, copying each payload into its own
// vector. Also checks that the returned count equals the number of callbacks.
std::vector<Datagram> read_back(const FlightRecorder& recorder, double from, double to) {
  std::vector<Datagram> out;
  const std::size_t count = recorder.read(
      from, to,
      [&](std::span<const std::uint8_t> payload, const DatagramInfo& info, std::uint16_t port) {
        out.push_back({Bytes(payload.begin(), payload.end()), info, port});
      });
  EXPECT_EQ(count, out.size());
  return out;
}

// Two consoles on three universes for a while, with everything else a network carries between
// them: synchronization and discovery packets, bytes that are no E1.31 at all, a console that
// restarts under a new CID, a stream that ends, a universe that changes its slot count, times
// that are no whole microseconds and datagrams from another interface and port.
std::vector<Datagram> mixed_stream() {
  std::vector<Datagram> out;
  // A fixed seed, with the raw generator output used directly, gives the same input on every run
  // and in both tests that use it.
  std::mt19937 random(7);
  Bytes levels_a(512, 0);
  Bytes levels_b(512, 200);
  // At this size a double steps by about a quarter of a microsecond, so adding fractions gives
  // times that microsecond storage could not return exactly. The 2500 frames cover about 57
  // seconds, which the spans tested below rely on.
  double time = 1'700'000'000.0;
  for (int frame = 0; frame < 2500; ++frame) {
    time += 0.022727;
    const Cid console_a = cid_of(frame < 1200 ? 0xa1 : 0xa2);  // restarts at frame 1200
    for (std::size_t s = 0; s < 48; ++s) {
      levels_a[s] = static_cast<std::uint8_t>(frame + s);  // a ramp on a few slots
    }
    // One random slot changes per frame, so neighbouring packets of this stream are nearly, but
    // not quite, alike.
    levels_b[static_cast<std::size_t>(random() % 512)] = static_cast<std::uint8_t>(random());
    for (int universe = 1; universe <= 3; ++universe) {
      const Bytes slots(levels_a.begin(),
                        levels_a.begin() + (universe == 3 && frame > 900 ? 24 : 512));
      out.push_back({data_packet(console_a, universe, frame, slots),
                     info_at(time + universe * 1e-4, 0x0a000001u, universe), 5568});
    }
    // The second console shares universe 2 with the first. Its last packet, at frame 1999, still
    // carries levels beside the terminated option.
    if (frame < 2000) {
      const std::uint8_t options = frame == 1999 ? e131::OPTION_STREAM_TERMINATED : 0;
      DatagramInfo info = info_at(time + 5e-4, 0x0a000002u, 2);
      // Only the addresses change here; CID, sequence, ports and interface run on, so the address
      // family has to be kept per datagram and not per stream.
      if (frame >= 1000 && frame < 1500) {  // the same stream over IPv6 for a while
        info.source_ip = *IpAddress::parse("fe80::2%3");
        info.destination_ip = *IpAddress::parse("ff18::83:0:0:2");
      }
      out.push_back({data_packet(cid_of(0xb0), 2, frame, levels_b, options), info, 5568});
    }
    if (frame % 10 == 0) {
      out.push_back({extended_packet(console_a, 1, e131::SYNC_PACKET_SIZE),
                     info_at(time + 6e-4, 0x0a000001u, 7000), 5568});
    }
    if (frame % 44 == 0) {
      out.push_back({extended_packet(console_a, 2, e131::DISCOVERY_HEADER_SIZE + 6),
                     info_at(time + 7e-4, 0x0a000001u, 64214), 5568});
    }
    if (frame % 97 == 0) {
      // The length may be anything from 0 to 899, so an empty payload is allowed too.
      Bytes noise(static_cast<std::size_t>(random() % 900));
      for (auto& b : noise) {
        b = static_cast<std::uint8_t>(random());
      }
      // This offset lies between those of universes 1 and 2, whose packets were pushed earlier in
      // the same frame. Receive times therefore step back now and then, and the order of arrival
      // is not the order of time.
      DatagramInfo info = info_at(time + 1.234567891e-4, 0xc0a80005u, 1);
      info.interface_index = 3;
      out.push_back({noise, info, 6454});
    }
  }
  return out;
}

TEST(FlightRecorder, GivesBackEveryDatagramAsReceivedAndExactlyThoseOfASpan) {
  const std::vector<Datagram> input = mixed_stream();
  FlightRecorder recorder(std::size_t{1024} * 1024);  // blocks of 128 KiB
  for (std::size_t i = 0; i < input.size(); ++i) {
    recorder.append(input[i].payload, input[i].info, input[i].port);
    if (i < input.size() / 2 && i % 1000 == 999) {
      // The first half's blocks are compressed as they close, so that later blocks are written
      // into the buffers of compressed ones; the rest close while the compression runs.
      recorder.settle();
    }
  }
  recorder.settle();  // the closed blocks read back from their compressed form
  const FlightRecorder::Stats stats = recorder.stats();
  EXPECT_GT(stats.blocks, 1u) << "the test must cross blocks";
  EXPECT_EQ(stats.count, input.size());
  EXPECT_EQ(stats.evicted, 0u);
  EXPECT_EQ(stats.first_time, input.front().info.receive_time);
  EXPECT_EQ(stats.last_time, input.back().info.receive_time);

  std::vector<Datagram> all;
  recorder.read_all(
      [&](std::span<const std::uint8_t> payload, const DatagramInfo& info, std::uint16_t port) {
        all.push_back({Bytes(payload.begin(), payload.end()), info, port});
      });
  ASSERT_EQ(all.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    ASSERT_TRUE(all[i] == input[i]) << "datagram " << i;
  }

  const double t0 = input.front().info.receive_time;
  const double t_end = input.back().info.receive_time;
  const struct {
    double from, to;
  } spans[] = {
      {t0, t0},                  // the first datagram alone
      {t0 + 10.0, t0 + 10.5},    // inside, likely within one block
      {t0 + 20.0, t_end - 5.0},  // across blocks
      {input[1234].info.receive_time, input[1234].info.receive_time},  // one exact time
      {t_end + 1.0, t_end + 2.0},                                      // after everything
      {t0 - 2.0, t0 - 1.0},                                            // before everything
  };
  for (const auto& span : spans) {
    std::vector<Datagram> expected;
    for (const auto& d : input) {
      if (d.info.receive_time >= span.from && d.info.receive_time <= span.to) {
        expected.push_back(d);
      }
    }
    EXPECT_TRUE(read_back(recorder, span.from, span.to) == expected)
        << "span " << span.from - t0 << " to " << span.to - t0;
  }
}

TEST(FlightRecorder, LetsWholeOldestBlocksGoAtItsBudgetAndCountsThem) {
  const std::vector<Datagram> input = mixed_stream();
  constexpr std::size_t budget = 96 * 1024;  // blocks of 64 KiB
  FlightRecorder recorder(budget);
  std::size_t most_used = 0;
  for (const auto& d : input) {
    recorder.append(d.payload, d.info, d.port);
    // Sampled after each append, so the budget must hold all along and not just at the end.
    most_used = std::max(most_used, recorder.stats().used);
  }
  EXPECT_LE(most_used, budget);
  recorder.settle();
  const FlightRecorder::Stats stats = recorder.stats();
  EXPECT_GT(stats.evicted_blocks, 0u);
  // Each datagram is either still held or counted as evicted; none may vanish uncounted.
  EXPECT_EQ(stats.count + stats.evicted, input.size());
  EXPECT_EQ(stats.appended, input.size());

  // What is left is the newest datagrams, none missing in between.
  std::vector<Datagram> held;
  recorder.read_all(
      [&](std::span<const std::uint8_t> payload, const DatagramInfo& info, std::uint16_t port) {
        held.push_back({Bytes(payload.begin(), payload.end()), info, port});
      });
  ASSERT_EQ(held.size(), stats.count);
  const std::vector<Datagram> newest(input.end() - static_cast<std::ptrdiff_t>(held.size()),
                                     input.end());
  EXPECT_TRUE(held == newest);
  EXPECT_EQ(stats.first_time, newest.front().info.receive_time);
}

TEST(FlightRecorder, KeepsNothingWithoutABudgetAndCountsWhatIsTooBig) {
  FlightRecorder none(0);
  none.append(Bytes(100, 1), info_at(1.0, 1, 1), 5568);
  // Without a budget the datagram still counts as appended, but nothing is held and the read
  // callback must not run.
  EXPECT_EQ(none.stats().count, 0u);
  EXPECT_EQ(none.stats().appended, 1u);
  EXPECT_EQ(none.read_all([](auto, const auto&, auto) { FAIL(); }), 0u);

  FlightRecorder small(1024 * 1024);  // blocks of 128 KiB
  // 200 KiB cannot fit a 128 KiB block: it is counted and dropped, and the small datagram after it
  // is still kept.
  small.append(Bytes(200 * 1024, 1), info_at(1.0, 1, 1), 5568);
  small.append(Bytes(100, 1), info_at(2.0, 1, 1), 5568);
  EXPECT_EQ(small.stats().too_big, 1u);
  EXPECT_EQ(small.stats().count, 1u);
}

TEST(FlightRecorder, FollowsOneSlotOverASpanPerSource) {
  // Some 6 MB of packets fit this budget even uncompressed, so eviction cannot thin out the
  // levels.
  FlightRecorder recorder(std::size_t{16} * 1024 * 1024);
  const Cid desk = cid_of(0x01);
  const Cid backup = cid_of(0x02);
  for (int frame = 0; frame < 3000; ++frame) {
    const double time = 100.0 + frame * 0.025;
    Bytes slots(512, 0);
    // Addresses count from 1, so address 10 is index 9. The value wraps at 256: frame 1000 gives
    // 232 for the desk and 23 for the backup.
    slots[9] = static_cast<std::uint8_t>(frame);  // address 10
    recorder.append(data_packet(desk, 5, frame, slots), info_at(time, 1, 5), 5568);
    slots[9] = static_cast<std::uint8_t>(255 - frame % 256);
    recorder.append(data_packet(backup, 5, frame, slots), info_at(time + 0.001, 2, 5), 5568);
    slots[9] = 77;  // another universe: not followed
    recorder.append(data_packet(desk, 6, frame, slots), info_at(time + 0.002, 1, 6), 5568);
    if (frame % 500 == 0) {  // a packet too short to carry the address, and an alternate START code
      recorder.append(data_packet(desk, 5, frame, Bytes(4, 9)), info_at(time + 0.003, 1, 5), 5568);
      e131::DataPacketFields fields;
      fields.universe = 5;
      fields.cid = desk;
      fields.start_code = 0xdd;
      recorder.append(e131::build_data_packet(fields, Bytes(512, 3)), info_at(time + 0.004, 1, 5),
                      5568);
    }
  }
  // Frames 1000 to 1999.
  const auto sources = recorder.levels(5, 10, 100.0 + 1000 * 0.025, 100.0 + 1999 * 0.025 + 0.0015);
  // The span starts exactly on the desk's frame 1000, and its extra 0.0015 s takes in the backup's
  // frame 1999, sent 0.001 s after the desk's, but not frame 2000.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].cid, desk);
  EXPECT_EQ(sources[1].cid, backup);
  for (const auto& source : sources) {
    // Frames 1000 and 1500 also sent a four-slot packet and one with START code 0xdd; either would
    // add a sample if it were taken for a level.
    ASSERT_EQ(source.levels.size(), 1000u);
    for (std::size_t i = 0; i < source.levels.size(); ++i) {
      const int frame = 1000 + static_cast<int>(i);
      const auto expected =
          static_cast<std::uint8_t>(source.cid == desk ? frame : 255 - frame % 256);
      ASSERT_EQ(source.levels[i].value, expected) << "frame " << frame;
      EXPECT_DOUBLE_EQ(source.levels[i].time,
                       100.0 + frame * 0.025 + (source.cid == desk ? 0.0 : 0.001));
    }
  }
  // An address past the last slot and a universe never recorded both give an empty list, though
  // the span covers the whole recording.
  EXPECT_TRUE(recorder.levels(5, 513, 0, 1e9).empty());
  EXPECT_TRUE(recorder.levels(9, 10, 0, 1e9).empty());
}

}  // namespace
}  // namespace tessara
