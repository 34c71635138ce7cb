#pragma once

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <mutex>

namespace tessara {

// Writes each log line to a file descriptor (standard output by default), whole. When a write
// fails for good (the reader of a pipe has gone, the terminal was closed), it stops writing there
// for the rest of the run instead of failing on every line; the program goes on. SIGPIPE must be
// ignored for a closed pipe to show up as a failed write rather than end the process.
class StdoutLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutLineSink(int fd = 1) : fd_(fd) {}

  bool closed() const { return closed_.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace tessara
