#include "monitor/stream_analysis.h"

#include <algorithm>
#include <variant>

#include "monitor/analysis_engine.h"
#include "monitor/analysis_timeline.h"

// The analysis's own calls: the lock, the published snapshot and the timeline around the engine
// (monitor/analysis_engine.h), which does the work.

namespace tessara::analysis {

StreamAnalysis::StreamAnalysis(AnalysisConfig config, Clock clock)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      timeline_(std::make_unique<Timeline>(config_.max_events)),
      engine_(std::make_unique<Engine>(config_, *timeline_)) {}

StreamAnalysis::~StreamAnalysis() = default;

bool StreamAnalysis::on_parsed(const e131::ParseResult& result, const DatagramInfo& info) {
  std::lock_guard guard(mutex_);
  ++engine_->counters.datagrams;
  latest_time_ = std::max(latest_time_, info.receive_time);
  bool accepted = true;
  if (const auto* data = std::get_if<e131::DataPacket>(&result)) {
    accepted = engine_->data(*data, info);
    if (!observers_.empty() && accepted &&
        (data->start_code == e131::START_CODE_DMX || data->start_code == START_CODE_PAP)) {
      observe_output(data->universe, info.receive_time);
    }
  } else if (const auto* error = std::get_if<e131::ParseError>(&result)) {
    engine_->rejected(*error, info);
  } else if (const auto* sync = std::get_if<e131::SyncPacket>(&result)) {
    engine_->sync(*sync, info);
  } else if (const auto* other = std::get_if<e131::NeighbourPacket>(&result)) {
    engine_->neighbour(*other, info);
  } else {
    engine_->discovery(std::get<e131::DiscoveryPacket>(result), info);
  }
  engine_->maybe_check(info.receive_time);
  publish_if_wanted(info.receive_time);
  return accepted;
}

std::vector<std::pair<Cid, Winning>> StreamAnalysis::winning(int universe) const {
  std::lock_guard guard(mutex_);
  return engine_->winning(universe, latest_time_);
}

std::vector<int> StreamAnalysis::announced_universes(double now) const {
  std::lock_guard guard(mutex_);
  return engine_->announced_universes(now);
}

double StreamAnalysis::recent_level_packets(const Cid& cid, int universe, double now,
                                            std::uint64_t newest) const {
  std::lock_guard guard(mutex_);
  return engine_->recent_level_packets(cid, universe, now, newest, LIST_RATE_WINDOW);
}

void StreamAnalysis::on_tick(double now) {
  std::lock_guard guard(mutex_);
  last_tick_.store(now, std::memory_order_relaxed);
  latest_time_ = std::max(latest_time_, now);
  engine_->maybe_check(now);
  if (!observers_.empty() && now - observed_all_at_ >= config_.check_interval) {
    observe_all_outputs(now);
  }
  publish_if_wanted(now);
}

void StreamAnalysis::observe_output(int universe, double now) {
  bool wanted = false;
  for (const auto& o : observers_) {
    wanted = wanted || o->wants(universe);
  }
  if (!wanted) {
    return;
  }
  const std::optional<UniverseMerge> merge = engine_->merge(universe, now);
  if (!merge) {
    return;
  }
  for (const auto& o : observers_) {
    if (o->wants(universe)) {
      o->on_output(*merge);
    }
  }
}

void StreamAnalysis::observe_all_outputs(double now) {
  observed_all_at_ = now;
  for (const int universe : engine_->universe_numbers()) {
    observe_output(universe, now);
  }
}

void StreamAnalysis::add_output_observer(std::shared_ptr<OutputObserver> observer) {
  std::lock_guard guard(mutex_);
  // The output as it stands is the observer's start: what a flicker finder takes as its
  // reference, and the first levels of a level log.
  for (const int universe : engine_->universe_numbers()) {
    if (observer->wants(universe)) {
      if (const std::optional<UniverseMerge> merge = engine_->merge(universe, latest_time_)) {
        observer->on_output(*merge);
      }
    }
  }
  observers_.push_back(std::move(observer));
}

void StreamAnalysis::remove_output_observer(const OutputObserver* observer) {
  std::lock_guard guard(mutex_);
  std::erase_if(observers_, [&](const auto& o) { return o.get() == observer; });
}

// Under mutex_.
void StreamAnalysis::publish_if_wanted(double now) {
  activity_.fetch_add(1, std::memory_order_relaxed);
  // A snapshot of many thousand streams takes a while to build; it is built less often then, so
  // that the processing thread spends a bounded share of its time on it.
  if (!wanted_.load(std::memory_order_relaxed)) {
    return;
  }
  const double interval =
      config_.publish_interval *
      std::max(1.0, static_cast<double>(engine_->stream_count()) / STREAMS_PER_INTERVAL);
  if (now - published_time_ < interval) {
    return;
  }
  wanted_.store(false, std::memory_order_relaxed);
  published_time_ = now;
  auto fresh = std::make_shared<const AnalysisSnapshot>(build_snapshot(now));
  std::lock_guard guard(publish_mutex_);
  published_ = std::move(fresh);
}

void StreamAnalysis::note_joined(int universe, std::optional<double> time) {
  note_joined_range(universe, universe, time);
}

void StreamAnalysis::note_joined_range(int first, int last, std::optional<double> time) {
  const double now = time ? *time : clock_();
  std::lock_guard guard(mutex_);
  engine_->joined(first, last, now);
}

void StreamAnalysis::note_left(int universe) {
  std::lock_guard guard(mutex_);
  engine_->left(universe);
}

void StreamAnalysis::set_kernel_drops(std::uint64_t total, std::optional<double> time) {
  const double now = time ? *time : clock_();
  std::lock_guard guard(mutex_);
  engine_->kernel_drops(total, now);
}

void StreamAnalysis::set_receiver_limit(int limit) {
  std::lock_guard guard(mutex_);
  engine_->receiver_limit_ = std::max(1, limit);
}

void StreamAnalysis::set_own_cids(std::vector<Cid> cids) {
  std::lock_guard guard(mutex_);
  engine_->own_cids_ = std::set<Cid>(cids.begin(), cids.end());
}

std::vector<Cid> StreamAnalysis::own_cids() const {
  std::lock_guard guard(mutex_);
  return {engine_->own_cids_.begin(), engine_->own_cids_.end()};
}

void StreamAnalysis::clear() {
  std::lock_guard guard(mutex_);
  engine_->clear();
  latest_time_ = 0.0;
  observed_all_at_ = -1e300;
  for (const auto& o : observers_) {
    o->on_clear();
  }
  std::lock_guard publish(publish_mutex_);
  published_.reset();
}

std::size_t StreamAnalysis::forget_ended(double now) {
  std::lock_guard guard(mutex_);
  const std::size_t gone = engine_->forget_ended(now);
  if (gone > 0) {
    // The last snapshot still names them: the next one is built afresh.
    std::lock_guard publish(publish_mutex_);
    published_.reset();
  }
  return gone;
}

std::shared_ptr<const AnalysisSnapshot> StreamAnalysis::snapshot() {
  wanted_.store(true, std::memory_order_relaxed);
  const double now = clock_();
  {
    std::lock_guard guard(publish_mutex_);
    // The processing thread's latest is taken while that thread keeps publishing, even when it
    // works through a backlog and the snapshot's own time lags: building one here would hold it
    // up further.
    // The processing thread is at work when it handled something since the last request; it
    // publishes a fresh one when due. Only when it is idle (stopped, a replay paused or at its
    // end) does the caller build one.
    const std::uint64_t activity = activity_.load(std::memory_order_relaxed);
    const bool busy = activity != activity_seen_;
    activity_seen_ = activity;
    if (published_ && (now - published_->time < 3 * config_.publish_interval || busy)) {
      return published_;
    }
  }
  auto fresh = std::make_shared<const AnalysisSnapshot>(snapshot_now());
  std::lock_guard guard(publish_mutex_);
  published_ = fresh;
  return fresh;
}

AnalysisSnapshot StreamAnalysis::snapshot_now() {
  const double now = clock_();
  std::lock_guard guard(mutex_);
  return build_snapshot(now);
}

AnalysisSnapshot StreamAnalysis::build_snapshot(double now) {
  AnalysisSnapshot out = engine_->snapshot(now);
  if (const int universe = watched_universe_.load(std::memory_order_relaxed); universe > 0) {
    out.watched_merge = engine_->merge(universe, now);
  }
  return out;
}

std::optional<UniverseMerge> StreamAnalysis::merge(int universe) {
  const double now = clock_();
  std::lock_guard guard(mutex_);
  return engine_->merge(universe, now);
}

std::optional<DmxLevels> StreamAnalysis::output(int universe) {
  const std::optional<UniverseMerge> m = merge(universe);
  if (!m || m->candidates.empty()) {
    return std::nullopt;
  }
  DmxLevels levels{};
  for (std::size_t a = 0; a < DMX_CHANNELS; ++a) {
    levels[a] = m->with_pap[a].winner >= 0 ? m->with_pap[a].level : 0;
  }
  return levels;
}

EventBatch StreamAnalysis::events_since(std::uint64_t after_id, std::size_t max_events) const {
  return timeline_->since(after_id, max_events);
}

std::uint64_t StreamAnalysis::last_event_id() const {
  return timeline_->last_id();
}

void StreamAnalysis::set_event_hook(EventHook hook) {
  auto shared = hook ? std::make_shared<const EventHook>(std::move(hook)) : nullptr;
  std::lock_guard guard(mutex_);
  engine_->hook = std::move(shared);
}

AnalysisCounters StreamAnalysis::counters() const {
  std::lock_guard guard(mutex_);
  AnalysisCounters out = engine_->counters;
  out.events_dropped = timeline_->dropped();
  return out;
}

}  // namespace tessara::analysis
