/*
 * Turns successive merged outputs into level changes and writes them as CSV lines from a separate
 * thread. OutputFollower remembers the last output of a universe and yields the addresses that
 * moved; LevelChangeObserver hands those batches to a sink, and LevelLogWriter::add can queue such
 * batches. The writer thread takes the whole queue under the mutex, writes with the mutex
 * released, then takes it again to publish its counts. Once that thread runs, the file handle and
 * byte count are its own, while the queue and the stop flag are shared under the mutex.
 */
#include "monitor/level_log.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/numbered_files.h"
#include "base/text_format.h"
#include "base/thread_name.h"

namespace tessara {
namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break, the quotes doubled.
void put_field(std::string& out, std::string_view field) {
  // As an example, the name A,"B" is written as "A,""B""".
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
}

}  // namespace

std::string level_log_line(const LevelChange& c) {
  // Priority -1 marks a change that left the address without a source. The CID, address and
  // priority columns then stay empty but keep their commas, so a fall from 255 to 0 on universe 1,
  // address 5 ends in ",1,5,0,255,,,,".
  const bool sourced = c.priority >= 0;
  std::string line = text::iso8601_utc(c.time);
  line += ',';
  line += std::to_string(c.universe);
  line += ',';
  line += std::to_string(c.address);
  line += ',';
  line += std::to_string(c.level);
  line += ',';
  if (c.previous >= 0) {
    line += std::to_string(c.previous);
  }
  line += ',';
  put_field(line, c.source_name);
  line += ',';
  if (sourced) {
    line += analysis::cid_text(c.source_cid);
  }
  line += ',';
  if (sourced) {
    line += c.source_ip.to_string();
  }
  line += ',';
  if (sourced) {
    line += std::to_string(c.priority);
  }
  line += '\n';
  return line;
}

void OutputFollower::follow(const analysis::UniverseMerge& merge,
                            std::vector<LevelChange>& changes) {
  auto it = outputs_.find(merge.universe);
  if (it == outputs_.end()) {
    // The cap counts merges left out, not distinct universes: a universe beyond it adds one with
    // each merge. Universes already followed go on as before.
    if (outputs_.size() >= MAX_UNIVERSES) {
      ++left_out_;
      return;
    }
    std::array<std::int16_t, DMX_CHANNELS> unseen;
    // -1 lies outside the level range, so a first level of 0 from a real source still differs from
    // it and is told.
    unseen.fill(-1);
    it = outputs_.emplace(merge.universe, unseen).first;
  }
  std::array<std::int16_t, DMX_CHANNELS>& output = it->second;
  for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
    const analysis::AddressMerge& m = merge.with_pap[a];
    const std::int16_t before = output[a];
    // Nothing has sourced the address yet: it has no first level to tell.
    if (before == m.level || (before < 0 && m.winner < 0)) {
      continue;
    }
    output[a] = m.level;
    LevelChange& c = changes.emplace_back();
    c.time = merge.time;
    c.universe = merge.universe;
    c.address = static_cast<int>(a) + 1;
    c.level = m.level;
    c.previous = before;
    // Without a valid winner the change keeps LevelChange's defaults, which level_log_line writes
    // as empty columns.
    if (m.winner >= 0 && static_cast<std::size_t>(m.winner) < merge.candidates.size()) {
      const analysis::MergeCandidate& w = merge.candidates[static_cast<std::size_t>(m.winner)];
      c.source_name = w.name;
      c.source_cid = w.cid;
      c.source_ip = w.sender;
      c.priority = m.priority;
    }
  }
}

LevelChangeObserver::LevelChangeObserver(std::vector<int> universes, Sink sink)
    : universes_(std::move(universes)), sink_(std::move(sink)) {
  // wants() uses a binary search, which needs the list in order.
  std::sort(universes_.begin(), universes_.end());
}

bool LevelChangeObserver::wants(int universe) const {
  return universes_.empty() || std::binary_search(universes_.begin(), universes_.end(), universe);
}

void LevelChangeObserver::on_output(const analysis::UniverseMerge& merge) {
  // The sink gets the batch by non-const reference and may move its contents out, so it is emptied
  // before each use.
  batch_.clear();
  follower_.follow(merge, batch_);
  if (!batch_.empty()) {
    sink_(batch_);
  }
}

