#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "monitor/flight_recorder.h"
#include "net/capture_file.h"
#include "net/datagram_listener.h"

namespace tessara {

// Records live datagrams to a pcap file without ever making the receive path wait for the disk:
// `offer` copies the datagram into a bounded queue (QUEUE_BYTES by default) and a thread of its
// own, "sacn-record", writes the queue out and flushes the file about once a second. When the
// queue is full the datagram is dropped and counted. A write error (a full disk) stops the
// recording for good: the error is kept, logged once, and later offers are ignored.
//
// Threads: `offer` on the processing thread, everything else on any thread. `stop` writes what
// is queued and closes the file; it waits at most `stop_wait` seconds for the disk, then leaves
// the thread to finish alone (it shares ownership of all it touches).
class CaptureRecorder {
 public:
  static constexpr std::size_t QUEUE_BYTES = std::size_t{16} * 1024 * 1024;

  struct Status {
    std::string path;
    std::uint64_t written = 0;     // datagrams in the file
    std::uint64_t file_bytes = 0;  // the file's size so far
    std::uint64_t dropped = 0;     // not recorded: the queue was full
    bool running = false;          // accepting datagrams
    bool failed = false;
    std::string error;  // why it failed
  };

  // Creates the file at once: throws std::runtime_error when it cannot be created.
  explicit CaptureRecorder(std::string path, std::size_t queue_bytes = QUEUE_BYTES,
                           double stop_wait = 3.0);
  ~CaptureRecorder();
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  void offer(std::span<const std::uint8_t> payload, const DatagramInfo& info,
             std::uint16_t destination_port);
  void stop();
  Status status() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  double stop_wait_;
};

// Writes the datagrams `history` holds that were received in [from, to] to a new pcap file at
// `path`, exactly as received and in that order; returns how many. Throws std::runtime_error when
// the file cannot be created or written.
std::size_t write_capture(const FlightRecorder& history, double from, double to,
                          const std::string& path);

}  // namespace tessara
