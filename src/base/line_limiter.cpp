/*
 * Counts lines per tag in one-second windows; admit() and flush() both close an ended window, so
 * its summary is written by whichever comes first.
 */
#include "base/line_limiter.h"

namespace tessara {

std::string group_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so positions further left stay valid: 1234567 gets a comma at 4, then at
  // 1. The index is signed because it starts below zero for one or two digits.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

void LineLimiter::close_if_ended(spdlog::logger& log, const std::string& tag, Window& window,
                                 double now) {
  if (now - window.start < 1.0) {
    return;
  }
  if (window.suppressed > 0) {
    log.log(window.level, "[{}] … and {} more in the last second", tag,
            group_thousands(window.suppressed));
  }
  window = Window{now, 0, 0, window.level};
}

bool LineLimiter::admit(spdlog::logger& log, spdlog::level::level_enum level, std::string_view tag,
                        double now) {
  if (!log.should_log(level)) {
    return false;
  }
  auto [found, added] = windows_.try_emplace(std::string(tag), Window{now, 0, 0, level});
  Window& window = found->second;
  // Set before closing, so the summary goes out at a level just found enabled.
  window.level = level;
  if (!added) {
    close_if_ended(log, found->first, window, now);
  }
  if (window.lines < per_second_) {
    ++window.lines;
    return true;
  }
  ++window.suppressed;
  ++suppressed_total_;
  return false;
}

void LineLimiter::flush(spdlog::logger& log, double now) {
  for (auto& [tag, window] : windows_) {
    close_if_ended(log, tag, window, now);
  }
}

}  // namespace tessara
