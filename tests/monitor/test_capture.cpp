// The history of the last datagrams, recording, and replay of capture files into the source table
// and the analysis with the capture's own time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "e131/e131_packet.h"
#include "loopback_sender.h"
#include "monitor/capture_recorder.h"
#include "monitor/capture_replay.h"
#include "monitor/capture_tap.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/capture_file.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

struct Sent {
  std::vector<std::uint8_t> payload;
  DatagramInfo info;
};

std::vector<std::uint8_t> data_packet(int universe, int sequence, const std::string& name,
                                      std::uint8_t level, std::uint8_t cid_byte = 0x42) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.sequence = sequence & 0xff;
  fields.source_name = name;
  fields.cid.fill(cid_byte);
  const std::vector<std::uint8_t> slots(512, level);
  return e131::build_data_packet(fields, slots);
}

DatagramInfo info_at(double time, std::uint32_t source_ip, int universe) {
  DatagramInfo info;
  info.receive_time = time;
  info.source_ip = IpAddress::v4(source_ip);
  info.source_port = 40000;
  info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(universe));
  return info;
}

std::vector<Sent> read_back(const std::string& path, std::uint16_t port = 5568) {
  std::vector<Sent> out;
  capture::CaptureReader reader(path, port);
  while (const auto d = reader.next()) {
    out.push_back({{d->payload.begin(), d->payload.end()}, d->info});
  }
  return out;
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("tessara-capture-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------
// The history (the flight recorder behind File ▸ Save last minutes)

// A span saved to a file and read back: exactly the datagrams received in it, byte for byte,
// with their senders, groups and times; the whole history when the span covers it.
TEST(History, SavedSpanReadsBackAsTheSameDatagrams) {
  TempDir dir;
  CaptureTap tap(1 << 20);
  std::vector<Sent> sent;
  for (int i = 0; i < 50; ++i) {
    Sent s{data_packet(1 + i % 3, i, "Desk", static_cast<std::uint8_t>(i)),
           info_at(1700000000.25 + i * 0.5, 0x0a000001u + i % 2, 1 + i % 3)};
    tap.take(s.payload, s.info, 5568);
    sent.push_back(std::move(s));
  }
  const FlightRecorder::Stats held = tap.history().stats();
  const std::string all = dir.file("all.pcap");
  EXPECT_EQ(write_capture(tap.history(), held.first_time, held.last_time, all), 50u);
  // The last ten seconds: the last 21 datagrams, 0.5 s apart.
  const std::string last = dir.file("last.pcap");
  EXPECT_EQ(write_capture(tap.history(), held.last_time - 10.0, held.last_time, last), 21u);
  for (const auto& [path, first] : {std::pair{all, 0}, std::pair{last, 29}}) {
    const std::vector<Sent> back = read_back(path);
    ASSERT_EQ(back.size(), sent.size() - static_cast<std::size_t>(first));
    for (std::size_t i = 0; i < back.size(); ++i) {
      const Sent& s = sent[i + static_cast<std::size_t>(first)];
      EXPECT_EQ(back[i].payload, s.payload);
      EXPECT_EQ(back[i].info.source_ip, s.info.source_ip);
      EXPECT_EQ(back[i].info.destination_ip, s.info.destination_ip);
      EXPECT_EQ(back[i].info.source_port, s.info.source_port);
      EXPECT_NEAR(back[i].info.receive_time, s.info.receive_time, 2e-6);
    }
  }
  EXPECT_THROW(write_capture(tap.history(), 0, 1e12, dir.file("no/such/dir.pcap")),
               std::runtime_error);
}

// The tap's budget is the recorder's: past it the oldest go, counted, and what is left is the
// newest run of datagrams, in order, that still reads back whole.
TEST(History, TapKeepsTheNewestWithinItsBudgetAndCountsWhatWent) {
  constexpr std::size_t BUDGET = 256 * 1024;
  CaptureTap tap(BUDGET);
  std::mt19937 random(11);
  constexpr int SENT = 6000;
  for (int i = 0; i < SENT; ++i) {
    // Levels that change everywhere, so that the difference coding saves little.
    e131::DataPacketFields fields;
    fields.universe = 1 + i % 4;
    fields.sequence = i & 0xff;
    fields.source_name = "Noise";
    std::vector<std::uint8_t> slots(512);
    for (auto& slot : slots) {
      slot = static_cast<std::uint8_t>(random());
    }
    tap.take(e131::build_data_packet(fields, slots), info_at(1000.0 + i * 0.01, 1, 1 + i % 4),
             5568);
  }
  tap.history().settle();
  const FlightRecorder::Stats s = tap.history().stats();
  EXPECT_LE(s.used, BUDGET);
  EXPECT_GT(s.evicted_blocks, 0u);
  EXPECT_EQ(s.count + s.evicted, static_cast<std::uint64_t>(SENT));
  EXPECT_DOUBLE_EQ(s.last_time, 1000.0 + (SENT - 1) * 0.01);
  std::vector<double> times;
  tap.history().read_all([&](std::span<const std::uint8_t>, const DatagramInfo& info,
                             std::uint16_t) { times.push_back(info.receive_time); });
  ASSERT_EQ(times.size(), s.count);
  EXPECT_NEAR(times.front(), 1000.0 + static_cast<double>(s.evicted) * 0.01, 1e-6);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

// ---------------------------------------------------------------------------------------------
// Recording

TEST(CaptureRecorder, WritesWhatItIsOfferedAndCountsWhatItCannotQueue) {
  TempDir dir;
  const std::string path = dir.file("rec.pcap");
  {
    CaptureRecorder recorder(path);
    for (int i = 0; i < 200; ++i) {
      recorder.offer(data_packet(7, i, "Desk", 9), info_at(100.0 + i * 0.02, 0x0a000002u, 7), 5568);
    }
    recorder.stop();
    const CaptureRecorder::Status status = recorder.status();
    EXPECT_EQ(status.written, 200u);
    EXPECT_EQ(status.dropped, 0u);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.file_bytes, fs::file_size(path));
  }
  EXPECT_EQ(read_back(path).size(), 200u);

  CaptureRecorder tiny(dir.file("tiny.pcap"), 64);  // a queue smaller than one datagram
  tiny.offer(data_packet(7, 0, "Desk", 9), info_at(1, 1, 7), 5568);
  tiny.stop();
  EXPECT_EQ(tiny.status().dropped, 1u);
  EXPECT_EQ(tiny.status().written, 0u);

  EXPECT_THROW(CaptureRecorder(dir.file("no/such/dir.pcap")), std::runtime_error);
}

TEST(CaptureRecorder, FullDiskStopsTheRecordingWithItsReason) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full here";
  }
  CaptureRecorder recorder("/dev/full");
  for (int i = 0; i < 500 && recorder.status().running; ++i) {
    recorder.offer(data_packet(1, i, "Desk", 1), info_at(i, 1, 1), 5568);
  }
  ASSERT_TRUE(wait_until([&] { return recorder.status().failed; }));
  const CaptureRecorder::Status status = recorder.status();
  EXPECT_FALSE(status.running);
  EXPECT_NE(status.error.find("/dev/full"), std::string::npos) << status.error;
  recorder.offer(data_packet(1, 0, "Desk", 1), info_at(1, 1, 1), 5568);  // ignored, not counted
  EXPECT_EQ(recorder.status().dropped, status.dropped);
}

