/*
 * Each datagram goes into the history first, then to the current recorder if there is one.
 */
#include "monitor/capture_tap.h"

namespace tessara {
CaptureTap::CaptureTap(std::size_t history_bytes) : history_(history_bytes) {}

void CaptureTap::start_recording(std::shared_ptr<CaptureRecorder> recorder) {
  // The old recording is finished before the new one is installed; datagrams taken in between
  // reach the history only.
  std::shared_ptr<CaptureRecorder> previous = stop_recording();
  std::lock_guard lock(mutex_);
  recorder_ = std::move(recorder);
  recording_.store(recorder_ != nullptr);
}

std::shared_ptr<CaptureRecorder> CaptureTap::stop_recording() {
  std::shared_ptr<CaptureRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    recording_.store(false);
    recorder = std::move(recorder_);
  }
  if (recorder) {
    // Called with the mutex released, so `take` does not wait for the disk.
    recorder->stop();
  }
  return recorder;
}

std::shared_ptr<CaptureRecorder> CaptureTap::recorder() const {
  std::lock_guard lock(mutex_);
  return recorder_;
}

void CaptureTap::take(std::span<const std::uint8_t> payload, const DatagramInfo& info,
                      std::uint16_t destination_port) {
  history_.append(payload, info, destination_port);
  // A cheap check that spares the lock when idle; `recorder_` under the mutex decides.
  if (recording_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mutex_);
    if (recorder_) {
      recorder_->offer(payload, info, destination_port);
    }
  }
}

}  // namespace tessara
