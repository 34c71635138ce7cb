#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "monitor/capture_recorder.h"
#include "monitor/flight_recorder.h"
#include "net/datagram_listener.h"

namespace tessara {

// Where datagrams are kept on their way to the E1.31 layer: always in the flight recorder (the
// history that File ▸ Save last minutes writes out), and in a recording while one runs. It
// outlives the starts of reception: the receiver service puts it in front of each start's E1.31
// handler, and of a replay's, so that a capture being analysed is held the same way.
//
// Threads: `take` (and so the wrapping listener) on the processing thread; the rest on any.
// Always held by std::shared_ptr.
class CaptureTap : public DatagramTap {
 public:
  // The flight recorder's budget unless told otherwise (--ring-size MIB).
  static constexpr std::size_t DEFAULT_HISTORY_BYTES = std::size_t{64} * 1024 * 1024;

  explicit CaptureTap(std::size_t history_bytes = DEFAULT_HISTORY_BYTES);

  const FlightRecorder& history() const { return history_; }
  FlightRecorder& history() { return history_; }

  // Records every datagram taken from now on to `recorder`, stopping a recording in progress.
  void start_recording(std::shared_ptr<CaptureRecorder> recorder);
  // Stops the recording (its file is complete when this returns) and hands it back for its
  // figures; nullptr when none ran.
  std::shared_ptr<CaptureRecorder> stop_recording();
  std::shared_ptr<CaptureRecorder> recorder() const;

  void take(std::span<const std::uint8_t> payload, const DatagramInfo& info,
            std::uint16_t destination_port) override;

 private:
  FlightRecorder history_;
  std::atomic<bool> recording_{false};
  mutable std::mutex mutex_;  // guards recorder_
  std::shared_ptr<CaptureRecorder> recorder_;
};

}  // namespace tessara
