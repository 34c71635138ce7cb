/*
 * Formats probe events as one-line JSON and writes them through a queue and a single writer
 * thread. write() appends to lines_ under mutex_; run() swaps the whole queue out and does the
 * file output with the lock released, so producers are held up only by a full queue in Wait mode.
 * After a write error, run() keeps emptying the queue but discards the batches. close() sets
 * closing_, joins the thread once the queue is written, and then closes the file.
 */
#include "app/probe_events.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "base/clock.h"
#include "base/text_format.h"
#include "base/thread_name.h"

namespace tessara::probe {

std::string cid_text(const Cid& cid) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < cid.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, so 16 bytes give 32 digits plus four hyphens, the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(HEX[cid[i] >> 4]);
    text.push_back(HEX[cid[i] & 0x0f]);
  }
  return text;
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

nlohmann::ordered_json to_json(const Event& event) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["time"] = iso8601_utc(event.time);
  object["event"] = event.event;
  if (event.universe) {
    object["universe"] = *event.universe;
  }
  if (event.cid) {
    object["cid"] = cid_text(*event.cid);
  }
  if (event.ip) {
    object["ip"] = *event.ip;
  }
  if (event.name) {
    object["name"] = *event.name;
  }
  if (event.severity) {
    object["severity"] = *event.severity;
  }
  // empty() is true for null and for an array or object without elements, so a scalar detail such
  // as 0 is still written.
  if (!event.detail.is_null() && !event.detail.empty()) {
    object["detail"] = event.detail;
  }
  return object;
}

std::string to_json_line(const nlohmann::ordered_json& value) {
  // Indent -1 keeps the value on one line, and the replace handler avoids the exception that
  // dump() throws by default on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

EventWriter::EventWriter(const std::string& path, WhenFull when_full, std::size_t capacity,
                         std::FILE* standard_output)
    : when_full_(when_full), capacity_(capacity == 0 ? 1 : capacity) {
  if (path == "-") {
    file_ = standard_output;
  } else {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
      throw std::runtime_error(path + ": " + text::error_text(errno));
    }
    owns_file_ = true;
  }
  fd_ = ::fileno(file_);
  // Started last, because run() uses file_ without a lock and must find it set.
  thread_ = std::thread([this] { run(); });
  set_thread_name(thread_, "probe-events");
}

EventWriter::~EventWriter() {
  close();
}

void EventWriter::write(std::string line) {
  std::unique_lock lock(mutex_);
  if (closing_) {
    return;
  }
  if (lines_.size() >= capacity_) {
    if (when_full_ == WhenFull::Drop) {
      ++dropped_;
      ++unreported_drops_;
      return;
    }
    // The wait releases mutex_, which run() needs to make room; closing_ also ends it, and the
    // line is then given up without being counted as dropped.
    has_room_.wait(lock, [this] { return lines_.size() < capacity_ || closing_; });
    if (closing_) {
      return;
    }
  }
  lines_.push_back(std::move(line));
  has_lines_.notify_one();
}

void EventWriter::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && !thread_.joinable()) {
      return;
    }
    closing_ = true;
  }
  has_lines_.notify_all();
  has_room_.notify_all();
  if (thread_.joinable()) {
    // The join comes before fclose() because run() may still be writing to file_.
    thread_.join();
  }
  if (owns_file_ && file_) {
    if (std::fclose(file_) != 0) {
      std::lock_guard lock(mutex_);
      if (!error_) {
        error_ = text::error_text(errno);
      }
    }
    file_ = nullptr;
  }
}

std::uint64_t EventWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::optional<std::string> EventWriter::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool EventWriter::reader_gone() const {
  {
    std::lock_guard lock(mutex_);
    if (error_number_ == EPIPE) {
      return true;
    }
    if (closing_ || fd_ < 0) {
      return false;
    }
  }
  // A pipe whose reader closed polls as an error; a hung-up terminal or socket as a hang-up.
  pollfd check{fd_, 0, 0};
  // No events are requested because poll() reports POLLERR and POLLHUP regardless; the zero
  // timeout makes it return at once.
  return ::poll(&check, 1, 0) > 0 && (check.revents & (POLLERR | POLLHUP)) != 0;
}

void EventWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    std::uint64_t drops = 0;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      has_lines_.wait(lock, [this] { return !lines_.empty() || closing_; });
      // batch is empty here, so the swap frees the full capacity in one step.
      batch.swap(lines_);
      drops = unreported_drops_;
      unreported_drops_ = 0;
      last = closing_;
      has_room_.notify_all();
    }
    bool failed = false;
    {
      std::lock_guard lock(mutex_);
      failed = error_.has_value();
    }
    if (!failed) {
      for (const std::string& line : batch) {
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
            std::fputc('\n', file_) == EOF) {
          failed = true;
          break;
        }
      }
      // Drops happen while the queue is full, so their report belongs after this batch: with
      // capacity 2, A and B queued and C and D lost, the output is A, B, then dropped 2.
      if (!failed && drops > 0) {
        const std::string line =
            to_json_line(nlohmann::ordered_json{{"time", iso8601_utc(wall_clock_now())},
                                                {"event", "events_dropped"},
                                                {"detail", {{"dropped", drops}}}});
        failed = std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
                 std::fputc('\n', file_) == EOF;
      }
      if (!failed && std::fflush(file_) != 0) {
        failed = true;
      }
      if (failed) {
        // errno is saved first, since later calls may change it.
        const int number = errno;
        std::lock_guard lock(mutex_);
        error_ = text::error_text(number);
        error_number_ = number;
      }
    }
    batch.clear();
    if (last) {
      std::lock_guard lock(mutex_);
      if (lines_.empty()) {
        return;
      }
    }
  }
}

}  // namespace tessara::probe
