/*
 * Datagrams are appended as flat bytes to one vector under a mutex; a detached thread swaps that
 * vector out and writes it with the mutex released, so a slow disk holds up only that thread. Both
 * sides share one state object, which lives until the last of them lets go. Stopping closes the
 * intake, then waits a bounded time for the thread to write the last batch and close the file.
 * Exporting a flight recorder's history bypasses all this and writes on the caller's thread.
 */
#include "monitor/capture_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/thread_name.h"

namespace tessara {
namespace {

// One queued datagram: this header, then the payload.
struct Queued {
  // Copied in and out of the byte queue with memcpy, so DatagramInfo has to stay trivially
  // copyable.
  DatagramInfo info;
  std::uint16_t destination_port;
  std::uint32_t size;
};

// The bytes a record header adds to the file, beyond the frame.
constexpr std::uint64_t RECORD_HEADER = 16;
constexpr std::uint64_t FILE_HEADER = 24;

}  // namespace

struct CaptureRecorder::Shared {
  explicit Shared(std::string path_, std::size_t limit)
      : path(std::move(path_)), writer(path), queue_limit(limit) {}

  const std::string path;
  capture::CaptureWriter writer;  // the writing thread's alone once it runs
  const std::size_t queue_limit;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::condition_variable finished_cv;
  std::vector<std::uint8_t> queue;
  bool accepting = true;
  bool stopping = false;
  bool finished = false;
  bool failed = false;
  std::string error;
  std::uint64_t written = 0;
  std::uint64_t file_bytes = FILE_HEADER;
  std::uint64_t dropped = 0;

  void run();
  // Writes one batch; returns false once the writer failed.
  bool write_batch(const std::vector<std::uint8_t>& batch);
  void fail(const std::string& what);
};

// Callers must not hold the mutex, which is taken here and is not recursive.
void CaptureRecorder::Shared::fail(const std::string& what) {
  std::uint64_t recorded = 0;
  {
    std::lock_guard lock(mutex);
    recorded = written;
    failed = true;
    accepting = false;
    error = what;
    queue.clear();
  }
  logger::get().error("[ERROR] recording stopped: {} ({} datagrams recorded)", what, recorded);
}

bool CaptureRecorder::Shared::write_batch(const std::vector<std::uint8_t>& batch) {
  std::size_t offset = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  try {
    while (offset + sizeof(Queued) <= batch.size()) {
      Queued item;
      // Payloads are queued without padding, so a header may lie at any address and is copied out
      // rather than read in place.
      std::memcpy(&item, batch.data() + offset, sizeof item);
      offset += sizeof item;
      writer.write(std::span<const std::uint8_t>(batch.data() + offset, item.size), item.info,
                   item.destination_port);
      offset += item.size;
      ++count;
      // A frame of 600 bytes adds 616 to the size.
      bytes += RECORD_HEADER + capture::ethernet_frame_size(item.info, item.size);
    }
  } catch (const std::exception& e) {
    {
      // Records written before the failing one still count. The lock ends before `fail` takes the
      // same mutex.
      std::lock_guard lock(mutex);
      written += count;
      file_bytes += bytes;
    }
    fail(e.what());
    return false;
  }
  std::lock_guard lock(mutex);
  written += count;
  file_bytes += bytes;
  return true;
}

void CaptureRecorder::Shared::run() {
  set_current_thread_name("sacn-record");
  std::vector<std::uint8_t> batch;
  auto last_flush = std::chrono::steady_clock::now();
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex);
      // The timeout brings the loop round without new datagrams too, so that data already written
      // still gets its flush.
      wake.wait_for(lock, std::chrono::milliseconds(250),
                    [this] { return stopping || !queue.empty(); });
      batch.clear();
      // The queue receives the emptied batch vector with its capacity, so the two buffers take
      // turns.
      batch.swap(queue);
      // Read under the same lock as the swap: `stop` clears `accepting` together with setting
      // `stopping`, so nothing can be queued after the last batch.
      last = stopping;
    }
    bool ok = write_batch(batch);
    const auto now = std::chrono::steady_clock::now();
    if (ok && (last || now - last_flush >= std::chrono::seconds(1))) {
      try {
        if (last) {
          writer.close();
        } else {
          writer.flush();
        }
      } catch (const std::exception& e) {
        fail(e.what());
        ok = false;
      }
      last_flush = now;
    }
    if (!ok || last) {
      break;
    }
  }
  std::lock_guard lock(mutex);
  accepting = false;
  finished = true;
  finished_cv.notify_all();
}

CaptureRecorder::CaptureRecorder(std::string path, std::size_t queue_bytes, double stop_wait)
    : shared_(std::make_shared<Shared>(std::move(path), queue_bytes)), stop_wait_(stop_wait) {
  // The thread captures the shared state and not `this`, so it may outlast the recorder. If
  // opening the file threw, no thread was started.
  std::thread([shared = shared_] { shared->run(); }).detach();
}

CaptureRecorder::~CaptureRecorder() {
  stop();
}

void CaptureRecorder::offer(std::span<const std::uint8_t> payload, const DatagramInfo& info,
                            std::uint16_t destination_port) {
  Shared& s = *shared_;
  const std::size_t need = sizeof(Queued) + payload.size();
  std::lock_guard lock(s.mutex);
  if (!s.accepting) {
    return;
  }
  // Headers count towards the limit; a batch already swapped out for writing does not.
  if (s.queue.size() + need > s.queue_limit) {
    ++s.dropped;
    return;
  }
  const bool was_empty = s.queue.empty();
  const Queued item{info, destination_port, static_cast<std::uint32_t>(payload.size())};
  const std::size_t at = s.queue.size();
  s.queue.resize(at + need);
  std::memcpy(s.queue.data() + at, &item, sizeof item);
  if (!payload.empty()) {
    std::memcpy(s.queue.data() + at + sizeof item, payload.data(), payload.size());
  }
  if (was_empty) {
    s.wake.notify_one();
  }
}

void CaptureRecorder::stop() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.accepting = false;
  s.stopping = true;
  s.wake.notify_one();
  // Waiting releases the mutex, which the thread needs to finish. Once `finished` is set, a
  // further call returns at once.
  s.finished_cv.wait_for(lock, std::chrono::duration<double>(stop_wait_),
                         [&s] { return s.finished; });
}

CaptureRecorder::Status CaptureRecorder::status() const {
  const Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  Status status;
  status.path = s.path;
  status.written = s.written;
  status.file_bytes = s.file_bytes;
  status.dropped = s.dropped;
  status.running = s.accepting;
  status.failed = s.failed;
  status.error = s.error;
  return status;
}

std::size_t write_capture(const FlightRecorder& history, double from, double to,
                          const std::string& path) {
  capture::CaptureWriter writer(path);
  std::size_t written = 0;
  history.read(from, to,
               [&](std::span<const std::uint8_t> payload, const DatagramInfo& info,
                   std::uint16_t destination_port) {
                 writer.write(payload, info, destination_port);
                 ++written;
               });
  // Closed explicitly, so the count is returned only after closing went through without an
  // exception.
  writer.close();
  return written;
}

}  // namespace tessara