// Live reception on loop-back: every datagram reaches the history and the recording as well as
// the table.
TEST(CaptureTap, LiveDatagramsReachTheHistoryAndTheRecording) {
  static int argc = 1;
  static char name[] = "test_capture";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  TempDir dir;
  const std::string path = dir.file("live.pcap");

  SACNReceiver rx("0.0.0.0", "127.0.0.1");
  rx.set_socket_factory([](const std::string& bind, const std::string& iface) {
    return std::make_shared<MulticastReceiverSocket>(bind, testing::test_port(), iface);
  });
  auto tap = std::make_shared<CaptureTap>(1 << 20);
  rx.set_capture_tap(tap);
  rx.start();
  tap->start_recording(std::make_shared<CaptureRecorder>(path));

  testing::LoopbackSender sender("127.0.0.9");
  for (int i = 0; i < 20; ++i) {
    sender.send(data_packet(3, i, "Live", 33), universe_group(3), testing::test_port());
  }
  // The history takes each datagram just before the recording does: wait for both, or the last
  // one may still be on its way to the recording when it stops.
  ASSERT_TRUE(wait_until([&] {
    const auto recording = tap->recorder();
    return tap->history().stats().count == 20 && recording && recording->status().written == 20;
  }));
  const auto recorder = tap->stop_recording();
  rx.stop();
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->status().written, 20u);
  EXPECT_EQ(rx.get_sources_for_universe(3).size(), 1u);

  const std::vector<Sent> back = read_back(path, testing::test_port());
  ASSERT_EQ(back.size(), 20u);
  EXPECT_EQ(back[0].payload, data_packet(3, 0, "Live", 33));
  EXPECT_EQ(back[0].info.source_ip.to_string(), "127.0.0.9");
  EXPECT_EQ(back[0].info.destination_ip.to_string(), "239.255.0.3");
}

