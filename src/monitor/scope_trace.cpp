/*
 * Turns sACN payloads into one step series of levels per traced address, and reads those series
 * back as drawing columns, trigger frames and CSV text. The decoder runs each payload through its
 * own stream analysis: traces without a source take their value from the merge through the
 * observer, traces with a source from the slots of that sender's packets. Both write through
 * `Series::hold`, which stores changes only, so a level holds until the next step. Time comes from
 * receive times and ticks alone; when no packets arrive, the caller has to call `tick` to move it
 * on.
 */
#include "monitor/scope_trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "e131/e131_packet.h"

namespace tessara::scope {
namespace {

// Index of the first step after `time`.
std::size_t first_after(const std::vector<Step>& steps, double time) {
  // A step exactly at `time` counts as already in force: with steps at 1, 2 and 3, time 2 gives
  // index 2. The step before the index is the one that holds at `time`, and 0 means there is none.
  return static_cast<std::size_t>(
      std::upper_bound(steps.begin(), steps.end(), time,
                       [](double t, const Step& s) { return t < s.time; }) -
      steps.begin());
}

// A gap on either side is no crossing, so a stream that starts or ends cannot fire the trigger.
// With level 128, 127 to 128 rises and 128 to 127 falls, while 128 to 200 is neither.
bool crosses(Edge edge, int level, int before, int after) {
  if (before == NO_LEVEL || after == NO_LEVEL) {
    return false;
  }
  const bool rising = before < level && after >= level;
  const bool falling = before >= level && after < level;
  switch (edge) {
    case Edge::Rising:
      return rising;
    case Edge::Falling:
      return falling;
    case Edge::Any:
      return rising || falling;
  }
  return false;
}

// Of a merge: the level of `address` (1-based) as output, NO_LEVEL where nothing sources it.
int merged_level(const analysis::UniverseMerge& merge, int address) {
  // The address must be 1 or more: 0 would become a huge index in the cast.
  const analysis::AddressMerge& m = merge.with_pap[static_cast<std::size_t>(address - 1)];
  return m.winner < 0 ? NO_LEVEL : m.level;
}

}  // namespace

// Universe 1 with address 5 and fine address 6 reads "U1 @5/6"; a source adds the first 8
// characters of its CID text.
std::string label(const TraceChoice& choice) {
  std::string text = fmt::format("U{} @{}", choice.universe, choice.address);
  if (choice.wide()) {
    text += fmt::format("/{}", choice.fine);
  }
  if (choice.source) {
    text += ' ';
    text += analysis::cid_text(*choice.source).substr(0, 8);
  }
  return text;
}

// --- Series ---

void Series::hold(double time, int value) {
  // Keeps times strictly increasing and neighbouring values different; the binary search in
  // `first_after` relies on the order.
  if (!steps_.empty()) {
    Step& back = steps_.back();
    if (back.value == value) {
      return;
    }
    // A late value is filed at the last step's time instead of before it.
    time = std::max(time, back.time);
    if (back.time == time) {
      back.value = value;
      // Overwriting may undo the change the last step stood for: after (1, 10) and (2, 20),
      // holding 10 at time 2 leaves only (1, 10).
      if (steps_.size() > 1 && steps_[steps_.size() - 2].value == value) {
        steps_.pop_back();
      }
      return;
    }
  }
  steps_.push_back(Step{time, value});
  if (steps_.size() > MAX_STEPS) {
    // In chunks, so that a full series does not move every step at every new one.
    const std::size_t drop = MAX_STEPS / 8;
    steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_ += drop;
  }
}

void Series::trim_before(double time) {
  // The step in force at `time` stays, so `at(time)` still answers: with steps at 1, 2 and 5 and
  // time 4, only the first goes. Steps removed here are not counted in `dropped_`.
  const std::size_t i = first_after(steps_, time);
  if (i > 1) {
    steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
}

int Series::at(double time) const {
  const std::size_t i = first_after(steps_, time);
  return i == 0 ? NO_LEVEL : steps_[i - 1].value;
}

std::vector<Column> decimate(const Series& series, double from, double to, int columns) {
  std::vector<Column> out(static_cast<std::size_t>(std::max(columns, 0)));
  // Written as a negation so that a NaN bound also returns the untouched columns.
  if (out.empty() || !(to > from)) {
    return out;
  }
  const std::vector<Step>& steps = series.steps();
  const double width = (to - from) / columns;
  std::size_t i = first_after(steps, from);
  int held = i == 0 ? NO_LEVEL : steps[i - 1].value;
  for (int c = 0; c < columns; ++c) {
    Column& col = out[static_cast<std::size_t>(c)];
    // Computed from `from` each time, so rounding does not add up across the columns.
    const double end = from + (c + 1) * width;
    // A column starts from the level carried in, so a stretch without steps still has a value.
    // Held 10 with steps to 200 and then 50 gives first 10, low 10, high 200, last 50.
    col.first = held;
    col.low = held;
    col.high = held;
    for (; i < steps.size() && steps[i].time < end; ++i) {
      held = steps[i].value;
      // A gap stays out of the range but is carried on as `held`, so `last` and the next column
      // show it.
      if (held == NO_LEVEL) {
        continue;
      }
      if (col.low == NO_LEVEL) {
        col.low = col.high = held;
      } else {
        col.low = std::min(col.low, held);
        col.high = std::max(col.high, held);
      }
    }
    col.last = held;
    col.held = col.low != NO_LEVEL;
  }
  return out;
}

// --- trigger ---

std::optional<double> find_crossing(const Series& series, Edge edge, int level, double after,
                                    double until) {
  const std::vector<Step>& steps = series.steps();
  // A step exactly at `after` only supplies the level before; one exactly at `until` can still be
  // the crossing.
  std::size_t i = first_after(steps, after);
  int before = i == 0 ? NO_LEVEL : steps[i - 1].value;
  for (; i < steps.size() && steps[i].time <= until; ++i) {
    if (crosses(edge, level, before, steps[i].value)) {
      return steps[i].time;
    }
    before = steps[i].value;
  }
  return std::nullopt;
}

void Trigger::arm(const TriggerConfig& config, double now) {
  config_ = config;
  armed_ = true;
  after_ = now;
  pending_.reset();
}

std::optional<Trigger::Frame> Trigger::update(const Series& series, double now) {
  if (!armed_) {
    return std::nullopt;
  }
  if (!pending_) {
    const auto t = find_crossing(series, config_.edge, config_.level, after_, now);
    if (!t) {
      return std::nullopt;
    }
    // Kept across calls until the frame is complete. A crossing at 10 with pre 1 and span 4 gives
    // a frame from 9 to 13, returned by the first update whose `now` is 13 or later.
    pending_ = Frame{*t, *t - config_.pre, *t - config_.pre + config_.span};
  }
  if (pending_->to > now) {
    return std::nullopt;
  }
  const Frame frame = *pending_;
  pending_.reset();
  if (config_.mode == TriggerMode::Single) {
    armed_ = false;
  } else {
    // The next search starts at the frame's end, so crossings inside a returned frame are passed
    // over.
    after_ = frame.to;
  }
  return frame;
}

// --- Decoder ---

class Decoder::Observer : public analysis::OutputObserver {
 public:
  explicit Observer(Decoder& decoder) : decoder_(decoder) {
    for (const TraceChoice& t : decoder.traces_) {
      if (!t.source) {
        universes_.insert(t.universe);
      }
    }
    winners_.resize(decoder.traces_.size());
  }

  bool wants(int universe) const override { return universes_.contains(universe); }

  void on_output(const analysis::UniverseMerge& merge) override {
    for (std::size_t i = 0; i < decoder_.traces_.size(); ++i) {
      const TraceChoice& t = decoder_.traces_[i];
      // Traces with a source are written by `feed` from the packets themselves.
      if (t.source || t.universe != merge.universe) {
        continue;
      }
      int value = merged_level(merge, t.address);
      if (t.wide() && value != NO_LEVEL) {
        // A wide value needs both halves; without the fine one the trace shows a gap.
        const int fine = merged_level(merge, t.fine);
        value = fine == NO_LEVEL ? NO_LEVEL : combine16(value, fine);
      }
      decoder_.series_[i].hold(merge.time, value);

      // For a wide trace the coarse address alone decides who wins.
      const std::int16_t w = merge.with_pap[static_cast<std::size_t>(t.address - 1)].winner;
      std::optional<Cid> winner;
      if (w >= 0 && static_cast<std::size_t>(w) < merge.candidates.size()) {
        winner = merge.candidates[static_cast<std::size_t>(w)].cid;
      }
      if (winner && winners_[i] && *winners_[i] != *winner) {
        const analysis::MergeCandidate& c = merge.candidates[static_cast<std::size_t>(w)];
        decoder_.add_mark(Mark{
            merge.time, MarkKind::WinnerChanged, t.universe,
            fmt::format("{}: {} wins", label(TraceChoice{t.universe, t.address, 0, std::nullopt}),
                        c.name.empty() ? analysis::cid_text(c.cid) : c.name)});
      }
      // The last winner is remembered through a gap: A, nobody, B makes a mark, while A, nobody, A
      // makes none. The first winner makes none either.
      if (winner) {
        winners_[i] = winner;
      }
    }
  }

 private:
  Decoder& decoder_;
  std::set<int> universes_;
  std::vector<std::optional<Cid>> winners_;
};

// `series_` is sized from `traces_`, so `traces_` must be declared first in the class. The
// analysis reads its clock through `this`, which ties it to this object's address.
Decoder::Decoder(std::vector<TraceChoice> traces)
    : traces_(std::move(traces)),
      series_(traces_.size()),
      analysis_(std::make_unique<analysis::StreamAnalysis>(analysis::AnalysisConfig{},
                                                           [this] { return latest_; })) {
  if (traces_.size() > MAX_TRACES) {
    traces_.resize(MAX_TRACES);
    series_.resize(MAX_TRACES);
  }
  for (const TraceChoice& t : traces_) {
    universes_.push_back(t.universe);
  }
  // Sorted for the binary search in `feed`.
  std::sort(universes_.begin(), universes_.end());
  universes_.erase(std::unique(universes_.begin(), universes_.end()), universes_.end());
  // Created after the cut to `MAX_TRACES`, because the observer sizes its winners and collects its
  // universes from `traces_`.
  observer_ = std::make_shared<Observer>(*this);
  analysis_->add_output_observer(observer_);
}

Decoder::~Decoder() {
  // The observer refers back to this decoder, so it is detached before the members go.
  analysis_->remove_output_observer(observer_.get());
}

void Decoder::feed(std::span<const std::uint8_t> payload, const DatagramInfo& info) {
  latest_ = std::max(latest_, info.receive_time);
  const e131::ParseResult result = e131::parse(payload);
  const auto* data = std::get_if<e131::DataPacket>(&result);
  // Data packets of untraced universes stop here; other kinds of packet still reach the analysis.
  if (data != nullptr &&
      !std::binary_search(universes_.begin(), universes_.end(), int{data->universe})) {
    return;
  }
  const bool accepted = analysis_->on_parsed(result, info);
  if (data != nullptr && accepted) {
    const bool levels = data->start_code == e131::START_CODE_DMX;
    const bool ended = data->stream_terminated();
    // Packets with another start code carry no levels and leave the traces alone, unless they end
    // the stream.
    if (levels || ended) {
      for (std::size_t i = 0; i < traces_.size(); ++i) {
        const TraceChoice& t = traces_[i];
        if (!t.source || *t.source != data->cid || t.universe != data->universe) {
          continue;
        }
        // A packet may carry fewer slots than the address needs: with 100 slots, address 101 is a
        // gap, not zero.
        auto slot = [&](int address) {
          return static_cast<std::size_t>(address) <= data->slots.size()
                     ? int{data->slots[static_cast<std::size_t>(address - 1)]}
                     : NO_LEVEL;
        };
        int value = ended ? NO_LEVEL : slot(t.address);
        if (t.wide() && value != NO_LEVEL) {
          const int fine = slot(t.fine);
          value = fine == NO_LEVEL ? NO_LEVEL : combine16(value, fine);
        }
        series_[i].hold(info.receive_time, value);
      }
    }
  }
  // Checks fall due in packet time. Between them, new events are taken at once, so marks need not
  // wait for the next tick.
  if (info.receive_time - last_tick_ >= analysis_->config().check_interval) {
    tick(info.receive_time);
  } else if (analysis_->last_event_id() != events_seen_) {
    take_events();
  }
}

void Decoder::tick(double now) {
  latest_ = std::max(latest_, now);
  last_tick_ = now;
  analysis_->on_tick(now);
  take_events();
}

void Decoder::take_events() {
  // One batch may not reach the newest event, so this repeats until the ids meet; an empty batch
  // ends it, or it could spin forever.
  while (analysis_->last_event_id() != events_seen_) {
    const analysis::EventBatch batch = analysis_->events_since(events_seen_);
    events_seen_ = batch.last_id;
    for (const analysis::Event& e : batch.events) {
      const bool ended = e.kind == analysis::EventKind::StreamTerminated ||
                         e.kind == analysis::EventKind::StreamLost;
      if (!ended && e.kind != analysis::EventKind::SequenceErrorBurst) {
        continue;
      }
      bool traced = false;
      for (std::size_t i = 0; i < traces_.size(); ++i) {
        const TraceChoice& t = traces_[i];
        if (t.universe != e.universe) {
          continue;
        }
        traced = true;
        // A lost stream sends no closing packet, so its trace is ended here. Merge traces get
        // their gap from the observer.
        if (ended && t.source && *t.source == e.cid) {
          series_[i].hold(e.time, NO_LEVEL);
        }
      }
      // One mark per event, however many traces share the universe.
      if (!traced) {
        continue;
      }
      const std::string who = e.name.empty() ? analysis::cid_text(e.cid) : e.name;
      std::string text = fmt::format("U{}: ", e.universe);
      if (ended) {
        text += who;
        text += e.kind == analysis::EventKind::StreamLost ? " lost" : " ended";
        add_mark(Mark{e.time, MarkKind::StreamEnded, e.universe, std::move(text)});
      } else {
        text += "sequence errors from ";
        text += who;
        add_mark(Mark{e.time, MarkKind::SequenceErrors, e.universe, std::move(text)});
      }
    }
    if (batch.events.empty()) {
      break;
    }
  }
}

void Decoder::add_mark(Mark mark) {
  // The oldest mark makes way and is counted.
  if (marks_.size() >= MAX_MARKS) {
    marks_.erase(marks_.begin());
    ++marks_dropped_;
  }
  marks_.push_back(std::move(mark));
}

void Decoder::trim_before(double time) {
  for (Series& s : series_) {
    s.trim_before(time);
  }
  // Only the leading run of older marks goes; with none at or after `time`, all go.
  const auto keep =
      std::find_if(marks_.begin(), marks_.end(), [time](const Mark& m) { return m.time >= time; });
  marks_.erase(marks_.begin(), keep);
}

// --- CSV ---

std::string csv(std::span<const TraceChoice> traces, std::span<const Series> series, double from,
                double to) {
  std::string out = "time_s";
  for (const TraceChoice& t : traces) {
    out += ',';
    out += label(t);
  }
  out += "\n";
  // The start always gets a row, showing the levels already held there. Steps of several series at
  // the same time share one row.
  std::vector<double> times{from};
  for (const Series& s : series) {
    const std::vector<Step>& steps = s.steps();
    for (std::size_t i = first_after(steps, from); i < steps.size() && steps[i].time <= to; ++i) {
      times.push_back(steps[i].time);
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  char buffer[32];
  for (const double time : times) {
    // Times are relative to `from`: with `from` 10, a step at 12.5 prints as 2.500000.
    std::snprintf(buffer, sizeof buffer, "%.6f", time - from);
    out += buffer;
    // Columns follow the order of `series`, which must match that of `traces` for the header to
    // fit. A gap leaves its cell empty, distinct from level 0.
    for (const Series& s : series) {
      out += ",";
      if (const int v = s.at(time); v != NO_LEVEL) {
        out += std::to_string(v);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace tessara::scope