LevelLogWriter::LevelLogWriter(std::string path, Options options) : options_(options) {
  status_.path = std::move(path);
  // The file is opened before the thread starts, so a failure reaches the caller as an exception
  // and no thread has to be ended.
  open_file();
  if (file_ == nullptr) {
    throw std::runtime_error(status_.path + ": " + status_.error);
  }
  thread_ = std::thread([this] { run(); });
  set_thread_name(thread_, "level-log");
}

LevelLogWriter::~LevelLogWriter() {
  stop();
}

void LevelLogWriter::open_file() {
  file_ = std::fopen(status_.path.c_str(), "w");
  if (file_ == nullptr) {
    status_.error = text::error_text(errno);
    return;
  }
  file_bytes_ = 0;
  write(std::string(LEVEL_LOG_HEADER) + "\n");
}

void LevelLogWriter::write(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    throw std::runtime_error(status_.path + ": write failed: " + text::error_text(errno));
  }
  file_bytes_ += line.size();
}

void LevelLogWriter::add(std::span<const LevelChange> changes) {
  {
    std::unique_lock lock(mutex_);
    // Taking the smaller of the batch size and the limit keeps the condition reachable: a batch
    // larger than the whole queue waits for an empty queue instead of forever.
    if (options_.wait_when_full) {
      room_.wait(lock, [&] {
        return stopping_ || status_.failed ||
               queue_.size() + std::min(changes.size(), options_.max_queued) <= options_.max_queued;
      });
    }
    if (stopping_ || status_.failed) {
      return;
    }
    // With max_queued 65536 and 65000 changes waiting, a batch of 1000 finds room for 536; the
    // other 464 count as dropped.
    const std::size_t room = options_.max_queued - std::min(options_.max_queued, queue_.size());
    const std::size_t taken = std::min(room, changes.size());
    queue_.insert(queue_.end(), changes.begin(),
                  changes.begin() + static_cast<std::ptrdiff_t>(taken));
    status_.dropped += changes.size() - taken;
  }
  wake_.notify_one();
}

void LevelLogWriter::run() {
  std::vector<LevelChange> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end the loop: what is still queued is written first.
    if (queue_.empty() && stopping_) {
      break;
    }
    batch.assign(queue_.begin(), queue_.end());
    queue_.clear();
    // The queue is empty from here on, so waiting callers can go ahead while this batch is being
    // written.
    room_.notify_all();
    lock.unlock();
    std::string error;
    std::uint64_t written = 0;
    std::uint64_t rotations = 0;
    try {
      for (const LevelChange& c : batch) {
        const std::string line = level_log_line(c);
        // With a limit of 1000 bytes, a file at 950 rotates before a line of 80. A file that holds
        // nothing but its header is never rotated, so a line longer than the limit still gets
        // written.
        if (options_.limit_bytes != 0 && file_bytes_ > LEVEL_LOG_HEADER.size() + 1 &&
            file_bytes_ + line.size() > options_.limit_bytes) {
          std::fclose(file_);
          file_ = nullptr;
          if (!shift_numbered_files(status_.path, options_.keep)) {
            throw std::runtime_error(status_.path + ": cannot rotate: " + text::error_text(errno));
          }
          ++rotations;
          open_file();
          if (file_ == nullptr) {
            throw std::runtime_error(status_.path + ": cannot rotate: " + text::error_text(errno));
          }
        }
        write(line);
        ++written;
      }
      if (std::fflush(file_) != 0) {
        throw std::runtime_error(status_.path + ": write failed: " + text::error_text(errno));
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    lock.lock();
    status_.written += written;
    status_.rotations += rotations;
    if (!error.empty()) {
      status_.failed = true;
      status_.error = error;
      // No one will write these any more; emptying the queue and waking the waiters lets add() see
      // `failed` and return.
      queue_.clear();
      room_.notify_all();
      break;
    }
  }
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void LevelLogWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  // After the first stop the thread is no longer joinable, so the destructor may call stop again.
  if (thread_.joinable()) {
    thread_.join();
  }
}

LevelLogWriter::Status LevelLogWriter::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace tessara
