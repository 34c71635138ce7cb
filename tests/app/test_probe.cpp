// Runs tessara-probe on captures made here and on live loop-back traffic, and reads what it
// reports through --events and --summary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e131/e131_packet.h"
#include "loopback_sender.h"
#include "monitor/analysis_fixture.h"
#include "net/capture_file.h"
#include "net/sacn_socket.h"
#include "pcapng_writer.h"
#include "system_groups.h"

namespace {

using namespace tessara;
using Json = nlohmann::json;

// The starting values describe a run that did not finish, so a test that expects a status of 0, 1
// or 2 fails by itself when the probe hangs.
struct Outcome {
  int exit_code = -1;
  bool crashed = true;
  std::string out;
  std::string err;
};

// The probe runs as a process of its own, so the tests reach it only through arguments, files,
// signals and its two output streams. Each test gets a fresh fixture and with it a fresh
// directory, which goes away with the fixture; file names may therefore repeat from one test to
// another.
class ProbeTest : public ::testing::Test {
 protected:
  // QCoreApplication keeps references to argc and argv, so these are static and live as long as it
  // does. Being static itself, it is built once for the whole run.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_probe";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }

  // Gives a path in the test's own directory and creates nothing, so it also serves for files that
  // are meant to be missing.
  std::string file(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  // Runs the probe to its end and collects both streams. The output is read after the end, because
  // QProcess gathers it while waiting and a full pipe cannot hold the probe up. A run that exceeds
  // the time limit returns the starting values of Outcome, without its output.
  static Outcome run(const QStringList& args, int timeout_ms = 60000) {
    QProcess process;
    process.start(TESSARA_PROBE, args);
    Outcome outcome;
    if (!process.waitForFinished(timeout_ms)) {
      // The second wait lets the killed process be collected before `process` is destroyed.
      process.kill();
      process.waitForFinished();
      return outcome;
    }
    outcome.crashed = process.exitStatus() != QProcess::NormalExit;
    outcome.exit_code = process.exitCode();
    outcome.out = process.readAllStandardOutput().toStdString();
    outcome.err = process.readAllStandardError().toStdString();
    return outcome;
  }

  QTemporaryDir dir_;
};

// Each line is parsed by itself, so a document spread over two lines or an empty line in between
// also fails the test that reads it.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(Json::parse(line));  // throws on anything that is not one JSON object
  }
  return lines;
}

// A file that cannot be opened gives an empty list. Call this after the probe has ended: while it
// is still writing, the last line may be cut short and fail to parse. The tests that poll a
// growing file search its raw text instead.
std::vector<Json> read_events(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json_lines(text.str());
}

// The events of the given kinds, in order.
std::vector<Json> only(const std::vector<Json>& events, const std::set<std::string>& kinds) {
  std::vector<Json> kept;
  for (const Json& e : events) {
    if (kinds.contains(e.at("event").get<std::string>())) {
      kept.push_back(e);
    }
  }
  return kept;
}

// A capture also gives events of other kinds, such as stream_started. Tests that check an exact
// order filter by this set first, so that further kinds do not disturb them.
const std::set<std::string> SOURCE_TABLE = {"new_source", "timeout", "recover"};

// Comparing these short lists first shows a missing or misplaced event at a glance, before whole
// objects are compared.
std::vector<std::string> kinds_of(const std::vector<Json>& events) {
  std::vector<std::string> kinds;
  for (const Json& e : events) {
    kinds.push_back(e.at("event").get<std::string>());
  }
  return kinds;
}

// Addresses are plain numbers with the first octet in the highest byte, the form that
// IpAddress::v4 is given in this file.
constexpr std::uint32_t DESK_A = 0x0a000005;  // 10.0.0.5
constexpr std::uint32_t DESK_B = 0x0a000006;
// This is 2026-06-16T08:53:20Z, the time from which the dates expected in the tests are counted:
// an event 4 s into a capture is dated 08:53:24.
constexpr double T0 = 1781600000.0;  // a capture's start

std::uint32_t group_of(int universe) {
  return 0xefff0000u | static_cast<std::uint32_t>(universe);
}

// Fifteen bytes of 0x11 and then `n`, so cid_of(1) is printed as
// 11111111-1111-1111-1111-111111111101. Different values of `n` stand for different senders.
Cid cid_of(std::uint8_t n) {
  Cid cid{};
  cid.fill(0x11);
  cid[15] = n;
  return cid;
}

// What goes into a capture file: one datagram at a time.
struct Frame {
  // Seconds since 1970, unlike the times passed to data_frame and held in Send, which count from
  // T0.
  double time;
  std::vector<std::uint8_t> payload;
  std::uint32_t source = DESK_A;
  std::uint32_t destination = 0;
};

// `time` counts from T0. All 512 slots carry the same level, so two sources disagree over a whole
// universe as soon as their levels differ. The sequence number is passed on as it is; the callers
// stay below 256.
Frame data_frame(double time, int universe, int sequence, std::uint32_t source = DESK_A,
                 std::uint8_t cid = 1, int priority = 100, std::string name = "Desk A",
                 std::uint8_t options = 0, std::uint8_t level = 128) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.sequence = sequence;
  fields.priority = priority;
  fields.source_name = std::move(name);
  fields.cid = cid_of(cid);
  fields.options = options;
  const std::vector<std::uint8_t> levels(512, level);
  return {T0 + time, e131::build_data_packet(fields, levels), source, group_of(universe)};
}

// Frames are written in the order given and not sorted, which lets a test make a capture whose
// time runs backwards. The writer goes out of scope with this function, before the probe is
// started on the file.
void write_capture(const std::string& path, const std::vector<Frame>& frames) {
  capture::CaptureWriter writer(path);
  for (const Frame& f : frames) {
    DatagramInfo info;
    info.receive_time = f.time;
    info.source_ip = IpAddress::v4(f.source);
    info.source_port = 50000;
    info.destination_ip = IpAddress::v4(f.destination);
    writer.write(f.payload, info);
  }
}

// Status 2 stands for a command line that cannot be used and leaves standard output empty. Status
// 1 stands for a usable command line whose work failed, here a capture that does not exist.
TEST_F(ProbeTest, CommandLineHelpVersionAndUsageErrors) {
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("tessara-probe ") + TESSARA_VERSION_TEXT + "\n");
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--record-limit MB"), std::string::npos);

  // The last row is refused because its two options do not go together, not because a.pcap is
  // missing: a missing file would give status 1, as the check further down shows.
  const std::vector<QStringList> usage_errors = {
      {"--bogus"},
      {"--universes", "5-1"},
      {"--universes", "1,,2"},
      {"--universes", "0"},
      {"--ip", "5"},
      {"--ip"},
      {"--metrics", "host:"},
      {"--metrics", "99999"},
      {"--duration", "x"},
      {"--read"},
      {"--speed", "1"},
      {"--summary=yes"},
      {"--timeout", "11"},
      {"--read", "a.pcap", "--passive"},
  };
  for (const QStringList& args : usage_errors) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("tessara-probe: "), std::string::npos);
  }

  const Outcome missing = run({"--read", QString::fromStdString(file("missing.pcap"))});
  EXPECT_EQ(missing.exit_code, 1);
  // One newline means exactly one line of explanation.
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}