// ---------------------------------------------------------------------------------------------
// Replay

class Replay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_capture";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }

  // Two desks on universe 1 for 6 s of capture time from t0; desk B falls silent after 1 s.
  std::string write_show(const std::string& name) {
    const std::string path = dir_.file(name);
    capture::CaptureWriter writer(path);
    for (int i = 0; i < 6 * 25; ++i) {
      const double t = T0 + i * 0.04;
      writer.write(data_packet(1, i, "Desk A", 200, 0xaa), info_at(t, 0x0a000001u, 1));
      if (t < T0 + 1.0) {
        writer.write(data_packet(1, i, "Desk B", 50, 0xbb), info_at(t + 0.01, 0x0a000002u, 1));
      }
    }
    writer.close();
    return path;
  }

  std::unique_ptr<CaptureReplay> replay(const std::string& path, double speed) {
    feed_ = rx_.begin_replay();
    bool first = true;
    return std::make_unique<CaptureReplay>(
        path,
        [this, first]() mutable {
          if (first) {
            first = false;
            return feed_;
          }
          return rx_.replay_feed();
        },
        speed);
  }

  std::optional<UniverseData> source(const std::string& name) const {
    for (UniverseData& r : rx_.get_sources_for_universe(1)) {
      if (r.source_name == name) {
        return r;
      }
    }
    return std::nullopt;
  }

  static constexpr double T0 = 1750000000.0;
  TempDir dir_;
  SACNReceiver rx_{"0.0.0.0", "127.0.0.1"};
  std::shared_ptr<DatagramListener> feed_;
};

// As fast as it goes, the file fills the table and the analysis, and its timestamps are the
// clock: desk B times out 3 s after its last packet in capture time, and the levels are Desk A's.
TEST_F(Replay, CaptureFillsTheTableWithItsOwnTime) {
  auto player = replay(write_show("show.pcap"), CaptureReplay::AS_FAST_AS_POSSIBLE);
  ASSERT_TRUE(wait_until([&] { return player->status().state == CaptureReplay::State::Ended; }));
  const CaptureReplay::Status status = player->status();
  EXPECT_TRUE(status.error.empty()) << status.error;
  EXPECT_EQ(status.total, 150u + 25u);
  EXPECT_EQ(status.fed, status.total);
  EXPECT_NEAR(status.position, T0 + 149 * 0.04, 1e-6);

  const auto a = source("Desk A");
  const auto b = source("Desk B");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->source_ip, "10.0.0.1");
  EXPECT_EQ(a->dmx_values[0], 200);
  EXPECT_FALSE(a->is_timeout);
  EXPECT_TRUE(b->is_timeout);
  EXPECT_NEAR(a->last_seen, T0 + 149 * 0.04, 1e-6);
  EXPECT_TRUE(a->is_active);
  EXPECT_FALSE(a->is_conflict);  // B had timed out by the end

  const analysis::AnalysisSnapshot snapshot = rx_.analysis()->snapshot_now();
  EXPECT_EQ(snapshot.streams.size(), 2u);
  EXPECT_EQ(snapshot.counters.data_packets, 175u);
}

