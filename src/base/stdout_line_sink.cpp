/*
 * Formats each log line into a local buffer and hands it to write(2) until every byte is out or
 * the descriptor fails.
 */
#include "base/stdout_line_sink.h"

#include <unistd.h>

#include <cerrno>

namespace tessara {

void StdoutLineSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (closed_) {
    return;
  }
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero counts as failure too, since repeating such a write might never end.
    if (n <= 0) {
      closed_ = true;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tessara
