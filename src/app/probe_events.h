#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/text_format.h"
#include "e131/types.h"

// Events of the headless probe as JSON lines, and the thread that writes them.

namespace tessara::probe {

using text::iso8601_utc;

// The canonical 8-4-4-4-12 lower-case form of a CID.
std::string cid_text(const Cid& cid);
// Dotted text of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t address);

// One reported event or finding.
struct Event {
  double time = 0.0;
  std::string event;  // snake_case kind
  std::optional<int> universe;
  std::optional<Cid> cid;
  std::optional<std::string> ip;
  std::optional<std::string> name;
  std::optional<std::string> severity;  // findings only
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
};

nlohmann::ordered_json to_json(const Event& event);
// One line of JSON, without the line feed. Invalid UTF-8 comes out as U+FFFD.
std::string to_json_line(const nlohmann::ordered_json& value);

// Writes lines to a file or standard output on its own thread "probe-events", so that a slow
// reader never holds up reception. The queue holds at most `capacity` lines: when it is full, a
// live probe drops the line and counts it (and writes one "events_dropped" line once there is
// room again), while a probe reading a capture waits for room.
class EventWriter {
 public:
  enum class WhenFull { Drop, Wait };

  // `path` "-" is `standard_output`. Throws std::runtime_error when the file cannot be created.
  EventWriter(const std::string& path, WhenFull when_full, std::size_t capacity = 65536,
              std::FILE* standard_output = stdout);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Any thread.
  void write(std::string line);
  // Writes what is queued and ends the thread. Idempotent.
  void close();

  std::uint64_t dropped() const;
  // The first write error, once one happened (later lines are discarded).
  std::optional<std::string> error() const;
  // Whether whoever read the lines has gone: a write found the pipe broken, or the other end of
  // a pipe or socket is closed (seen even when nothing was written). Until close().
  bool reader_gone() const;

 private:
  void run();

  std::FILE* file_ = nullptr;
  int fd_ = -1;
  bool owns_file_ = false;
  WhenFull when_full_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable has_lines_;
  std::condition_variable has_room_;
  std::deque<std::string> lines_;
  bool closing_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_drops_ = 0;
  std::optional<std::string> error_;
  int error_number_ = 0;
  std::thread thread_;
};

}  // namespace tessara::probe