// --level-log from a capture: universe 70 steady with address 7 at 0 for one packet gives the
// first level of each address of the universes asked for, then exactly the dip down and back
// up; universe 71 is left out. The level log options go together.
TEST_F(ProbeTest, LevelLogFromACaptureHasTheDipDownAndBackUp) {
  std::vector<Frame> frames;
  for (int n = 0; n < 80; ++n) {
    for (const int universe : {70, 71}) {
      Frame f = data_frame(n * 0.025, universe, n);
      // Packet 40 comes at 40 x 0.025 = 1.000 s and packet 41 at 1.025 s, which gives the times
      // 08:53:21.000 and 08:53:21.025 expected below. The replacement keeps the sequence number,
      // so the level is the one thing that changes. Index 6 is address 7, since addresses count
      // from 1.
      if (universe == 70 && n == 40) {
        e131::DataPacketFields fields;
        fields.universe = 70;
        fields.sequence = n;
        fields.priority = 100;
        fields.source_name = "Desk A";
        fields.cid = cid_of(1);
        std::vector<std::uint8_t> levels(512, 128);
        levels[6] = 0;
        f.payload = e131::build_data_packet(fields, levels);
      }
      frames.push_back(f);
    }
  }
  const std::string capture = file("dip.pcap");
  write_capture(capture, frames);
  const std::string csv = file("levels.csv");
  const Outcome outcome =
      run({"--read", QString::fromStdString(capture), "--level-log", QString::fromStdString(csv),
           "--level-log-universes", "70", "--summary"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "time,universe,address,level,previous,source_name,source_cid,source_ip,priority");
  std::vector<std::string> address7;
  int rows = 0;
  while (std::getline(in, line)) {
    ++rows;
    // The time takes 24 characters, so the universe column begins with the comma at position 24.
    // Checking it on each row shows that universe 71 was left out.
    EXPECT_EQ(line.substr(24, 4), ",70,") << line;
    if (line.substr(24, 6) == ",70,7,") {
      address7.push_back(line);
    }
  }
  // One row for the first level of each address, then two for address 7 going down and coming
  // back.
  EXPECT_EQ(rows, 512 + 2);
  ASSERT_EQ(address7.size(), 3u);
  // The first row has nothing in the "previous" column, because no level was known before it.
  EXPECT_EQ(address7[0],
            "2026-06-16T08:53:20.000Z,70,7,128,,Desk A,11111111-1111-1111-1111-111111111101,"
            "10.0.0.5,100");
  EXPECT_EQ(address7[1],
            "2026-06-16T08:53:21.000Z,70,7,0,128,Desk A,11111111-1111-1111-1111-111111111101,"
            "10.0.0.5,100");
  EXPECT_EQ(address7[2].substr(0, 37), "2026-06-16T08:53:21.025Z,70,7,128,0,D");
  const Json summary = json_lines(outcome.out).at(0);
  EXPECT_EQ(summary.at("level_log").at("changes"), 514);
  EXPECT_EQ(summary.at("level_log").at("dropped"), 0);

  EXPECT_EQ(
      run({"--read", QString::fromStdString(capture), "--level-log-universes", "70"}).exit_code, 2);
  EXPECT_EQ(run({"--read", QString::fromStdString(capture), "--level-log",
                 QString::fromStdString(csv), "--level-log-universes", "x"})
                .exit_code,
            2);
}

// The source table's events come out with the capture's own times: a new source, its timeout
// after a silence, and its recovery.
TEST_F(ProbeTest, CaptureTimesDriveNewSourceTimeoutAndRecover) {
  // Ten packets end at 0.9 s, then nothing arrives until 6.0 s. The sequence goes on from 9 to 10,
  // so the silence alone makes the events.
  std::vector<Frame> frames;
  for (int n = 0; n < 10; ++n) {
    frames.push_back(data_frame(n * 0.1, 1, n));
  }
  frames.push_back(data_frame(6.0, 1, 10));  // 5.1 s of silence: timed out at 3 s
  frames.push_back(data_frame(6.1, 1, 11));
  const std::string capture = file("table_events.pcap");
  write_capture(capture, frames);

  const std::string events = file("table_events.jsonl");
  const Outcome outcome = run({"--read", QString::fromStdString(capture), "--events",
                               QString::fromStdString(events), "--summary"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const auto lines = only(read_events(events), SOURCE_TABLE);
  ASSERT_EQ(kinds_of(lines), (std::vector<std::string>{"new_source", "timeout", "recover"}));
  EXPECT_EQ(lines[0].at("time"), "2026-06-16T08:53:20.000Z");
  EXPECT_EQ(lines[0].at("universe"), 1);
  EXPECT_EQ(lines[0].at("cid"), "11111111-1111-1111-1111-111111111101");
  EXPECT_EQ(lines[0].at("ip"), "10.0.0.5");
  EXPECT_EQ(lines[0].at("name"), "Desk A");
  EXPECT_EQ(lines[0].at("detail").at("priority"), 100);
  // The last packet at 0.9 s and the threshold of 3.0 s make 3.9 s. The event is dated 4.0 s
  // although no frame was captured then, so the timeout is found in the middle of the silence and
  // not when the next packet comes.
  EXPECT_EQ(lines[1].at("time"), "2026-06-16T08:53:24.000Z");  // the first check past 3 s
  EXPECT_EQ(lines[1].at("detail").at("threshold"), 3.0);
  EXPECT_EQ(lines[2].at("time"), "2026-06-16T08:53:26.000Z");

  const auto summary = json_lines(outcome.out);
  ASSERT_EQ(summary.size(), 1u);
  const Json& s = summary[0];
  EXPECT_EQ(s.at("event"), "summary");
  ASSERT_EQ(s.at("streams").size(), 1u);
  // Packets from before the timeout and after the recovery are counted in the same stream: 10 + 2.
  EXPECT_EQ(s.at("streams")[0].at("packets_total"), 12);
  EXPECT_EQ(s.at("capture").at("frames"), 12);
}

// Two sources at one priority with different levels: the universe's merge summary shows the
// conflict; a third at a lower priority is a source but not at the top.
TEST_F(ProbeTest, SummaryHoldsEveryStreamAndEachUniversesMerge) {
  std::vector<Frame> frames;
  // The steps of 0.01 s keep the four frames of a round in time order and ahead of the next round,
  // which starts 0.05 s later.
  for (int n = 0; n < 5; ++n) {
    frames.push_back(data_frame(n * 0.05, 7, n, DESK_A, 1, 100, "Desk A"));
    frames.push_back(data_frame(n * 0.05 + 0.01, 7, n, DESK_B, 2, 100, "Desk B", 0, 200));
    frames.push_back(data_frame(n * 0.05 + 0.02, 7, n, DESK_B, 3, 50, "Backup"));
    frames.push_back(data_frame(n * 0.05 + 0.03, 8, n, DESK_A, 1, 100, "Desk A"));
  }
  const std::string capture = file("merge.pcap");
  write_capture(capture, frames);
  const Outcome outcome = run({"--read", QString::fromStdString(capture), "--summary"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const Json s = json_lines(outcome.out).at(0);
  // A stream is one source on one universe: three on universe 7 and one on universe 8, where Desk
  // A counts a second time.
  EXPECT_EQ(s.at("streams").size(), 4u);
  const Json& universes = s.at("universes");
  ASSERT_EQ(universes.size(), 2u);
  EXPECT_EQ(universes[0].at("universe"), 7);
  // Desk A sends 128 and Desk B sends 200, both at priority 100, so two sources share the top and
  // disagree. The backup at priority 50 is counted as a source but has no part in the conflict.
  EXPECT_EQ(universes[0].at("sources"), 3);
  EXPECT_EQ(universes[0].at("sources_at_top_priority"), 2);
  EXPECT_EQ(universes[0].at("conflict"), true);
  EXPECT_EQ(universes[1].at("conflict"), false);
}

// Names with quotes, control characters and invalid UTF-8 still give valid JSON lines.
TEST_F(ProbeTest, AwkwardSourceNamesStayValidJson) {
  // One name for each difficulty: characters that JSON must escape, control characters, bytes that
  // are not UTF-8, and valid UTF-8 of several bytes per character. Except for the invalid bytes,
  // the names must come back unchanged.
  const std::vector<std::string> names = {"Say \"hi\"\\", std::string("tab\there\x01\x1f"),
                                          std::string("bad \xff\xfe utf8"), "日本語 卓"};
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each name gets a CID of its own, so each is a source of its own with its own new_source
    // event. Under one shared CID they would be one source changing its name.
    frames.push_back(data_frame(0.01 * static_cast<double>(i), 1, 0, DESK_A,
                                static_cast<std::uint8_t>(i), 100, names[i]));
  }
  const std::string capture = file("names.pcap");
  write_capture(capture, frames);
  const Outcome outcome = run({"--read", QString::fromStdString(capture), "--events", "-"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const auto lines = only(json_lines(outcome.out), {"new_source"});
  ASSERT_EQ(lines.size(), names.size());
  EXPECT_EQ(lines[0].at("name"), names[0]);
  EXPECT_EQ(lines[1].at("name"), names[1]);
  // The two invalid bytes are replaced one by one and the text around them is kept.
  EXPECT_EQ(lines[2].at("name"), "bad \xef\xbf\xbd\xef\xbf\xbd utf8");  // U+FFFD each
  EXPECT_EQ(lines[3].at("name"), names[3]);
}

// A capture cut in the middle of a frame: the events up to the damage, one error line, status 1.
TEST_F(ProbeTest, ADamagedCaptureGivesEventsUpToTheDamageThenOneErrorLine) {
  std::vector<Frame> frames;
  // Three universes, one frame each, so that the events show how far the reading got.
  for (int u = 1; u <= 3; ++u) {
    frames.push_back(data_frame(0.01 * u, u, 0));
  }
  const std::string capture = file("cut.pcap");
  write_capture(capture, frames);
  // A frame with 512 slots is far longer than 40 bytes, so the cut falls inside the third frame
  // and leaves the first two whole.
  std::filesystem::resize_file(capture, std::filesystem::file_size(capture) - 40);
  const Outcome outcome = run({"--read", QString::fromStdString(capture), "--events", "-"});
  EXPECT_EQ(outcome.exit_code, 1);
  const auto lines = only(json_lines(outcome.out), SOURCE_TABLE);
  // Universe 3 lies in the damaged frame and must not appear.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("universe"), 2);
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_NE(outcome.err.find("cut.pcap"), std::string::npos) << outcome.err;
}

// Fragments and other traffic are skipped and counted; the shared capture's four datagrams
// are read.
TEST_F(ProbeTest, SkippedFramesAreCountedByReason) {
  const Outcome shared = run({"--read", TESSARA_TEST_DATA "/sacn-mixed-4.pcapng", "--summary"});
  ASSERT_EQ(shared.exit_code, 0) << shared.err;
  const Json s = json_lines(shared.out).at(0);
  EXPECT_EQ(s.at("datagrams_total"), 4);
  EXPECT_EQ(s.at("streams").size(), 2u);

  // A capture with a fragment and a datagram to another port among sACN.
  const std::string capture = file("mixed.pcap");
  {
    capture::CaptureWriter writer(capture);
    DatagramInfo info;
    info.source_ip = IpAddress::v4(DESK_A);
    info.destination_ip = IpAddress::v4(group_of(1));
    info.receive_time = T0;
    const Frame f = data_frame(0, 1, 0);
    writer.write(f.payload, info);
    // The payload is the same valid sACN as before; the port alone makes this a frame to skip.
    writer.write(f.payload, info, 6454);  // another protocol's port
    auto fragment = capture::build_ethernet_frame(f.payload, info, 5568);
    // The Ethernet header takes 14 bytes, and byte 6 of the IPv4 header after it holds the
    // fragment flags. 0x20 is the bit for "more fragments".
    fragment[14 + 6] |= 0x20;  // more fragments follow
    writer.write_frame(fragment, T0);
    writer.close();
  }
  const Outcome mixed = run({"--read", QString::fromStdString(capture), "--summary"});
  ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
  const Json m = json_lines(mixed.out).at(0);
  // Of the three frames written one is read. The other two appear under their reasons and not
  // among the datagrams.
  EXPECT_EQ(m.at("datagrams_total"), 1);
  EXPECT_EQ(m.at("capture").at("skipped_by_reason").at("other_port"), 1);
  EXPECT_EQ(m.at("capture").at("skipped_by_reason").at("fragment"), 1);
}

// One datagram of a scenario.
struct Send {
  // Seconds from T0, which frame_of adds. The other fields start as an ordinary level packet of
  // one desk, so that a scenario names just what differs.
  double time;
  int universe = 1;
  int sequence = 0;
  std::uint8_t options = 0;
  std::uint8_t start_code = 0;
  int sync_address = 0;
  std::uint32_t source = DESK_A;
  std::uint32_t destination = 0;  // 0: the universe's group
  std::uint8_t cid = 1;
};

// Turns a Send into a frame ready for the capture. The sequence number is reduced to one byte
// here, so callers can simply count on: 256 becomes 0.
Frame frame_of(const Send& s) {
  e131::DataPacketFields fields;
  fields.universe = s.universe;
  fields.sequence = s.sequence % 256;
  fields.options = s.options;
  fields.start_code = s.start_code;
  fields.sync_address = s.sync_address;
  fields.source_name = "Desk A";
  fields.cid = cid_of(s.cid);
  // With start code 0xdd the slots hold a priority per address rather than levels, so they get
  // 100, a usual priority.
  const std::vector<std::uint8_t> slots(512, s.start_code == 0xdd ? 100 : 50);
  return {T0 + s.time, e131::build_data_packet(fields, slots), s.source,
          s.destination != 0 ? s.destination : group_of(s.universe)};
}

// `count` packets of universe 1 at 10 Hz from `from` seconds, sequence numbers from `first`.
std::vector<Frame> steady(double from, int count, int first = 0, Send base = Send{0}) {
  std::vector<Frame> frames;
  for (int n = 0; n < count; ++n) {
    // The rest of `base` is copied, but its time and sequence are overwritten below. steady(0.5,
    // 5, 8) therefore gives packets at 0.5 to 0.9 s numbered 8 to 12, whatever time `base` was
    // made with.
    Send s = base;
    s.time = from + 0.1 * n;
    s.sequence = first + n;
    frames.push_back(frame_of(s));
  }
  return frames;
}

void append(std::vector<Frame>& to, const std::vector<Frame>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Needed after frames of several senders were appended block by block: written in that order, the
// capture's time would jump back at the start of each block. The sort is stable, so frames of the
// same time keep the order in which they were added.
void sort_by_time(std::vector<Frame>& frames) {
  std::stable_sort(frames.begin(), frames.end(),
                   [](const Frame& a, const Frame& b) { return a.time < b.time; });
}

// With a `text`, an event of this kind must have "text" in its detail, or at() throws. Without
// one, the kind alone is enough.
bool has_event(const std::vector<Json>& events, const std::string& kind,
               const std::string& text = "") {
  return std::any_of(events.begin(), events.end(), [&](const Json& e) {
    if (e.at("event") != kind) {
      return false;
    }
    return text.empty() ||
           e.at("detail").at("text").get<std::string>().find(text) != std::string::npos;
  });
}

// Each scenario is a capture made here; what the analysis saw comes out through --events (and,
// where a count tells it, --summary).
TEST_F(ProbeTest, ScenariosComeOutThroughTheEvents) {
  // `frames` makes the capture when the scenario's turn comes. `check` gets the events without the
  // summary line, which is passed beside them.
  struct Scenario {
    const char* name;
    std::function<std::vector<Frame>()> frames;
    std::function<void(const std::vector<Json>& events, const Json& summary)> check;
  };
  const std::vector<Scenario> scenarios = {
      {"gap",
       [] {
         auto f = steady(0, 5);
         append(f, steady(0.5, 5, 8));  // 5, 6, 7 never came
         return f;
       },
       [](const auto& events, const Json& summary) {
         EXPECT_TRUE(has_event(events, "sequence_error_burst", "gap of 3"));
         EXPECT_TRUE(has_event(events, "sequence_errors"));
         EXPECT_EQ(summary.at("streams")[0].at("sequence_totals").at("lost"), 3);
         // The figures come as numbers beside the text.
         for (const Json& e : events) {
           if (e.at("event") == "sequence_error_burst") {
             EXPECT_EQ(e.at("detail").at("lost"), 3);
           } else if (e.at("event") == "sequence_errors") {
             EXPECT_EQ(e.at("detail").at("gaps"), 1);
             EXPECT_EQ(e.at("detail").at("lost"), 3);
           } else if (e.at("event") == "stream_started") {
             EXPECT_TRUE(e.at("detail").at("priority").is_number_integer());
           }
         }
       }},
      {"duplicate",
       [] {
         // The numbers run 0 to 4 and then 4 to 8, so a single packet repeats its predecessor and
         // the rest go on normally.
         auto f = steady(0, 5);
         append(f, steady(0.5, 5, 4));  // 4 again
         return f;
       },
       [](const auto& events, const Json& summary) {
         EXPECT_TRUE(has_event(events, "sequence_error_burst", "duplicate"));
         EXPECT_EQ(summary.at("streams")[0].at("sequence_totals").at("duplicates"), 1);
       }},
      {"out of order",
       [] {
         // 3 after 5 is a step of -2. E1.31 treats a small step back as a late packet, so this is
         // out of order and not a restart.
         auto f = steady(0, 6);
         append(f, steady(0.6, 1, 3));  // 3 after 5
         return f;
       },
       [](const auto& events, const Json& summary) {
         EXPECT_TRUE(has_event(events, "sequence_error_burst", "out_of_order"));
         EXPECT_EQ(summary.at("streams")[0].at("sequence_totals").at("out_of_order"), 1);
       }},
      {"restart",
       [] {
         // 0 after 59 is a step of -59, beyond the range in which E1.31 takes a packet for a late
         // one, so it is a fresh start and no error. The long first run matters: after only six
         // packets, 0 would follow 5 and look merely late.
         auto f = steady(0, 60);
         append(f, steady(6.0, 5, 0));  // the sender started again from 0
         return f;
       },
       [](const auto& events, const Json& summary) {
         EXPECT_FALSE(has_event(events, "sequence_error_burst"));
         EXPECT_EQ(summary.at("streams")[0].at("sequence_totals").at("restarts"), 1);
       }},
      {"terminate",
       [] {
         auto f = steady(0, 10);
         // The time given here has no effect, as steady sets its own. The three packets with the
         // option set carry on the sequence from 10 to 12.
         Send end{1.0};
         end.options = e131::OPTION_STREAM_TERMINATED;
         append(f, steady(1.0, 3, 10, end));
         return f;
       },
       [](const auto& events, const Json& summary) {
         EXPECT_TRUE(has_event(events, "stream_terminated"));
         EXPECT_EQ(summary.at("streams")[0].at("state"), "terminated");
       }},
      {"terminated twice, then silent past the timing window",
       [] {
         Send end{0};
         end.options = e131::OPTION_STREAM_TERMINATED;
         auto f = steady(0, 20);  // levels until 1.9 s
         append(f, steady(2.0, 3, 20, end));
         append(f, steady(3.0, 10, 23));  // back, 1.1 s after the last levels
         append(f, steady(4.0, 3, 33, end));
         Send other{0};
         other.universe = 2;
         other.cid = 2;
         // Universe 2 keeps the capture's clock going. At 19.9 s the last 10 s begin at 9.9 s,
         // long after universe 1 sent its last packet at 4.2 s.
         append(f, steady(0, 200, 0, other));  // the capture runs on until 19.9 s
         sort_by_time(f);
         return f;
       },
       [](const auto&, const Json& summary) {
         const Json& s = summary.at("streams")[0];
         EXPECT_EQ(s.at("state"), "terminated");
         // 20 and 10 packets with levels, and twice 3 that end the stream, make 36. The 6 ending
         // packets count as two terminations, one for each group of three.
         EXPECT_EQ(s.at("packets_total"), 36);
         EXPECT_EQ(s.at("terminated_packets_total"), 6);
         EXPECT_EQ(s.at("terminations_total"), 2);
         // The window holds nothing of it any more; its life does.
         EXPECT_EQ(s.at("rate_hz_last_10s"), 0.0);
         EXPECT_EQ(s.at("interval_max_last_10s"), 0.0);
         // The 30 packets with levels leave 29 intervals between them: 19 and 9 of 0.1 s and one
         // of 1.1 s, together 3.9 s. The terminating packets do not divide that long interval, or
         // the longest one would be shorter than 1.1 s.
         EXPECT_EQ(s.at("intervals_total"), 29);
         EXPECT_EQ(s.at("slow_intervals_total"), 0);  // 1.1 s is within the keep-alive limit
         EXPECT_NEAR(s.at("interval_min_lifetime").get<double>(), 0.1, 1e-5);
         EXPECT_NEAR(s.at("interval_max_lifetime").get<double>(), 1.1, 1e-5);
         EXPECT_NEAR(s.at("interval_mean_lifetime").get<double>(), 3.9 / 29, 1e-5);
         EXPECT_NEAR(summary.at("streams")[1].at("rate_hz_last_10s").get<double>(), 10.0, 0.2);
         const Json& universes = summary.at("universes");
         ASSERT_EQ(universes.size(), 2u);
         EXPECT_EQ(universes[0].at("sources"), 0);
         EXPECT_EQ(universes[1].at("sources"), 1);
         EXPECT_EQ(summary.at("time"), "2026-06-16T08:53:39.900Z");
       }},
      {"0xdd start and stop",
       [] {
         auto f = steady(0, 60);
         // The levels run on to 5.9 s while the last 0xdd packet comes at 0.95 s, so the stop must
         // be noticed while the universe itself is still being sent.
         Send pap{0.05};
         pap.start_code = 0xdd;
         append(f, steady(0.05, 10, 0, pap));  // for one second only
         sort_by_time(f);
         return f;
       },
       [](const auto& events, const Json&) {
         EXPECT_TRUE(has_event(events, "pap_started"));
         EXPECT_TRUE(has_event(events, "pap_stopped"));
       }},
      {"sync lost",
       [] {
         // Each data packet names universe 7 as its sync address, and the sync packets go to that
         // universe's group. After the last of them, at 0.95 s, the data still asks for
         // synchronisation until 5.9 s.
         Send synced{0};
         synced.sync_address = 7;
         auto f = steady(0, 60, 0, synced);
         for (int n = 0; n < 10; ++n) {  // sync packets for the first second only
           f.push_back({T0 + 0.1 * n + 0.05,
                        tessara::testing::sync_packet(cid_of(1), 7, static_cast<std::uint8_t>(n)),
                        DESK_A, group_of(7)});
         }
         sort_by_time(f);
         return f;
       },
       [](const auto& events, const Json&) {
         // Two kinds of line can carry the name sync_lost, and the one with a severity is passed
         // over. The plain event is the one whose detail is checked for the address.
         const auto lost = std::find_if(events.begin(), events.end(), [](const Json& e) {
           return e.at("event") == "sync_lost" && !e.contains("severity");  // not the finding
         });
         ASSERT_NE(lost, events.end());
         EXPECT_EQ(lost->at("detail").at("sync_address"), 7);
       }},
      {"wrong group",
       [] {
         // The packets say universe 1 but are sent to the group of universe 4.
         Send wrong{0};
         wrong.destination = group_of(4);
         return steady(0, 10, 0, wrong);
       },
       [](const auto& events, const Json&) { EXPECT_TRUE(has_event(events, "wrong_group")); }},
      {"unicast",
       [] {
         Send direct{0};
         direct.destination = 0x0a000063;  // 10.0.0.99
         return steady(0, 10, 0, direct);
       },
       [](const auto& events, const Json&) { EXPECT_TRUE(has_event(events, "unicast")); }},
      {"a cid on two addresses",
       [] {
         auto f = steady(0, 30);
         // The CID is left at its default, the same as that of the first sender, while the address
         // and the universe differ. The two streams overlap in time, so this is not one desk that
         // has moved.
         Send other{0.05};
         other.source = DESK_B;
         other.universe = 2;
         append(f, steady(0.05, 30, 0, other));
         sort_by_time(f);
         return f;
       },
       [](const auto& events, const Json&) {
         EXPECT_TRUE(has_event(events, "cid_on_several_addresses"));
       }},
      {"discovery with pages",
       [] {
         // The first page lists universes 1 to 512 and the second 513 and 600, 514 in all. Both
         // give 1 as the number of the last page, pages counting from 0, so the list is complete
         // once both have come. They go to the group of universe 64214, which E1.31 sets aside for
         // discovery.
         std::vector<int> first(512);
         std::iota(first.begin(), first.end(), 1);
         auto f = steady(0, 10);
         const std::uint32_t discovery_group = group_of(64214);
         f.push_back({T0 + 0.02,
                      tessara::testing::discovery_packet(cid_of(1), "Desk A", 0, 1, first), DESK_A,
                      discovery_group});
         f.push_back({T0 + 0.03,
                      tessara::testing::discovery_packet(cid_of(1), "Desk A", 1, 1, {513, 600}),
                      DESK_A, discovery_group});
         sort_by_time(f);
         return f;
       },
       [](const auto&, const Json& summary) {
         ASSERT_EQ(summary.at("discovery").size(), 1u);
         const Json& d = summary.at("discovery")[0];
         EXPECT_EQ(d.at("complete"), true);
         EXPECT_EQ(d.at("universes").size(), 514u);
         EXPECT_EQ(d.at("universes").back(), 600);
       }},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // The names contain blanks and commas, which do no harm: QProcess hands the arguments over one
    // by one, without a shell.
    const std::string capture = file(std::string(scenario.name) + ".pcap");
    write_capture(capture, scenario.frames());
    const Outcome outcome =
        run({"--read", QString::fromStdString(capture), "--events", "-", "--summary"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    auto lines = json_lines(outcome.out);
    ASSERT_FALSE(lines.empty());
    // Events and summary share standard output, and the summary is the last line. It is copied
    // because pop_back below destroys the original.
    const Json summary = lines.back();
    ASSERT_EQ(summary.at("event"), "summary");
    lines.pop_back();
    scenario.check(lines, summary);
  }
}

// Live: a recorded run read back gives the same events and stream figures as it gave live.
TEST_F(ProbeTest, ARecordedRunReadBackGivesTheSameEventsAndSummary) {
  const std::uint16_t port = tessara::testing::test_port();
  const std::string recording = file("live.pcap");
  const std::string live_events = file("live.jsonl");
  QProcess probe;
  probe.start(TESSARA_PROBE, {"--iface", "127.0.0.1", "--port", QString::number(port),
                              "--universes", "1-3", "--record", QString::fromStdString(recording),
                              "--events", QString::fromStdString(live_events), "--summary"});
  ASSERT_TRUE(probe.waitForStarted());
  // Wait for the probe to listen: its socket-set lines go to standard error.
  ASSERT_TRUE(tessara::testing::wait_until(
      [&] {
        // This test runs no event loop, so waiting here is what lets QProcess take in output and
        // notice an ended process. The state is part of the condition so that a probe that fails
        // to start ends the wait at once; the assertion after it tells the two apart.
        probe.waitForReadyRead(50);
        return probe.readAllStandardError().contains("[sACN]") ||
               probe.state() != QProcess::Running;
      },
      std::chrono::milliseconds(20000)));
  ASSERT_EQ(probe.state(), QProcess::Running);

  // Different loop-back addresses make the two desks appear as senders with different source
  // addresses.
  tessara::testing::LoopbackSender desk_a("127.0.0.2");
  tessara::testing::LoopbackSender desk_b("127.0.0.3");
  const std::vector<std::uint8_t> levels(512, 200);
  // Twenty rounds of two desks on two universes are 80 packets in four streams. The short pause
  // after each round spreads them out, so that there are intervals to compare.
  for (int n = 0; n < 20; ++n) {
    for (int u = 1; u <= 2; ++u) {
      e131::DataPacketFields fields;
      fields.universe = u;
      fields.sequence = n;
      fields.source_name = "Desk A";
      fields.cid = cid_of(1);
      desk_a.send(e131::build_data_packet(fields, levels), universe_group(u), port);
      fields.source_name = "Desk B";
      fields.cid = cid_of(2);
      fields.priority = 90;
      desk_b.send(e131::build_data_packet(fields, levels), universe_group(u), port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // All four new sources reported, then stop the probe before anything times out.
  ASSERT_TRUE(tessara::testing::wait_until(
      [&] {
        // The file is read as raw text because the probe is still writing it and its last line may
        // be incomplete. Counting the quoted kind is enough to know that the sources were seen.
        std::ifstream in(live_events);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::size_t found = 0;
        for (auto at = text.find("\"new_source\""); at != std::string::npos;
             at = text.find("\"new_source\"", at + 1)) {
          ++found;
        }
        return found >= 4;
      },
      std::chrono::milliseconds(20000)));
  ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
  // The signal lets the probe finish in order: the summary read below is printed at its end.
  ASSERT_TRUE(probe.waitForFinished(20000));
  EXPECT_EQ(probe.exitCode(), 0);
  const Json live_summary = json_lines(probe.readAllStandardOutput().toStdString()).at(0);

  const std::string replay_events = file("replay.jsonl");
  // The recording holds frames to the test's own port. Without the same --port here they would be
  // skipped as belonging to another port.
  const Outcome replay =
      run({"--read", QString::fromStdString(recording), "--port", QString::number(port), "--events",
           QString::fromStdString(replay_events), "--summary"});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  // Joins happen only live; the rest must match.
  const std::set<std::string> compared = {"new_source",       "timeout",
                                          "recover",          "stream_started",
                                          "priority_changed", "sequence_error_burst"};
  const auto live = only(read_events(live_events), compared);
  const auto replayed = only(read_events(replay_events), compared);
  ASSERT_EQ(kinds_of(live), kinds_of(replayed));
  // Whole objects are compared, times included, so the recording must keep when each packet was
  // received and not just its contents.
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(live[i], replayed[i]) << i;
  }
  const Json replay_summary = json_lines(replay.out).at(0);
  ASSERT_EQ(live_summary.at("streams").size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    Json a = live_summary.at("streams")[i];
    Json b = replay_summary.at("streams")[i];
    const std::vector<const char*> intervals = {"interval_max_last_10s", "interval_p99_last_10s",
                                                "interval_min_lifetime", "interval_mean_lifetime",
                                                "interval_max_lifetime"};
    for (const char* key : intervals) {  // microseconds in the file
      // An interval is the difference of two times, and each may be off by up to a microsecond
      // once stored, hence the tolerance of two. These keys are then removed so that what is left
      // can be compared exactly.
      EXPECT_NEAR(a.at(key).get<double>(), b.at(key).get<double>(), 2e-6) << key;
    }
    // The live clock ran on after the traffic: state and rate differ.
    for (const char* key : intervals) {
      a.erase(key);
      b.erase(key);
    }
    // Live, every packet came in on the loop-back interface; a capture does not know it.
    ASSERT_EQ(a.at("interfaces").size(), 1u);
    EXPECT_EQ(a.at("interfaces")[0].at("interface"), "lo");
    EXPECT_EQ(a.at("interfaces")[0].at("packets_total"), a.at("packets_total"));
    for (const char* key : {"state", "rate_hz_last_10s", "interfaces"}) {
      a.erase(key);
      b.erase(key);
    }
    EXPECT_EQ(a, b);
  }
  Json live_universes = live_summary.at("universes");
  Json replay_universes = replay_summary.at("universes");
  // Both sides are changed in place through the pointers, so that the comparison after the loop
  // covers everything else.
  for (Json* universes : {&live_universes, &replay_universes}) {
    for (Json& u : *universes) {
      u["merge"].erase("joined");  // a capture does not know what was joined
    }
  }
  EXPECT_EQ(live_universes, replay_universes);
}

// A full disk stops the recording with one error event; monitoring goes on until the probe is
// stopped, and its status is then 1.
TEST_F(ProbeTest, AFullDiskStopsRecordingButNotMonitoring) {
  const std::uint16_t port = tessara::testing::test_port(2);
  const std::string events = file("full.jsonl");
  QProcess probe;
  // On Linux each write to /dev/full fails as if the disk had no space left, so the recording can
  // be opened but not written.
  probe.start(TESSARA_PROBE,
              {"--iface", "127.0.0.1", "--port", QString::number(port), "--universes", "1",
               "--record", "/dev/full", "--events", QString::fromStdString(events), "--summary"});
  ASSERT_TRUE(probe.waitForStarted());
  tessara::testing::LoopbackSender sender("127.0.0.2");
  e131::DataPacketFields fields;
  fields.source_name = "Desk A";
  const std::vector<std::uint8_t> levels(512, 1);
  const auto text = [&] {
    std::ifstream in(events);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The result is kept and asserted only after the probe has been stopped, so that a failure does
  // not leave the test while the probe is still running.
  const bool both = tessara::testing::wait_until(
      [&] {
        // Nothing waits for the probe to listen, and packets sent before it has joined are lost.
        // Sending therefore goes on until both events are in the file.
        fields.sequence = (fields.sequence + 1) % 256;
        sender.send(e131::build_data_packet(fields, levels), universe_group(1), port);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string t = text();
        return t.find("\"record_error\"") != std::string::npos &&
               t.find("\"new_source\"") != std::string::npos;
      },
      std::chrono::milliseconds(20000));
  ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
  ASSERT_TRUE(probe.waitForFinished(20000));
  ASSERT_TRUE(both) << text();
  const auto lines = read_events(events);
  // Many packets arrive after the first failed write, so a single event shows that the error is
  // not reported again for each of them.
  EXPECT_EQ(only(lines, {"record_error"}).size(), 1u);
  // The failure is said on standard error and in the summary, and the status tells it.
  EXPECT_EQ(probe.exitCode(), 1);
  const std::string err = probe.readAllStandardError().toStdString();
  EXPECT_NE(err.find("tessara-probe: recording stopped: /dev/full"), std::string::npos) << err;
  const Json summary = json_lines(probe.readAllStandardOutput().toStdString()).at(0);
  EXPECT_EQ(summary.at("recording").at("file"), "/dev/full");
  EXPECT_EQ(summary.at("recording").at("failed"), true);
  EXPECT_NE(summary.at("recording").at("error").get<std::string>().find("/dev/full"),
            std::string::npos);
}

// Passive mode reports traffic for a group nobody here joined.
TEST_F(ProbeTest, PassiveModeFindsTrafficThatNobodyJoined) {
  const std::uint16_t port = tessara::testing::test_port(1);
  const std::string events = file("passive.jsonl");
  QProcess probe;
  probe.start(TESSARA_PROBE,
              {"--iface", "127.0.0.1", "--port", QString::number(port), "--universes", "1",
               "--passive", "--events", QString::fromStdString(events)});
  ASSERT_TRUE(probe.waitForStarted());
  std::string err;
  ASSERT_TRUE(tessara::testing::wait_until(
      [&] {
        probe.waitForReadyRead(50);
        // The text is collected over the rounds, because a message may arrive in two pieces.
        err += probe.readAllStandardError().toStdString();
        return err.find("受信ソケット起動") != std::string::npos ||
               probe.state() != QProcess::Running;
      },
      std::chrono::milliseconds(20000)));
  // The probe goes on without the permission to capture, so what this test is about cannot happen;
  // it is skipped, after the probe has been stopped.
  if (err.find("going on without passive mode") != std::string::npos) {
    ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
    probe.waitForFinished(20000);
    GTEST_SKIP() << "no capture permission here: " << err;
  }
  tessara::testing::LoopbackSender sender("127.0.0.2");
  e131::DataPacketFields fields;
  // The probe joins universe 1 alone, so packets for universe 9 can be reported just through the
  // passive capture.
  fields.universe = 9;
  fields.source_name = "Flooded";
  const std::vector<std::uint8_t> levels(512, 1);
  const bool found = tessara::testing::wait_until(
      [&] {
        fields.sequence = (fields.sequence + 1) % 256;
        sender.send(e131::build_data_packet(fields, levels), universe_group(9), port);
        std::ifstream in(events);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // A search in the raw text, which relies on "universe" directly following the event's kind
        // and on there being no blanks. The finished file is parsed properly further down.
        return text.find("\"unjoined_traffic\",\"universe\":9,") != std::string::npos;
      },
      std::chrono::milliseconds(20000));
  ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
  ASSERT_TRUE(probe.waitForFinished(20000));
  EXPECT_EQ(probe.exitCode(), 0);
  ASSERT_TRUE(found);
  const auto lines = read_events(events);
  // Other tests running beside this one in the same namespace may flood groups of their own.
  const auto finding = std::find_if(lines.begin(), lines.end(), [](const Json& e) {
    return e.at("event") == "unjoined_traffic" && e.at("universe") == 9;
  });
  ASSERT_NE(finding, lines.end());
  EXPECT_EQ(finding->at("severity"), "warning");
}

// Whether the process `pid` holds `path` open.
bool holds_open(qint64 pid, const std::string& path) {
  // Errors are taken through `error`, so a process that has already gone gives an empty listing
  // and the answer is false. A descriptor closed between the listing and the reading gives an
  // empty path, which matches nothing.
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == path) {
      return true;
    }
  }
  return false;
}

// A missing file reads as an empty text, which the tests that expect "kept" also notice.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A FIFO whose writer never comes: SIGTERM and SIGINT still end the probe at once, the usual
// way (status 0, the summary), and the events file is left as it was.
TEST_F(ProbeTest, AFifoWithNoWriterStillEndsOnASignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::string fifo = file("feed" + std::to_string(signal));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string events = file("fifo.jsonl");
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the probe starts.
    std::ofstream(events) << "kept\n";
    QProcess probe;
    probe.start(TESSARA_PROBE, {"--read", QString::fromStdString(fifo), "--events",
                                QString::fromStdString(events), "--summary"});
    ASSERT_TRUE(probe.waitForStarted());
    // The signal must arrive while the probe is waiting for data, not while it is still starting.
    // A blocking open of a FIFO does not return until a writer comes and shows no descriptor until
    // then, so this also proves that the probe got past the open without one.
    ASSERT_TRUE(tessara::testing::wait_until([&] { return holds_open(probe.processId(), fifo); },
                                             std::chrono::milliseconds(20000)));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(probe.processId()), signal);
    ASSERT_TRUE(probe.waitForFinished(20000));
    // This is the real limit. The 20 s of the wait above just keep a hanging probe from stopping
    // the whole run.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    const Json summary = json_lines(probe.readAllStandardOutput().toStdString()).at(0);
    EXPECT_EQ(summary.at("datagrams_total"), 0);
    EXPECT_EQ(summary.at("capture").at("frames"), 0);
    // The old text is still there, so the events file was neither emptied nor added to while no
    // input came.
    EXPECT_EQ(file_text(events), "kept\n");
  }
}

// An input that cannot be read fails before any output is made: the events file keeps what it
// held, nothing is printed on standard output, and one line on standard error says why.
TEST_F(ProbeTest, NoOutputIsTouchedWhenTheInputCannotBeRead) {
  const std::string junk = file("junk.pcap");
  std::ofstream(junk) << "not a capture at all";
  const std::string empty = file("empty.pcap");
  // Creates an empty file through a temporary. With parentheses instead of braces the statement
  // would be read as the declaration of a variable called `empty`.
  std::ofstream{empty};
  struct Case {
    const char* what;
    std::string path;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"missing", file("missing.pcap"), "No such file"},
      {"a directory", dir_.path().toStdString(), "Is a directory"},
      {"not a capture", junk, "not a pcap or pcapng capture"},
      {"empty", empty, "empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string events = file("kept.jsonl");
    // Written again for each case, so that one case cannot spoil the next.
    std::ofstream(events) << "kept\n";
    const Outcome outcome = run({"--read", QString::fromStdString(c.path), "--events",
                                 QString::fromStdString(events), "--summary"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(file_text(events), "kept\n");
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
  }
}

// Loop-back captures from BSD and macOS, and a pcapng whose second interface is of a link type
// we cannot take apart: read, its frames counted as skipped, and not taken for damage.
// E1.31's neighbours in a capture are named, each under its own kind, with an info finding that
// names the sender; LLRP comes on its own port. None counts as invalid.
TEST_F(ProbeTest, NeighboursOfE131AreNamedNotInvalid) {
  const std::string capture = file("neighbours.pcap");
  {
    capture::CaptureWriter writer(capture);
    DatagramInfo info;
    info.source_ip = IpAddress::v4(DESK_A);
    info.destination_ip = IpAddress::v4(group_of(1));
    info.receive_time = T0;
    const Frame f = data_frame(0, 1, 0);
    writer.write(f.payload, info);
    // A copy of a valid packet in which the root vector alone is changed, so nothing else can be
    // the reason for how it is classed.
    std::vector<std::uint8_t> draft = f.payload;
    draft[20] = 0;
    draft[21] = 3;  // the drafts' root vector
    writer.write(draft, info);
    // LLRP: E1.33's long root length, vector 10, on port 5569 to the request group.
    std::vector<std::uint8_t> llrp(f.payload.begin(), f.payload.begin() + 60);
    // The long form has three length bytes after the flags instead of one, so the vector begins at
    // byte 19 and its last byte is 22, one later than in E1.31. The length counts from byte 16: 60
    // - 16 = 44.
    llrp[16] = 0xf0;
    llrp[17] = 0;
    llrp[18] = 44;
    llrp[19] = llrp[20] = llrp[21] = 0;
    llrp[22] = 0x0a;
    info.destination_ip = IpAddress::v4(0xeffffa85u);  // 239.255.250.133
    info.source_ip = IpAddress::v4(DESK_B);
    writer.write(llrp, info, e131::LLRP_PORT);
    writer.write(llrp, info, 6454);  // another protocol's port: skipped
    writer.close();
  }
  const Outcome outcome = run({"--read", QString::fromStdString(capture), "--summary"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const Json s = json_lines(outcome.out).back();
  // The ordinary packet, the draft one and the LLRP one on its own port. The fourth frame is
  // skipped and not counted as a datagram.
  EXPECT_EQ(s.at("datagrams_total"), 3);
  EXPECT_TRUE(s.at("datagrams_invalid_total").empty()) << s.at("datagrams_invalid_total");
  const Json& other = s.at("datagrams_other_acn_total");
  EXPECT_EQ(other.at("draft_sacn"), 1);
  EXPECT_EQ(other.at("llrp"), 1);
  // Kinds that were not seen are still listed, with 0.
  EXPECT_EQ(other.at("secure_sacn"), 0);
  EXPECT_EQ(other.at("rdmnet"), 0);
  std::map<std::string, std::string> named;
  for (const Json& f : s.at("findings")) {
    // A finding without an address is entered with an empty one instead of throwing. If a kind
    // comes more than once, the last finding stays.
    named[f.at("event")] = f.value("ip", "");
  }
  // at() throws when there is no finding of that kind, so these lines also check that both were
  // made.
  EXPECT_EQ(named.at("draft_sacn"), "10.0.0.5");
  EXPECT_EQ(named.at("llrp"), "10.0.0.6");
  EXPECT_EQ(named.count("malformed"), 0u);
}

// One capture with three interfaces of different link types, their packets interleaved. The two
// loop-back kinds must give the same streams as Ethernet would, and the third must cost nothing
// but its own frames.
TEST_F(ProbeTest, LoopbackAndMixedLinkTypeCapturesAreRead) {
  const auto ethernet = [](const Frame& f) {
    DatagramInfo info;
    info.source_ip = IpAddress::v4(f.source);
    info.source_port = 50000;
    info.destination_ip = IpAddress::v4(f.destination);
    return capture::build_ethernet_frame(f.payload, info, 5568);
  };
  const auto with_family = [&](std::vector<std::uint8_t> family, const Frame& f) {
    const auto frame = ethernet(f);
    // The 14 bytes of the Ethernet header are dropped and the four bytes of the address family
    // take their place, which is how BSD loop-back frames begin. The IPv4 packet after them stays
    // as it was.
    family.insert(family.end(), frame.begin() + 14, frame.end());
    return family;
  };
  tessara::testing::PcapngWriter writer;
  writer.section();
  writer.interface(0);    // lo0 of macOS: the family in the writer's (little-endian) order
  writer.interface(147);  // something of a private link type
  writer.interface(108);  // lo0 of OpenBSD: the family in network order
  for (int n = 0; n < 5; ++n) {
    const Frame mac = data_frame(n * 0.1, 1, n);
    const Frame bsd = data_frame(n * 0.1 + 0.01, 2, n, DESK_B, 2, 100, "Desk B");
    // The first argument is the interface, numbered from 0 in the order of the calls above, and
    // the second the time in microseconds. The family is 2, IPv4, in both loop-back forms, written
    // {2, 0, 0, 0} in little-endian order and {0, 0, 0, 2} in network order.
    writer.packet(0, static_cast<std::uint64_t>(std::llround(mac.time * 1e6)),
                  with_family({2, 0, 0, 0}, mac));
    writer.packet(1, static_cast<std::uint64_t>(std::llround(mac.time * 1e6)), {1, 2, 3, 4});
    writer.packet(2, static_cast<std::uint64_t>(std::llround(bsd.time * 1e6)),
                  with_family({0, 0, 0, 2}, bsd));
  }
  const std::string capture = file("lo0.pcapng");
  writer.save(capture);
  const Outcome outcome = run({"--read", QString::fromStdString(capture), "--summary"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  // Frames of an unknown link type must not cause a message; they show up in the summary's count
  // alone.
  EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  const Json s = json_lines(outcome.out).at(0);
  EXPECT_EQ(s.at("datagrams_total"), 10);
  ASSERT_EQ(s.at("streams").size(), 2u);
  EXPECT_EQ(s.at("streams")[0].at("ip"), "10.0.0.5");
  EXPECT_EQ(s.at("streams")[1].at("ip"), "10.0.0.6");
  // Five rounds of three packets, of which the ten on the loop-back interfaces are read and five
  // are skipped.
  EXPECT_EQ(s.at("capture").at("frames"), 15);
  EXPECT_EQ(s.at("capture").at("skipped_by_reason").at("unknown_link_type"), 5);
}

// A capture whose clock stepped back (to 0, and below the latest time) keeps its times
// moving forwards: no event is dated 1970, and the steps are counted.
TEST_F(ProbeTest, TimeThatRunsBackwardsInACaptureIsHeldAtTheLatest) {
  // The frames are deliberately not sorted: after 0.0 to 0.9 s come one at time zero, one at 0.5
  // s, and then 1.0 s and later.
  std::vector<Frame> frames = steady(0, 10);
  Frame at_zero = data_frame(0, 2, 0, DESK_B, 2, 100, "Desk B");
  // data_frame adds T0 to its time, so the absolute 0 has to be set afterwards.
  at_zero.time = 0.0;
  frames.push_back(at_zero);
  Frame earlier = data_frame(0.5, 2, 1, DESK_B, 2, 100, "Desk B");
  frames.push_back(earlier);
  append(frames, steady(1.0, 10, 10));
  const std::string capture = file("backwards.pcap");
  write_capture(capture, frames);
  const Outcome outcome =
      run({"--read", QString::fromStdString(capture), "--events", "-", "--summary"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const auto lines = json_lines(outcome.out);
  for (const Json& line : lines) {
    // The fixed beginning allows 08:53:20 to 08:53:29, and the capture covers 20.0 to 21.9 s. The
    // summary is among these lines, so its time is checked too.
    EXPECT_EQ(line.at("time").get<std::string>().rfind("2026-06-16T08:53:2", 0), 0u) << line;
  }
  const Json& summary = lines.back();
  // Both zero and 0.5 s lie below 0.9 s, the latest time so far. The second is compared with that
  // latest time and not with the zero before it, or it would not count as a step back.
  EXPECT_EQ(summary.at("capture").at("time_steps_back"), 2);
  for (const Json& stream : summary.at("streams")) {
    EXPECT_EQ(stream.at("first_seen").get<std::string>().rfind("2026-", 0), 0u) << stream;
  }
}

// The reader of a live probe's events goes away: the probe ends within a second, with status 1,
// and says so (it does not die of SIGPIPE).
TEST_F(ProbeTest, ALiveProbeWhoseEventReaderHasGoneEndsWithStatus1) {
  const std::uint16_t port = tessara::testing::test_port(3);
  int pipe_ends[2];
  // Both ends close by themselves when the probe's program is loaded. If the probe kept a copy of
  // the read end, the pipe would still have a reader after this test closed its own, and nothing
  // would ever be noticed.
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);  // the probe gets the write end alone
  QProcess probe;
  const int write_end = pipe_ends[1];
  // Runs in the child just before the probe is loaded and puts the pipe in place of standard
  // output. The copy that dup2 makes does not carry the close-on-exec flag, so it stays open in
  // the probe.
  probe.setChildProcessModifier([write_end] { ::dup2(write_end, STDOUT_FILENO); });
  probe.start(TESSARA_PROBE, {"--iface", "127.0.0.1", "--port", QString::number(port),
                              "--universes", "1", "--events", "-"});
  ASSERT_TRUE(probe.waitForStarted());
  ::close(pipe_ends[1]);
  std::string err;
  ASSERT_TRUE(tessara::testing::wait_until(
      [&] {
        probe.waitForReadyRead(50);
        err += probe.readAllStandardError().toStdString();
        return err.find("[sACN]") != std::string::npos || probe.state() != QProcess::Running;
      },
      std::chrono::milliseconds(20000)));
  ASSERT_EQ(probe.state(), QProcess::Running) << err;
  // Taken before the read end is closed, so the measured time includes the whole reaction.
  const auto closed = std::chrono::steady_clock::now();
  ::close(pipe_ends[0]);
  ASSERT_TRUE(probe.waitForFinished(20000));
  // No packets are sent in this test, so the probe cannot rely on traffic to make it write and
  // find the pipe broken.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(1));
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.exitCode(), 1);
  err += probe.readAllStandardError().toStdString();
  EXPECT_NE(err.find("tessara-probe: the reader of the events has gone"), std::string::npos) << err;
}

// --ip reaches the sockets: 4 joins the IPv4 groups alone, 6 the IPv6 ones alone.
TEST_F(ProbeTest, IpChoosesTheFamilyOfTheGroupsJoined) {
  if (!tessara::testing::make_ipv6_link()) {
    GTEST_SKIP() << "needs a network namespace of its own with veth interfaces (root)";
  }
  struct Case {
    QString family;
    tessara::testing::SystemGroups expected;
  };
  // The expected numbers are IPv4 groups and then IPv6 groups. Universes 1 to 3 make three groups
  // in the chosen family and must make none in the other.
  for (const Case& c : {Case{"4", {3, 0}}, Case{"6", {0, 3}}}) {
    SCOPED_TRACE(c.family.toStdString());
    const auto& expected = c.expected;
    QProcess probe;
    probe.start(TESSARA_PROBE,
                {"--iface", "10.99.0.1", "--ip", c.family, "--universes", "1-3", "--port",
                 QString::number(tessara::testing::test_port()), "--duration", "30"});
    ASSERT_TRUE(probe.waitForStarted());
    const auto joined = [] { return tessara::testing::sacn_groups_on("tsr0"); };
    // The wait looks at the sum of both families, so groups joined in the wrong one end it as well
    // and the separate comparisons below then fail with the real numbers.
    EXPECT_TRUE(tessara::testing::wait_until(
        [&] { return joined().ipv4 + joined().ipv6 >= 3 || probe.state() != QProcess::Running; },
        std::chrono::milliseconds(20000)));
    EXPECT_EQ(joined().ipv4, expected.ipv4);
    EXPECT_EQ(joined().ipv6, expected.ipv6);
    ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
    EXPECT_TRUE(probe.waitForFinished(20000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  }
}

// Another program's socket on the port: the probe warns as the window does.
TEST_F(ProbeTest, AnotherSocketOnThePortIsWarnedAbout) {
  const std::uint16_t port = tessara::testing::test_port(1);
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not the probe's too
  ASSERT_GE(other, 0);
  // On Linux two UDP sockets can share a port if both ask for address reuse. Without it on this
  // side, the probe could not bind the port and there would be nothing to warn about.
  const int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  QProcess probe;
  probe.start(TESSARA_PROBE, {"--iface", "127.0.0.1", "--port", QString::number(port),
                              "--universes", "1", "--duration", "30"});
  ASSERT_TRUE(probe.waitForStarted());
  // The other socket belongs to this very test, so the warning must give its program name and its
  // own process number.
  const std::string expected = "tessara-probe: warning: UDP " + std::to_string(port) +
                               " is also open by 1 other socket(s): test_probe (pid " +
                               std::to_string(::getpid()) + ") on 0.0.0.0";
  std::string err;
  const bool warned = tessara::testing::wait_until(
      [&] {
        probe.waitForReadyRead(50);
        err += probe.readAllStandardError().toStdString();
        return err.find(expected) != std::string::npos || probe.state() != QProcess::Running;
      },
      std::chrono::milliseconds(20000));
  ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
  probe.waitForFinished(20000);
  ::close(other);
  // Checked last, so that the probe is stopped and the socket closed even when no warning came.
  EXPECT_TRUE(warned);
  EXPECT_NE(err.find(expected), std::string::npos) << err;
}

// A metrics port that another program listens on: one plain line, status 1, no output made.
TEST_F(ProbeTest, AMetricsPortInUseIsSaidPlainly) {
  const std::uint16_t port = tessara::testing::test_port(2);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string capture = file("one.pcap");
  // A capture that can be read, so that the port is the one thing left to fail.
  write_capture(capture, {data_frame(0, 1, 0)});
  // The first form gives no host and the second names the loop-back address on which the listener
  // sits. Both collide with it and must lead to the same message.
  for (const QString& metrics : {QString(":%1").arg(port), QString("127.0.0.1:%1").arg(port)}) {
    SCOPED_TRACE(metrics.toStdString());
    const Outcome outcome = run({"--read", QString::fromStdString(capture), "--metrics", metrics});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_FALSE(outcome.crashed);
    // Compared in full: the one line must stand alone, with nothing before or after it.
    EXPECT_EQ(outcome.err, "tessara-probe: port " + std::to_string(port) + " is in use\n");
  }
  ::close(listener);
}

}  // namespace
