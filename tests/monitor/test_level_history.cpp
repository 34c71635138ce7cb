// The history of levels: the level log and the flicker finder over the merged output of the
// stream store, and the flight recorder's saved span, all finding one dip among steady levels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis_fixture.h"
#include "monitor/capture_recorder.h"
#include "monitor/capture_tap.h"
#include "monitor/flicker_finder.h"
#include "monitor/level_log.h"
#include "net/capture_file.h"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using testing::AnalysisFeed;
using testing::Bytes;
using testing::cid_of;

constexpr double START = 1700000000.0;  // 2023-11-14T22:13:20Z

Bytes level_packet(const Cid& cid, const std::string& name, int universe, int priority,
                   int sequence, const Bytes& slots) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.priority = priority;
  fields.sequence = sequence & 0xff;
  fields.source_name = name;
  fields.cid = cid;
  return e131::build_data_packet(fields, slots);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("tessara-levels-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Universe 70 at steady levels, 40 packets a second, address 7 at 0 for one packet: the level
// log has it down and back up, the flicker finder one departure to 0, and the last minute saved
// from the flight recorder holds the dip packet byte for byte.
TEST(LevelHistory, OnePacketDipIsFoundByTheLogTheFinderAndTheSavedHistory) {
  AnalysisFeed feed;
  feed.now = START;
  CaptureTap tap(1 << 20);
  std::vector<LevelChange> log;
  feed.analysis->add_output_observer(std::make_shared<LevelChangeObserver>(
      std::vector<int>{70}, [&](std::vector<LevelChange>& changes) {
        log.insert(log.end(), changes.begin(), changes.end());
      }));
  std::shared_ptr<FlickerFinder> finder;

  Bytes steady(512, 180);
  steady[6] = 200;
  Bytes dip = steady;
  dip[6] = 0;
  Bytes dip_packet;
  double dip_time = 0.0;
  for (int i = 0; i < 200; ++i) {
    const Bytes packet = level_packet(cid_of(1), "Desk", 70, 100, i, i == 120 ? dip : steady);
    if (i == 120) {
      dip_packet = packet;
      dip_time = feed.now;
    }
    DatagramInfo info;
    info.receive_time = feed.now;
    info.source_ip = IpAddress::v4(feed.sender);
    info.source_port = 5568;
    info.destination_ip = IpAddress::v4(testing::group_of(70));
    tap.take(packet, info, 5568);
    feed.raw(packet, info.destination_ip.v4_host_order());
    if (i == 10) {
      // Armed on every universe with the output as it stands as the reference.
      finder = std::make_shared<FlickerFinder>(FlickerFinder::EVERY_UNIVERSE);
      feed.analysis->add_output_observer(finder);
    }
    feed.now += 0.025;
    feed.analysis->on_tick(feed.now);
  }

  std::vector<LevelChange> address7;
  for (const LevelChange& c : log) {
    EXPECT_EQ(c.universe, 70);
    if (c.address == 7) {
      address7.push_back(c);
    }
  }
  EXPECT_EQ(log.size(), 512u + 2u);  // every address's first level, then the dip
  ASSERT_EQ(address7.size(), 3u);
  EXPECT_EQ(address7[0].previous, -1);
  EXPECT_EQ(address7[0].level, 200);
  EXPECT_EQ(address7[1].previous, 200);
  EXPECT_EQ(address7[1].level, 0);
  EXPECT_DOUBLE_EQ(address7[1].time, dip_time);
  EXPECT_EQ(address7[2].previous, 0);
  EXPECT_EQ(address7[2].level, 200);
  EXPECT_EQ(address7[1].source_name, "Desk");
  EXPECT_EQ(address7[1].source_cid, cid_of(1));
  EXPECT_EQ(address7[1].priority, 100);

  ASSERT_TRUE(finder);
  const std::vector<FlickerFinder::Address> departed = finder->departures(70);
  ASSERT_EQ(departed.size(), 1u);
  EXPECT_EQ(departed[0].address, 7);
  EXPECT_EQ(departed[0].departures, 1u);
  EXPECT_EQ(departed[0].reference, 200);
  EXPECT_EQ(departed[0].low, 0);
  EXPECT_EQ(departed[0].high, 200);
  EXPECT_DOUBLE_EQ(departed[0].first, dip_time);
  EXPECT_DOUBLE_EQ(departed[0].last, dip_time);
  EXPECT_FALSE(departed[0].away);
  EXPECT_EQ(finder->universes(), (std::vector<std::pair<int, int>>{{70, 1}}));

  TempDir dir;
  const FlightRecorder::Stats held = tap.history().stats();
  const std::string saved = (dir / "last.pcap").string();
  EXPECT_EQ(write_capture(tap.history(), held.last_time - 60.0, held.last_time, saved), 200u);
  capture::CaptureReader reader(saved, 5568);
  int found = 0;
  while (const auto d = reader.next()) {
    if (Bytes(d->payload.begin(), d->payload.end()) == dip_packet) {
      ++found;
      EXPECT_NEAR(d->info.receive_time, dip_time, 1e-6);
    }
  }
  EXPECT_EQ(found, 1);
}

// The level log's CSV exactly: the first levels of what a source sends (nothing for the
// addresses nobody sources), a change, a higher priority taking an address over with another
// level, and a name that needs quoting.
TEST(LevelHistory, LevelLogWritesThisCsv) {
  AnalysisFeed feed;
  feed.now = START + 0.25;
  TempDir dir;
  const fs::path path = dir / "levels.csv";
  auto writer = std::make_shared<LevelLogWriter>(path.string(), LevelLogWriter::Options{});
  feed.analysis->add_output_observer(std::make_shared<LevelChangeObserver>(
      std::vector<int>{}, [&](std::vector<LevelChange>& changes) { writer->add(changes); }));

  feed.raw(level_packet(cid_of(1), "Desk, Left", 70, 100, 0, {10, 0, 255}), testing::group_of(70));
  feed.now += 0.025;
  feed.raw(level_packet(cid_of(1), "Desk, Left", 70, 100, 1, {10, 5, 255}), testing::group_of(70));
  feed.now += 0.025;
  feed.sender = 0x0a000002;
  feed.raw(level_packet(cid_of(2), "Backup", 70, 150, 0, {10, 0}), testing::group_of(70));
  writer->stop();
  EXPECT_EQ(writer->status().written, 5u);
  EXPECT_EQ(writer->status().dropped, 0u);

  EXPECT_EQ(read_file(path),
            "time,universe,address,level,previous,source_name,source_cid,source_ip,priority\n"
            "2023-11-14T22:13:20.250Z,70,1,10,,\"Desk, Left\","
            "01000000-0000-4000-8000-000000000000,10.0.0.1,100\n"
            "2023-11-14T22:13:20.250Z,70,2,0,,\"Desk, Left\","
            "01000000-0000-4000-8000-000000000000,10.0.0.1,100\n"
            "2023-11-14T22:13:20.250Z,70,3,255,,\"Desk, Left\","
            "01000000-0000-4000-8000-000000000000,10.0.0.1,100\n"
            "2023-11-14T22:13:20.275Z,70,2,5,0,\"Desk, Left\","
            "01000000-0000-4000-8000-000000000000,10.0.0.1,100\n"
            "2023-11-14T22:13:20.300Z,70,2,0,5,Backup,"
            "02000000-0000-4000-8000-000000000000,10.0.0.2,150\n");
}

// The writer's bounds: a file that would pass its limit moves to PATH.1 and a new one begins
// with the header; a full queue drops what does not fit, counted.
TEST(LevelHistory, LevelLogRotatesAtItsLimitAndCountsWhatItCannotQueue) {
  TempDir dir;
  const fs::path path = dir / "rot.csv";
  std::vector<LevelChange> changes(30);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i].time = START;
    changes[i].universe = 1;
    changes[i].address = static_cast<int>(i) + 10;  // lines of one length
    changes[i].level = 255;
  }
  const std::size_t line = level_log_line(changes[0]).size();
  LevelLogWriter::Options options;
  options.limit_bytes = LEVEL_LOG_HEADER.size() + 1 + 10 * line;  // ten changes a file
  {
    LevelLogWriter writer(path.string(), options);
    writer.add(changes);
    writer.stop();
    EXPECT_EQ(writer.status().written, 30u);
    EXPECT_EQ(writer.status().rotations, 2u);
  }
  for (const fs::path& p : {path, fs::path(path.string() + ".1"), fs::path(path.string() + ".2")}) {
    const std::string text = read_file(p);
    EXPECT_EQ(text.rfind(std::string(LEVEL_LOG_HEADER) + "\n", 0), 0u) << p;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << p;
  }
  EXPECT_NE(read_file(path).find(",1,39,255,"), std::string::npos);

  LevelLogWriter::Options small;
  small.max_queued = 4;
  LevelLogWriter bounded((dir / "bounded.csv").string(), small);
  bounded.add(changes);
  bounded.stop();
  EXPECT_EQ(bounded.status().written, 4u);
  EXPECT_EQ(bounded.status().dropped, 26u);
  EXPECT_THROW(LevelLogWriter((dir / "no/such/dir.csv").string(), {}), std::runtime_error);
}

// A source that goes silent leaves the merge at the state check: the output falls to the level
// of what is left (nothing here), and the finder sees it leave.
TEST(LevelHistory, ALostSourceChangesTheOutputAtTheCheck) {
  AnalysisFeed feed;
  feed.now = START;
  std::vector<LevelChange> log;
  feed.analysis->add_output_observer(std::make_shared<LevelChangeObserver>(
      std::vector<int>{}, [&](std::vector<LevelChange>& changes) {
        log.insert(log.end(), changes.begin(), changes.end());
      }));
  feed.raw(level_packet(cid_of(1), "Desk", 9, 100, 0, {77}), testing::group_of(9));
  auto finder = std::make_shared<FlickerFinder>(9);
  feed.analysis->add_output_observer(finder);
  feed.run(5.0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].level, 0);
  EXPECT_EQ(log[1].previous, 77);
  EXPECT_EQ(log[1].priority, -1);
  EXPECT_GT(log[1].time, START + 2.0);
  EXPECT_EQ(level_log_line(log[1]).substr(24), ",9,1,0,77,,,,\n");
  ASSERT_EQ(finder->departures(9).size(), 1u);
  EXPECT_TRUE(finder->departures(9)[0].away);
}

}  // namespace
}  // namespace tessara
