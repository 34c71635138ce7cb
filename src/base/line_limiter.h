#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessara {

// Keeps a storm of log lines from outgrowing the log: per tag, at most `per_second` lines are let
// through in each one-second window; the rest are counted, and when the window has passed a single
// line says how many there were: "[TAG] … and 9,874 more in the last second". Times are the
// caller's clock, in seconds. Not thread-safe: the caller serialises its calls.
class LineLimiter {
 public:
  explicit LineLimiter(int per_second = 200) : per_second_(per_second) {}

  // True when a line of `tag` at `level` may be written now. Writes the summary of an ended
  // window first. Lines the logger would not record are neither let through nor counted.
  bool admit(spdlog::logger& log, spdlog::level::level_enum level, std::string_view tag,
             double now);
  // Writes the summaries of every ended window (call it now and then, e.g. once a second).
  void flush(spdlog::logger& log, double now);

  std::uint64_t suppressed_total() const { return suppressed_total_; }

 private:
  struct Window {
    double start = 0.0;
    int lines = 0;
    std::uint64_t suppressed = 0;
    spdlog::level::level_enum level = spdlog::level::info;
  };
  void close_if_ended(spdlog::logger& log, const std::string& tag, Window& window, double now);

  int per_second_;
  std::unordered_map<std::string, Window> windows_;
  std::uint64_t suppressed_total_ = 0;
};

// 9874 -> "9,874".
std::string group_thousands(std::uint64_t value);

}  // namespace tessara
