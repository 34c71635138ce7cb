#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "monitor/capture_recorder.h"
#include "monitor/datagram_ring.h"
#include "net/datagram_listener.h"

namespace tessara {

// Where live datagrams are kept on their way to the E1.31 layer: always in the ring of the last
// ones, and in a recording while one runs. It outlives the starts of reception: the receiver
// service puts it in front of each start's E1.31 handler.
//
// Threads: `take` (and so the wrapping listener) on the processing thread; the rest on any.
// Always held by std::shared_ptr.
class CaptureTap : public DatagramTap {
 public:
  static constexpr std::size_t DEFAULT_RING_BYTES = std::size_t{64} * 1024 * 1024;

  explicit CaptureTap(std::size_t ring_bytes = DEFAULT_RING_BYTES);

  const DatagramRing& ring() const { return ring_; }

  // Records every datagram taken from now on to `recorder`, stopping a recording in progress.
  void start_recording(std::shared_ptr<CaptureRecorder> recorder);
  // Stops the recording (its file is complete when this returns) and hands it back for its
  // figures; nullptr when none ran.
  std::shared_ptr<CaptureRecorder> stop_recording();
  std::shared_ptr<CaptureRecorder> recorder() const;

  void take(std::span<const std::uint8_t> payload, const DatagramInfo& info,
            std::uint16_t destination_port) override;

 private:
  DatagramRing ring_;
  std::atomic<bool> recording_{false};
  mutable std::mutex mutex_;  // guards recorder_
  std::shared_ptr<CaptureRecorder> recorder_;
};

}  // namespace tessara
