#pragma once

// Sequence and timing of the stream analysis: counting sequence classes, the arrival times of a
// stream's level packets and the figures taken from them. Pure values, no locking; what a packet
// touches is inline, the figures a query takes are in analysis_timing.cpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "monitor/analysis_types.h"
#include "monitor/stream_analysis.h"

namespace tessara::analysis {

// Level-packet arrivals kept per stream (and per sync address) for the timing figures.
inline constexpr std::size_t MAX_ARRIVALS = 512;

// Counts one packet of class `kind`; `lost` is the number of packets a gap skipped.
inline void count_class(SequenceCounts& counts, SequenceClass kind, int lost) {
  switch (kind) {
    case SequenceClass::InOrder:
      ++counts.in_order;
      break;
    case SequenceClass::Gap:
      ++counts.gaps;
      counts.lost += static_cast<std::uint64_t>(lost);
      break;
    case SequenceClass::Duplicate:
      ++counts.duplicates;
      break;
    case SequenceClass::OutOfOrder:
      ++counts.out_of_order;
      break;
    case SequenceClass::Restart:
      ++counts.restarts;
      break;
  }
}

// Arrival times within a window, bounded.
void push_arrival(std::deque<double>& arrivals, double now, double window);

// Arrival times of one stream's level packets: a ring of the last MAX_ARRIVALS, as microseconds
// after an epoch that moves on before the offsets could overflow. It grows as packets come.
class Arrivals {
 public:
  void push(double t) {
    if (ring_.empty()) {
      epoch_ = t - EPOCH_MARGIN;  // room for a clock that steps back
    }
    ordered_ = t >= last_ || ring_.empty() ? ordered_ + 1 : 1;
    double offset = (t - epoch_) * 1e6;
    if (offset >= 4.0e9) {
      rebase(t);
      offset = (t - epoch_) * 1e6;
    }
    const auto value = static_cast<std::uint32_t>(std::max(0.0, offset + 0.5));
    if (ring_.size() < MAX_ARRIVALS) {
      ring_.push_back(value);
    } else {
      ring_[next_] = value;
      next_ = (next_ + 1) % MAX_ARRIVALS;
    }
    last_ = t;
  }
  bool empty() const { return ring_.empty(); }
  double back() const { return last_; }
  std::size_t size() const { return ring_.size(); }
  // How many of the newest are in order of time (a clock that stepped back breaks the order).
  std::size_t ordered() const { return std::min(ordered_, ring_.size()); }
  // The i-th oldest.
  double at(std::size_t i) const { return epoch_ + ring_[(next_ + i) % ring_.size()] * 1e-6; }

 private:
  void rebase(double t);

  static constexpr double EPOCH_MARGIN = 60.0;

  std::vector<std::uint32_t> ring_;
  std::size_t next_ = 0;  // the oldest once the ring is full
  std::size_t ordered_ = 0;
  double epoch_ = 0.0;
  double last_ = 0.0;
};

// Whether an interval is above the keep-alive limit, to the microsecond (arrival times are kept
// to the microsecond, and a limit printed with six decimals then reads below the interval).
inline bool slow_interval(double interval, double limit) {
  return interval - limit > 1e-6;
}

// Level-packet intervals over a stream's whole life, in a fixed size.
struct LifetimeIntervals {
  std::uint64_t count = 0;
  std::uint64_t slow = 0;
  double sum = 0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = 0.0;

  void add(double interval, double slow_limit) {
    interval = std::max(0.0, interval);  // a capture's times may step back
    ++count;
    slow += slow_interval(interval, slow_limit) ? 1 : 0;
    sum += interval;
    min = std::min(min, interval);
    max = std::max(max, interval);
  }
  IntervalTotals totals() const;
};

// The timing figures at `now` over the last `window` seconds of arrivals: rate, intervals and
// their spread, and how many were above `slow_limit`.
TimingStats timing_of(const Arrivals& arrivals, double now, double window, double slow_limit);
TimingStats timing_of(const std::deque<double>& arrivals, double now, double window,
                      double slow_limit);

// Of the newest `newest` arrivals, those after `now - window`. The ring holds the last
// MAX_ARRIVALS: when all of them count, the figure is scaled from the span they cover.
double recent_arrivals(const Arrivals& arrivals, double now, std::uint64_t newest, double window);

// `value` with as many decimals (2 to 6) as it takes to read above `limit` printed shortest.
std::string decimals_above(double value, double limit);

}  // namespace tessara::analysis
