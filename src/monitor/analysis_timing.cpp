#include "monitor/analysis_timing.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace tessara::analysis {
namespace {

// The same figures from any sequence of times, oldest first, given as size and accessor.
template <typename At>
TimingStats timing_over(std::size_t size, At at, double now, double window, double slow_limit) {
  TimingStats stats;
  std::size_t first = 0;
  while (first < size && at(first) < now - window) {
    ++first;
  }
  const std::size_t packets = size - first;
  if (packets == 0) {
    return stats;
  }
  stats.window = std::min(window, now - at(first));
  if (first > 0) {
    // Arrivals from before the window are kept: the whole window is covered.
    stats.rate = static_cast<double>(packets) / window;
  } else if (packets > 1 && now > at(0)) {
    // Only the last part of the window is known (a young stream, or a fast one whose oldest
    // arrivals were let go): the rate over that part, falling while the stream stays silent.
    stats.rate = static_cast<double>(packets - 1) / (now - at(0));
  }
  stats.intervals = packets - 1;
  if (stats.intervals == 0) {
    return stats;
  }
  // p99 is the k-th largest interval with k = n - ceil(0.99 n) + 1; k stays small, so the k
  // largest are kept in a short sorted array instead of sorting them all.
  const std::size_t n = stats.intervals;
  const std::size_t k = std::min<std::size_t>(n - ((n * 99 + 99) / 100 - 1), 16);
  std::array<double, 16> largest{};
  std::size_t held = 0;
  double sum = 0.0;
  stats.min_interval = std::numeric_limits<double>::infinity();
  for (std::size_t j = first + 1; j < size; ++j) {
    const double i = at(j) - at(j - 1);
    sum += i;
    stats.min_interval = std::min(stats.min_interval, i);
    stats.max_interval = std::max(stats.max_interval, i);
    stats.slow_intervals += slow_interval(i, slow_limit) ? 1 : 0;
    if (held < k || i > largest[held - 1]) {
      std::size_t at = held < k ? held++ : held - 1;
      while (at > 0 && largest[at - 1] < i) {
        largest[at] = largest[at - 1];
        --at;
      }
      largest[at] = i;
    }
  }
  stats.mean_interval = sum / static_cast<double>(n);
  stats.p99_interval = largest[k - 1];
  return stats;
}

}  // namespace

SequenceClass classify_sequence(std::uint8_t last, std::uint8_t next) {
  const auto d = static_cast<std::int8_t>(static_cast<std::uint8_t>(next - last));
  if (d == 1) {
    return SequenceClass::InOrder;
  }
  if (d > 1) {
    return SequenceClass::Gap;
  }
  if (d == 0) {
    return SequenceClass::Duplicate;
  }
  if (d > -20) {
    return SequenceClass::OutOfOrder;
  }
  return SequenceClass::Restart;
}

std::string_view to_string(SequenceClass kind) {
  switch (kind) {
    case SequenceClass::InOrder:
      return "in_order";
    case SequenceClass::Gap:
      return "gap";
    case SequenceClass::Duplicate:
      return "duplicate";
    case SequenceClass::OutOfOrder:
      return "out_of_order";
    case SequenceClass::Restart:
      return "restart";
  }
  return "unknown";
}

void push_arrival(std::deque<double>& arrivals, double now, double window) {
  arrivals.push_back(now);
  while (!arrivals.empty() && (arrivals.front() < now - window || arrivals.size() > MAX_ARRIVALS)) {
    arrivals.pop_front();
  }
}

void Arrivals::rebase(double t) {
  const double fresh = t - 3600.0;
  for (std::uint32_t& value : ring_) {
    const double when = epoch_ + value * 1e-6;
    value = when <= fresh ? 0 : static_cast<std::uint32_t>((when - fresh) * 1e6);
  }
  epoch_ = fresh;
}

IntervalTotals LifetimeIntervals::totals() const {
  IntervalTotals out;
  out.intervals = count;
  out.slow_intervals = slow;
  if (count > 0) {
    out.min_interval = min;
    out.mean_interval = sum / static_cast<double>(count);
    out.max_interval = max;
  }
  return out;
}

TimingStats timing_of(const Arrivals& arrivals, double now, double window, double slow_limit) {
  return timing_over(
      arrivals.size(), [&](std::size_t i) { return arrivals.at(i); }, now, window, slow_limit);
}

TimingStats timing_of(const std::deque<double>& arrivals, double now, double window,
                      double slow_limit) {
  return timing_over(
      arrivals.size(), [&](std::size_t i) { return arrivals[i]; }, now, window, slow_limit);
}

double recent_arrivals(const Arrivals& a, double now, std::uint64_t newest, double window) {
  if (newest == 0) {
    return 0.0;
  }
  const double after = now - window;
  const std::size_t first = a.size() - std::min<std::uint64_t>(newest, a.size());
  std::size_t count = 0;
  // The newest that are in order end at the first one too old; any older ones came before a
  // step back of the clock and are looked at one by one.
  const std::size_t ordered_from = std::max(first, a.size() - a.ordered());
  std::size_t i = a.size();
  while (i > ordered_from && a.at(i - 1) > after) {
    ++count;
    --i;
  }
  for (i = std::min(i, ordered_from); i-- > first;) {
    count += a.at(i) > after ? 1 : 0;
  }
  if (count == MAX_ARRIVALS && a.back() > a.at(0)) {
    return static_cast<double>(count) * window / (a.back() - a.at(0));
  }
  return static_cast<double>(count);
}

std::string decimals_above(double value, double limit) {
  for (int decimals = 2; decimals < 6; ++decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    if (std::strtod(text.c_str(), nullptr) > limit) {
      return text;
    }
  }
  return fmt::format("{:.6f}", value);
}

}  // namespace tessara::analysis
