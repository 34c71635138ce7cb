#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "monitor/analysis_timing.h"

namespace tessara {
namespace {

using namespace analysis;

// ---------------------------------------------------------------------------------------------
// Sequence rule

TEST(SequenceRule, ClassesAtEveryWrapBoundary) {
  struct Case {
    int last;
    int next;
    SequenceClass expected;
  };
  const Case cases[] = {
      {0, 1, SequenceClass::InOrder},   {255, 0, SequenceClass::InOrder},
      {254, 0, SequenceClass::Gap},     {0, 255, SequenceClass::OutOfOrder},
      {0, 0, SequenceClass::Duplicate}, {255, 255, SequenceClass::Duplicate},
      {10, 29, SequenceClass::Gap},     {29, 10, SequenceClass::OutOfOrder},   // -19
      {30, 10, SequenceClass::Restart}, {10, 30, SequenceClass::Gap},          // -20, +20
      {250, 13, SequenceClass::Gap},    {13, 250, SequenceClass::OutOfOrder},  // wrap, +-19
      {250, 14, SequenceClass::Gap},    {14, 250, SequenceClass::Restart},     // wrap, +-20
      {0, 127, SequenceClass::Gap},     {0, 128, SequenceClass::Restart},      // +127, -128
      {128, 0, SequenceClass::Restart}, {200, 72, SequenceClass::Restart},     // -128
      {200, 71, SequenceClass::Gap},                                           // +127
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        classify_sequence(static_cast<std::uint8_t>(c.last), static_cast<std::uint8_t>(c.next)),
        c.expected)
        << c.last << " -> " << c.next;
  }
}

// Each class lands in its own counter; only gaps add to the lost packets, and only errors count
// as errors.
TEST(SequenceRule, CountsEachClassInItsOwnCounter) {
  SequenceCounts counts;
  count_class(counts, SequenceClass::InOrder, 0);
  count_class(counts, SequenceClass::Gap, 3);
  count_class(counts, SequenceClass::Gap, 5);
  count_class(counts, SequenceClass::Duplicate, -1);
  count_class(counts, SequenceClass::OutOfOrder, -6);
  count_class(counts, SequenceClass::OutOfOrder, -2);
  count_class(counts, SequenceClass::Restart, -40);
  EXPECT_EQ(counts.in_order, 1u);
  EXPECT_EQ(counts.gaps, 2u);
  EXPECT_EQ(counts.lost, 8u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(counts.out_of_order, 2u);
  EXPECT_EQ(counts.restarts, 1u);
  EXPECT_EQ(counts.errors(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Arrivals

TEST(Arrivals, RingKeepsTheNewestInOrderToTheMicrosecond) {
  Arrivals a;
  EXPECT_TRUE(a.empty());
  const double start = 1000.0;
  const std::size_t pushed = MAX_ARRIVALS + 100;
  for (std::size_t i = 0; i < pushed; ++i) {
    a.push(start + static_cast<double>(i) * 0.0227);
  }
  ASSERT_EQ(a.size(), MAX_ARRIVALS);
  EXPECT_DOUBLE_EQ(a.back(), start + static_cast<double>(pushed - 1) * 0.0227);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double expected = start + static_cast<double>(i + 100) * 0.0227;
    ASSERT_NEAR(a.at(i), expected, 1e-6) << "the " << i << "-th oldest";
  }
}

// Over an hour of arrivals moves the epoch on to an hour before the newest: what came within that
// hour still reads right to the microsecond, anything older reads as the epoch.
TEST(Arrivals, EpochMovesOnBeforeTheOffsetsOverflow) {
  Arrivals a;
  a.push(10.0);
  for (int i = 0; i < 10; ++i) {
    a.push(3995.0 + i);
  }
  a.push(4600.0);  // beyond: the epoch moves to 1000
  ASSERT_EQ(a.size(), 12u);
  EXPECT_NEAR(a.at(0), 1000.0, 2e-6);
  for (std::size_t i = 1; i <= 10; ++i) {
    EXPECT_NEAR(a.at(i), 3995.0 + static_cast<double>(i - 1), 2e-6) << i;
  }
  EXPECT_NEAR(a.at(11), 4600.0, 2e-6);
  EXPECT_DOUBLE_EQ(a.back(), 4600.0);
}

TEST(Arrivals, WindowedDequeDropsTheOldAndStaysBounded) {
  std::deque<double> arrivals;
  for (int i = 0; i < 30; ++i) {
    push_arrival(arrivals, i * 1.0, 10.0);
  }
  // Kept: those not older than the window, 19..29.
  ASSERT_EQ(arrivals.size(), 11u);
  EXPECT_DOUBLE_EQ(arrivals.front(), 19.0);
  for (int i = 0; i < 2000; ++i) {
    push_arrival(arrivals, 30.0 + i * 1e-4, 10.0);
  }
  EXPECT_EQ(arrivals.size(), MAX_ARRIVALS);
}

// ---------------------------------------------------------------------------------------------
// Timing figures

TEST(Timing, FiguresOverTheWindow) {
  struct Case {
    const char* what;
    std::deque<double> times;
    double now;
    double window;
    TimingStats expected;  // window, rate, intervals, min, mean, max, p99, slow
  };
  const Case cases[] = {
      {"nothing yet", {}, 100.0, 10.0, TimingStats{}},
      {"one packet: no interval, no rate", {100.0}, 100.5, 10.0, TimingStats{0.5, 0.0, 0}},
      // A young stream: the rate over the part known, (n - 1) / (now - first).
      {"young stream",
       {100.0, 100.5, 101.0, 101.5, 102.0},
       102.0,
       10.0,
       TimingStats{2.0, 2.0, 4, 0.5, 0.5, 0.5, 0.5, 0}},
      // Silence after the packets lowers the rate of a young stream.
      {"young and silent",
       {100.0, 101.0, 102.0},
       104.0,
       10.0,
       TimingStats{4.0, 0.5, 2, 1.0, 1.0, 1.0, 1.0, 0}},
      // Arrivals from before the window are kept: the packets within it over the whole window.
      {"window full",
       {100.0, 105.0, 110.0, 110.5, 111.0, 113.0, 113.25, 113.5},
       115.0,
       4.0,
       TimingStats{4.0, 1.0, 3, 0.25, 2.5 / 3, 2.0, 2.0, 1}},
      // Slow: above the limit (1.25) by more than a microsecond.
      {"slow intervals",
       {100.0, 101.25, 102.5000001, 103.7600001, 106.7600001},
       106.8,
       10.0,
       TimingStats{6.8, 4.0 / 6.8, 4, 1.25, 6.7600001 / 4, 3.0, 3.0, 2}},
      {"every arrival older than the window", {100.0, 100.1, 100.2}, 200.0, 10.0, TimingStats{}},
  };
  for (const Case& c : cases) {
    const TimingStats t = timing_of(c.times, c.now, c.window, 1.25);
    const TimingStats& e = c.expected;
    EXPECT_NEAR(t.window, e.window, 1e-9) << c.what;
    EXPECT_NEAR(t.rate, e.rate, 1e-9) << c.what;
    EXPECT_EQ(t.intervals, e.intervals) << c.what;
    EXPECT_NEAR(t.min_interval, e.min_interval, 1e-9) << c.what;
    EXPECT_NEAR(t.mean_interval, e.mean_interval, 1e-9) << c.what;
    EXPECT_NEAR(t.max_interval, e.max_interval, 1e-9) << c.what;
    EXPECT_NEAR(t.p99_interval, e.p99_interval, 1e-9) << c.what;
    EXPECT_EQ(t.slow_intervals, e.slow_intervals) << c.what;
  }
}

// p99 is the interval that 99 % of them do not exceed: the largest of fewer than 100 intervals,
// the second largest from 100 on, the third from 200 on, ...
TEST(Timing, P99IsTheKthLargestInterval) {
  struct Case {
    std::size_t intervals;
    std::size_t rank;  // 1: the largest
  };
  for (const Case c :
       {Case{1, 1}, Case{50, 1}, Case{100, 2}, Case{101, 2}, Case{200, 3}, Case{511, 6}}) {
    // Distinct intervals, the larger ones scattered: interval j is 1 ms + j µs, shuffled by a
    // stride coprime with the count.
    std::vector<double> intervals(c.intervals);
    for (std::size_t j = 0; j < c.intervals; ++j) {
      intervals[(j * 7919) % c.intervals] = 0.001 + static_cast<double>(j) * 1e-6;
    }
    Arrivals a;
    double t = 50.0;
    a.push(t);
    for (const double i : intervals) {
      t += i;
      a.push(t);
    }
    const TimingStats stats = timing_of(a, t, 10.0, 1.0);
    ASSERT_EQ(stats.intervals, c.intervals);
    const double expected = 0.001 + static_cast<double>(c.intervals - c.rank) * 1e-6;
    EXPECT_NEAR(stats.p99_interval, expected, 2e-6) << c.intervals << " intervals";
  }
}

// Both kinds of arrival lists give the same figures.
TEST(Timing, RingAndDequeAgree) {
  Arrivals ring;
  std::deque<double> list;
  double t = 10.0;
  for (int i = 0; i < 300; ++i) {
    t += 0.02 + (i % 7) * 0.003;
    ring.push(t);
    list.push_back(t);
  }
  const TimingStats a = timing_of(ring, t + 0.1, 3.0, 0.03);
  const TimingStats b = timing_of(list, t + 0.1, 3.0, 0.03);
  EXPECT_EQ(a.intervals, b.intervals);
  EXPECT_NEAR(a.rate, b.rate, 1e-9);
  EXPECT_NEAR(a.mean_interval, b.mean_interval, 2e-6);
  EXPECT_NEAR(a.p99_interval, b.p99_interval, 2e-6);
  EXPECT_EQ(a.slow_intervals, b.slow_intervals);
}

Arrivals arrivals_at(const std::vector<double>& times) {
  Arrivals a;
  for (const double t : times) {
    a.push(t);
  }
  return a;
}

// The list's packet count over a window: of the newest `newest` arrivals, those within it.
TEST(Timing, RecentArrivalsWithinTheWindow) {
  struct Case {
    const char* what;
    std::vector<double> times;
    double now;
    std::uint64_t newest;
    double expected;
  };
  const std::vector<double> steady = {10.0, 10.25, 10.5, 10.75, 11.0};
  const Case cases[] = {
      {"all the newest", steady, 11.1, 5, 4.0},  // 10.0 is older than the window
      {"only the newest asked for", steady, 11.1, 2, 2.0},
      {"more asked for than kept", steady, 11.1, 100, 4.0},
      {"none asked for", steady, 11.1, 0, 0.0},
      {"just inside and just outside", steady, 11.2499, 5, 4.0},
      {"one left", steady, 11.9, 5, 1.0},
      {"all too old", steady, 12.5, 5, 0.0},
      // The clock stepped back after 101.0: the newest (50.0, 50.5) are too old, and the ones
      // before the step are still looked at.
      {"after a step back of the clock", {100.0, 100.5, 101.0, 50.0, 50.5}, 101.2, 5, 2.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(recent_arrivals(arrivals_at(c.times), c.now, c.newest, 1.0), c.expected, 1e-9)
        << c.what;
  }
}

// When every arrival kept is within the window, the count is scaled up from the span they cover.
TEST(Timing, RecentArrivalsScaledBeyondTheRing) {
  Arrivals a;
  double t = 100.0;
  for (std::size_t i = 0; i < MAX_ARRIVALS * 2; ++i) {
    t += 0.001;  // 1000 a second
    a.push(t);
  }
  const double span = 0.001 * static_cast<double>(MAX_ARRIVALS - 1);
  EXPECT_NEAR(recent_arrivals(a, t + 0.0001, MAX_ARRIVALS * 2, 1.0),
              static_cast<double>(MAX_ARRIVALS) / span, 0.01);
  EXPECT_NEAR(recent_arrivals(a, t + 0.0001, 100, 1.0), 100.0, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Keep-alive and lifetime intervals

TEST(Keepalive, SlowOnlyBeyondTheLimitByAMicrosecond) {
  struct Case {
    double interval;
    bool slow;
  };
  for (const Case c : {Case{0.5, false}, Case{1.0, false}, Case{1.000001, false},
                       Case{1.0000021, true}, Case{1.01, true}, Case{-3.0, false}}) {
    EXPECT_EQ(slow_interval(c.interval, 1.0), c.slow) << c.interval;
  }
}

TEST(Keepalive, LifetimeTotalsOverEveryInterval) {
  LifetimeIntervals life;
  const IntervalTotals none = life.totals();
  EXPECT_EQ(none.intervals, 0u);
  // No interval yet reads as zeros, not as an infinite minimum.
  EXPECT_EQ(none.min_interval, 0.0);
  EXPECT_EQ(none.mean_interval, 0.0);

  for (const double i : {0.5, 1.5, -0.2, 1.0, 2.0}) {
    life.add(i, 1.0);
  }
  const IntervalTotals t = life.totals();
  EXPECT_EQ(t.intervals, 5u);
  EXPECT_EQ(t.slow_intervals, 2u);        // 1.5 and 2.0; 1.0 is at the limit
  EXPECT_DOUBLE_EQ(t.min_interval, 0.0);  // a step back in a capture counts as no time
  EXPECT_DOUBLE_EQ(t.max_interval, 2.0);
  EXPECT_DOUBLE_EQ(t.mean_interval, 1.0);
}

// An interval is printed with the fewest decimals (2 to 6) that read above the limit.
TEST(Keepalive, IntervalTextReadsAboveTheLimit) {
  struct Case {
    double value;
    double limit;
    const char* text;
  };
  const Case cases[] = {
      {1.5, 1.25, "1.50"},        {1.2512, 1.25, "1.251"},      {1.0004, 1.0, "1.0004"},
      {1.000012, 1.0, "1.00001"}, {1.0000004, 1.0, "1.000000"}, {2.0, 1.0, "2.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimals_above(c.value, c.limit), c.text) << c.value << " over " << c.limit;
  }
}

}  // namespace
}  // namespace tessara
