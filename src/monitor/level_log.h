#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "monitor/stream_analysis.h"

namespace tessara {

// One change of one address of a universe's merged output (the merge with 0xDD), with the source
// that wins the address after it.
struct LevelChange {
  double time = 0.0;
  int universe = 0;
  int address = 0;  // 1 to 512
  int level = 0;
  int previous = -1;  // -1: the first level seen at the address
  // The winner; an empty name, a zero CID, an unspecified address and priority -1 when nothing
  // sources it.
  std::string source_name;
  Cid source_cid{};
  IpAddress source_ip;  // shown whole, IPv6 included
  int priority = -1;    // the winning priority at the address (0xDD's where it applies)
};

// The level log as CSV: this header, then one line per change (level_log_line, ending in "\n").
inline constexpr std::string_view LEVEL_LOG_HEADER =
    "time,universe,address,level,previous,source_name,source_cid,source_ip,priority";
std::string level_log_line(const LevelChange& change);

// Tells the changes of the merged outputs handed to it: each address whose level differs from
// the last output of its universe, and the first level of an address once something sources
// it. Keeps one output per universe, at most MAX_UNIVERSES; others are left out and counted.
// One thread.
class OutputFollower {
 public:
  static constexpr std::size_t MAX_UNIVERSES = 4096;

  void follow(const analysis::UniverseMerge& merge, std::vector<LevelChange>& changes);
  void clear() { outputs_.clear(); }
  std::uint64_t universes_left_out() const { return left_out_; }

 private:
  std::unordered_map<int, std::array<std::int16_t, DMX_CHANNELS>> outputs_;  // -1: not seen
  std::uint64_t left_out_ = 0;
};

// Hands the changes of the merged output of some universes (none listed: every universe) to
// `sink`, in batches, on the analysis's feeding thread under its lock: the sink must be quick.
class LevelChangeObserver : public analysis::OutputObserver {
 public:
  using Sink = std::function<void(std::vector<LevelChange>& changes)>;
  LevelChangeObserver(std::vector<int> universes, Sink sink);

  bool wants(int universe) const override;
  void on_output(const analysis::UniverseMerge& merge) override;
  void on_clear() override { follower_.clear(); }

 private:
  std::vector<int> universes_;  // sorted
  Sink sink_;
  OutputFollower follower_;
  std::vector<LevelChange> batch_;
};

// Writes level changes to a CSV file (LEVEL_LOG_HEADER first) on a thread of its own,
// "level-log", so that a slow disk never holds up live analysis: `add` queues at most
// `max_queued` changes and drops (and counts) the rest, or waits for room when told to. With a size
// limit, a file that would grow past it moves to PATH.1 (older ones on to .2 ... up to `keep`) and
// a new one begins with the header, as the probe's recording does. A write error stops the log for
// good, with its reason.
//
// Threads: `add` on any thread (the analysis's feeding thread), the rest on any; `stop` writes
// what is queued and closes the file.
class LevelLogWriter {
 public:
  struct Options {
    std::uint64_t limit_bytes = 0;  // 0: no limit
    int keep = 4;
    std::size_t max_queued = std::size_t{1} << 16;
    // A capture read as fast as it goes waits for the disk rather than lose changes; live
    // reception never waits.
    bool wait_when_full = false;
  };
  struct Status {
    std::string path;
    std::uint64_t written = 0;  // changes in the files
    std::uint64_t dropped = 0;  // not written: the queue was full
    std::uint64_t rotations = 0;
    bool failed = false;
    std::string error;
  };

  // Creates the file at once: throws std::runtime_error when it cannot.
  LevelLogWriter(std::string path, Options options);
  ~LevelLogWriter();
  LevelLogWriter(const LevelLogWriter&) = delete;
  LevelLogWriter& operator=(const LevelLogWriter&) = delete;

  void add(std::span<const LevelChange> changes);
  void stop();
  Status status() const;

 private:
  void run();
  void open_file();  // on the writer's thread or in the constructor
  void write(const std::string& line);

  const Options options_;
  std::FILE* file_ = nullptr;  // the writer's thread's once started
  std::uint64_t file_bytes_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<LevelChange> queue_;
  Status status_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessara
