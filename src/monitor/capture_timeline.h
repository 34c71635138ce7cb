#pragma once

#include <functional>

namespace tessara {

// The periodic work a live receiver does between datagrams, scheduled in a recording's own time
// so that a capture read back (fast or slow) sees the same checks at the same capture times:
// a tick every `tick_interval` and a check every `check_interval`, counted from the first time
// it is given. Not thread-safe; one feeder.
class CaptureTimeline {
 public:
  using Step = std::function<void(double time)>;

  explicit CaptureTimeline(double tick_interval, double check_interval = 1.0)
      : tick_interval_(tick_interval), check_interval_(check_interval) {}

  // Runs every tick and check due up to `time`, in time order. A long pause is not walked step
  // by step: after MAX_STEPS, one check at `time` and the ticks start again from there.
  void advance(double time, const Step& tick, const Step& check) {
    if (!started_) {
      started_ = true;
      next_check_ = time + check_interval_;
      next_tick_ = time + tick_interval_;
      return;
    }
    for (int n = 0; n < MAX_STEPS && due() <= time; ++n) {
      if (next_check_ <= next_tick_) {
        const double at = next_check_;
        next_check_ = at + check_interval_;
        check(at);
      } else {
        const double at = next_tick_;
        next_tick_ += tick_interval_;
        tick(at);
      }
    }
    if (due() <= time) {
      next_check_ = time + check_interval_;
      next_tick_ = time + tick_interval_;
      check(time);
    }
  }

  void reset() { started_ = false; }

 private:
  static constexpr int MAX_STEPS = 64;
  double due() const { return next_tick_ < next_check_ ? next_tick_ : next_check_; }

  double tick_interval_;
  double check_interval_;
  bool started_ = false;
  double next_tick_ = 0.0;
  double next_check_ = 0.0;
};

}  // namespace tessara
