#include "monitor/capture_tap.h"

namespace tessara {
namespace {

class TapListener : public DatagramListener {
 public:
  TapListener(std::shared_ptr<CaptureTap> tap, std::shared_ptr<DatagramListener> next,
              std::uint16_t port)
      : tap_(std::move(tap)), next_(std::move(next)), port_(port) {}

  void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) override {
    tap_->take(data, info, port_);
    next_->on_datagram(data, info);
  }
  void on_periodic(double now) override { next_->on_periodic(now); }

 private:
  std::shared_ptr<CaptureTap> tap_;
  std::shared_ptr<DatagramListener> next_;
  std::uint16_t port_;
};

}  // namespace

CaptureTap::CaptureTap(std::size_t ring_bytes) : ring_(ring_bytes) {}

void CaptureTap::start_recording(std::shared_ptr<CaptureRecorder> recorder) {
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
  ring_.push(payload, info, destination_port);
  if (recording_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mutex_);
    if (recorder_) {
      recorder_->offer(payload, info, destination_port);
    }
  }
}

std::shared_ptr<DatagramListener> CaptureTap::wrap(std::shared_ptr<DatagramListener> next,
                                                   std::uint16_t destination_port) {
  // The tap is shared by whoever holds it; the listener keeps it alive for a late thread.
  return std::make_shared<TapListener>(shared_from_this(), std::move(next), destination_port);
}

}  // namespace tessara