// Seeking back starts over from an empty table and reads up to the new position; pausing holds
// the clock.
TEST_F(Replay, SeekingBackRebuildsUpToThePosition) {
  auto player = replay(write_show("show.pcap"), CaptureReplay::AS_FAST_AS_POSSIBLE);
  ASSERT_TRUE(wait_until([&] { return player->status().state == CaptureReplay::State::Ended; }));
  const std::uint64_t generation = player->status().generation;

  player->pause();
  player->seek(T0 + 0.5);
  ASSERT_TRUE(wait_until([&] {
    const auto s = player->status();
    return s.generation > generation && s.state == CaptureReplay::State::Paused;
  }));
  const CaptureReplay::Status status = player->status();
  EXPECT_NEAR(status.position, T0 + 0.5, 0.05);
  EXPECT_LT(status.fed, 40u);
  const auto b = source("Desk B");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->is_timeout);  // at 0.5 s desk B is still sending
  EXPECT_TRUE(source("Desk A")->is_conflict);
}

// Real time follows an injected clock: half a second of it plays half a second of capture.
TEST_F(Replay, PlaysAtTheChosenSpeedAgainstTheClock) {
  std::atomic<double> now{5000.0};
  feed_ = rx_.begin_replay();
  CaptureReplay player(
      write_show("show.pcap"), [this] { return feed_; }, 2.0, [&now] { return now.load(); });
  ASSERT_TRUE(wait_until([&] { return player.status().scanned; }));
  ASSERT_TRUE(wait_until([&] { return player.status().state == CaptureReplay::State::Playing; }));
  now = now + 0.25;  // 0.5 s of capture at 2x
  ASSERT_TRUE(wait_until([&] { return player.status().position >= T0 + 0.5 - 1e-9; }));
  EXPECT_NEAR(player.status().position, T0 + 0.5, 0.05);
  EXPECT_LE(player.status().fed, 30u);
}

// A file cut off in the middle of a frame: what came before is replayed, and the status says
// what is wrong once.
TEST_F(Replay, DamagedFileShowsWhatCameBeforeAndOneError) {
  const std::string whole = write_show("show.pcap");
  const std::string cut = dir_.file("cut.pcap");
  fs::copy_file(whole, cut);
  fs::resize_file(cut, 24 + 40 * (16 + 680) + 100);  // 40 frames and the start of the 41st

  auto player = replay(cut, CaptureReplay::AS_FAST_AS_POSSIBLE);
  ASSERT_TRUE(wait_until([&] { return player->status().state == CaptureReplay::State::Ended; }));
  const CaptureReplay::Status status = player->status();
  EXPECT_NE(status.error.find("cut.pcap"), std::string::npos) << status.error;
  EXPECT_EQ(status.total, 40u);
  EXPECT_EQ(status.fed, 40u);
  EXPECT_TRUE(source("Desk A"));

  EXPECT_THROW(CaptureReplay(dir_.file("missing.pcap"), [] { return nullptr; }),
               std::runtime_error);
}

// The capture from another implementation: both data packets reach the table with their 15
// levels; sync and discovery do not.
TEST_F(Replay, RealCaptureFromAnotherSender) {
  auto player = replay(TESSARA_TEST_DATA "/sacn-mixed-4.pcapng", 0.0);
  ASSERT_TRUE(wait_until([&] { return player->status().state == CaptureReplay::State::Ended; }));
  EXPECT_EQ(player->status().total, 4u);
  const std::vector<int> universes = rx_.get_active_universe_numbers();
  EXPECT_EQ(universes, (std::vector<int>{1, 2}));
  const auto u1 = rx_.get_universe(1);
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->source_name, "Test Source");
  const analysis::AnalysisSnapshot snapshot = rx_.analysis()->snapshot_now();
  EXPECT_EQ(snapshot.counters.sync_packets, 1u);
  EXPECT_EQ(snapshot.counters.discovery_packets, 1u);
}

}  // namespace
}  // namespace tessara
