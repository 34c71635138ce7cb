#pragma once

// The scope's data: levels of chosen addresses over time as sample-and-hold steps, their
// decimation to pixel columns, the trigger, the marks on the time axis and the CSV of a span.
// No Qt, no clock: every time comes from the datagrams or from the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "e131/types.h"
#include "monitor/stream_analysis.h"
#include "net/datagram_listener.h"

namespace tessara::scope {

inline constexpr std::size_t MAX_TRACES = 32;
// Steps kept per trace; past it the oldest go, counted. A level packet every 23 ms that changes
// the level every time fills it in about 6.5 hours.
inline constexpr std::size_t MAX_STEPS = std::size_t{1} << 20;
// A level held by no source (nothing sources the address, or the source's stream ended).
inline constexpr int NO_LEVEL = -1;

// One trace: an address of a universe (with `fine`, a 16-bit pair: coarse at `address`, fine at
// `fine`), as one source sends it or as the merge outputs it.
struct TraceChoice {
  int universe = 1;
  int address = 1;            // 1-512
  int fine = 0;               // 1-512 for a 16-bit pair; 0: 8-bit
  std::optional<Cid> source;  // none: the merged output (with 0xDD)
  bool operator==(const TraceChoice&) const = default;
  bool wide() const { return fine > 0; }
  // The highest level: 255, or 65535 for a pair.
  int full_scale() const { return wide() ? 65535 : 255; }
};

// "U1 @12", "U1 @12/13", with " src" for one source.
std::string label(const TraceChoice& choice);

// A 16-bit level from its coarse and fine bytes.
constexpr int combine16(int coarse, int fine) {
  return coarse * 256 + fine;
}

// A level that holds from `time` until the next step.
struct Step {
  double time = 0.0;
  int value = NO_LEVEL;
  bool operator==(const Step&) const = default;
};

// Steps in time order; consecutive steps differ in value.
class Series {
 public:
  // Appends a step at `time` when `value` differs from the level held (times never go back;
  // a step earlier than the last is taken at the last's time).
  void hold(double time, int value);
  // Drops the steps before `time`, keeping the one that holds at it.
  void trim_before(double time);
  // The level held at `time`; NO_LEVEL before the first step.
  int at(double time) const;
  const std::vector<Step>& steps() const { return steps_; }
  bool empty() const { return steps_.empty(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::vector<Step> steps_;
  std::uint64_t dropped_ = 0;  // went past MAX_STEPS
};

// One pixel column of a decimated series: the level held where the column starts, the lowest
// and highest level held anywhere in it and the level held where it ends. A step of any length
// inside the column widens [low, high], so a one-packet dip shows at every zoom. `held` is false
// where no level is held anywhere in the column.
struct Column {
  int first = NO_LEVEL;
  int low = NO_LEVEL;
  int high = NO_LEVEL;
  int last = NO_LEVEL;
  bool held = false;
};

// [from, to) cut into `columns` equal columns.
std::vector<Column> decimate(const Series& series, double from, double to, int columns);

// --- trigger ---

enum class Edge : std::uint8_t { Rising, Falling, Any };
enum class TriggerMode : std::uint8_t { Single, Normal };

// The first time in (after, until] where `series` crosses `level` the way `edge` says: rising
// from below `level` to `level` or above, falling from `level` or above to below it; Any is
// either. A level appearing from NO_LEVEL or going to it crosses nothing.
std::optional<double> find_crossing(const Series& series, Edge edge, int level, double after,
                                    double until);

struct TriggerConfig {
  Edge edge = Edge::Rising;
  int level = 128;
  TriggerMode mode = TriggerMode::Normal;
  double span = 10.0;  // seconds shown
  double pre = 1.0;    // of them, before the trigger
};

// Waits for the crossing and hands out the frame [t - pre, t - pre + span] once it is complete.
// Single: one frame, then it stands until armed again. Normal: after each frame it looks for
// the next crossing after that frame's end.
class Trigger {
 public:
  struct Frame {
    double trigger = 0.0;
    double from = 0.0;
    double to = 0.0;
  };

  // Looks for crossings after `now`.
  void arm(const TriggerConfig& config, double now);
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  // A crossing seen, its frame still filling.
  bool waiting_for_frame() const { return pending_.has_value(); }
  // With `series` known up to `now`: the frame completed by now, if any.
  std::optional<Frame> update(const Series& series, double now);

 private:
  TriggerConfig config_;
  bool armed_ = false;
  double after_ = 0.0;
  std::optional<Frame> pending_;
};

// --- marks on the time axis ---

enum class MarkKind : std::uint8_t { WinnerChanged, SequenceErrors, StreamEnded };
struct Mark {
  double time = 0.0;
  MarkKind kind = MarkKind::WinnerChanged;
  int universe = 0;
  std::string text;
};
inline constexpr std::size_t MAX_MARKS = 10000;

// --- reading datagrams into traces ---

// Follows the traces over datagrams as the flight recorder hands them out, in order: an analysis
// of its own (the store's rules: the sequence rule, the merge with 0xDD, loss and termination)
// gives the merged output, and the winning source of each traced address; a source trace takes
// the levels of that source's packets the sequence rule lets through, and no level once its
// stream ended or was lost. Marks: the winner of a traced address changing, sequence-error
// bursts and streams ending on traced universes. One thread at a time.
class Decoder {
 public:
  explicit Decoder(std::vector<TraceChoice> traces);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void feed(std::span<const std::uint8_t> payload, const DatagramInfo& info);
  // Time passing without datagrams (loss is noticed at ticks).
  void tick(double now);
  // Forgets levels and marks before `time` (keeps the levels held at it).
  void trim_before(double time);

  const std::vector<TraceChoice>& traces() const { return traces_; }
  const std::vector<Series>& series() const { return series_; }
  const std::vector<Mark>& marks() const { return marks_; }
  std::uint64_t marks_dropped() const { return marks_dropped_; }
  // The latest time fed.
  double latest() const { return latest_; }

 private:
  class Observer;
  void add_mark(Mark mark);
  void take_events();

  std::vector<TraceChoice> traces_;
  std::vector<int> universes_;  // of the traces, sorted: other universes are not analysed
  std::vector<Series> series_;
  std::vector<Mark> marks_;
  std::uint64_t marks_dropped_ = 0;
  double latest_ = 0.0;
  double last_tick_ = -1e300;
  std::uint64_t events_seen_ = 0;
  std::shared_ptr<Observer> observer_;
  std::unique_ptr<analysis::StreamAnalysis> analysis_;
};

// --- CSV ---

// The span [from, to] as CSV: a header (time in seconds from `from`, then one column per
// trace), a row at `from` with the levels held then, and a row at every step inside the span
// with every trace's level at that time. A trace with no level is left empty.
std::string csv(std::span<const TraceChoice> traces, std::span<const Series> series, double from,
                double to);

}  // namespace tessara::scope
