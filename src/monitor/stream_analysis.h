#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "e131/e131_packet.h"
#include "monitor/analysis_types.h"
#include "net/datagram_listener.h"

namespace tessara::analysis {

// The standard's sequence rule, d = (int8)(next - last): 1 in order, above 1 a gap of d - 1 lost
// packets, 0 a duplicate, -19..-1 out of order (discarded), -20 and below a restart.
enum class SequenceClass : std::uint8_t { InOrder, Gap, Duplicate, OutOfOrder, Restart };
SequenceClass classify_sequence(std::uint8_t last, std::uint8_t next);
std::string_view to_string(SequenceClass kind);

// Follows the merged output (with 0xDD) of the universes it wants. Called on the feeding thread
// under the analysis lock: after every level or 0xDD packet of a wanted universe that the
// sequence rule lets through, and at each state check for every wanted universe (a source lost
// or ended leaves the merge then). It must be quick and must not call back into the analysis.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  virtual bool wants(int universe) const = 0;
  virtual void on_output(const UniverseMerge& merge) = 0;
  // The analysis forgot everything (a replay begins or ends): outputs start afresh.
  virtual void on_clear() {}
};

// keepalive_limit: E1.31 sources send level packets at least once a second; the quarter second
// beyond that allows for jitter on the way.
struct AnalysisConfig {
  double loss_timeout = STREAM_LOSS_TIMEOUT;  // no 0x00 data: the stream is lost
  double pap_timeout = 2.5;                   // no 0xDD: its values are dropped
  double sync_timeout = 2.5;                  // no sync packet on a named sync address: sync lost
  double timing_window = 10.0;                // timing figures cover this much of the past
  double keepalive_limit = 1.25;              // level packets further apart: a slow keep-alive
  double address_window = 10.0;               // one CID from several senders within it
  double announce_silence = 10.0;             // an announced universe silent for this long
  double finding_hold = 10.0;    // an event-like finding clears after this long without a repeat
  double check_interval = 0.25;  // state checks (loss, timeouts, findings), in receive time
  double merge_check_interval = 1.0;  // merge-based findings
  double publish_interval = 0.1;      // how often the processing thread refreshes `snapshot()`
  int receiver_limit = 4;             // more streams in control than this: sources exceeded
  std::size_t max_streams = MAX_STREAMS;
  std::size_t max_events = 10000;
  std::size_t max_findings = 2000;
  std::size_t max_sync_addresses = 4096;
  std::size_t max_discovery_sources = 4096;
  std::size_t max_universes = 64000;
};

// The analysis of everything the E1.31 layer parses: per-stream identity, sequence, timing and
// state, per-address priority, the merge of each universe (with and without 0xDD),
// synchronization, discovery, the multicast path, findings and an events timeline.
//
// Feeding: `on_parsed` (every datagram, with how it came in) and `on_tick` run on one thread,
// the processing thread; they take the analysis lock for the length of one datagram. Nothing on
// this path reads the clock: times come from the datagrams and ticks. The merge is not computed
// per packet; it is computed for a query, and once a second for the findings that need it.
//
// Queries, any thread:
// - `snapshot()` hands out the latest snapshot, an immutable value. While somebody asks for it,
//   the processing thread rebuilds it every `publish_interval` (less often above a few thousand
//   streams); when that thread handled nothing since the last request (nothing running), the
//   caller builds it under the lock.
// - `snapshot_now()` builds one under the lock (holds the processing thread for its length).
// - `merge(universe)` computes the full per-address merge of one universe under the lock (a few
//   microseconds for a universe of four streams).
// - `events_since(id)` copies events out of the timeline; the timeline has a lock of its own
//   that is held only to copy a handful of pointers.
// - `set_event_hook` installs a function called for every new event, under the analysis lock, on
//   the thread that caused it (the processing thread, or the caller of a control call); it must
//   be quick (hand the event to a queue) and must not call back into the analysis.
//
// Control, any thread: joins (`note_joined`, `note_left`), the kernel's drop total
// (`set_kernel_drops`), the receiver limit, `clear`.
class StreamAnalysis {
 public:
  using EventHook = std::function<void(const Event&)>;

  explicit StreamAnalysis(AnalysisConfig config = {}, Clock clock = wall_clock_now);
  ~StreamAnalysis();

  StreamAnalysis(const StreamAnalysis&) = delete;
  StreamAnalysis& operator=(const StreamAnalysis&) = delete;

  // --- feeding (processing thread) ---
  // False for a data packet that the sequence rule discards (late or repeated): its levels,
  // priority and options are not used by the analysis, and must not be by anybody else.
  bool on_parsed(const e131::ParseResult& result, const DatagramInfo& info);
  void on_tick(double now);

  // --- control (any thread) ---
  void note_joined(int universe, std::optional<double> time = std::nullopt);
  // Universes first..last joined at once (one event for the lot, as at start).
  void note_joined_range(int first, int last, std::optional<double> time = std::nullopt);
  void note_left(int universe);
  // The kernel's drop total over every socket (monotonic); an increase raises `kernel_drops`.
  void set_kernel_drops(std::uint64_t total, std::optional<double> time = std::nullopt);
  void set_receiver_limit(int limit);
  // The CIDs this program sends under: their streams are analysed and shown like any other, but
  // raise no findings, and count for none about their universe (a tie with our own test source
  // is not the network's fault).
  void set_own_cids(std::vector<Cid> cids);
  std::vector<Cid> own_cids() const;
  // Forgets every stream, universe, finding and event (the timeline's ids go on counting).
  void clear();
  // Forgets the streams that are lost or terminated at `now` (the operator's purge of the
  // timed-out sources); returns how many went. Their universes count them (purged_lost,
  // purged_ended), and their events stay in the timeline.
  std::size_t forget_ended(double now);
  const AnalysisConfig& config() const { return config_; }

  // --- queries (any thread) ---
  std::shared_ptr<const AnalysisSnapshot> snapshot();
  // Snapshots from now on carry the merge of `universe` (0: none) in `watched_merge`.
  void watch_merge(int universe) { watched_universe_.store(universe, std::memory_order_relaxed); }
  AnalysisSnapshot snapshot_now();
  std::optional<UniverseMerge> merge(int universe);
  // The 512 levels a receiver outputs for `universe` after the merge (per-address priority
  // honoured; 0 where nothing sources an address), or nothing when the universe has no source
  // in the merge.
  std::optional<DmxLevels> output(int universe);
  // How every stream of `universe` fares in its merge at `now`, by CID (the one meaning of in
  // control, backup, tie and conflict), at the latest time the analysis was fed.
  std::vector<std::pair<Cid, Winning>> winning(int universe) const;
  // Every universe that universe discovery announces at `now` (the one discovery state: a
  // source's announcement stands until DISCOVERY_TIMEOUT without a discovery packet), sorted.
  std::vector<int> announced_universes(double now) const;
  // The source list's packet rate: of the newest `newest` level packets the sequence rule let
  // through (those of the list's entry), how many came in the LIST_RATE_WINDOW before `now`.
  // Above a few hundred a second it is scaled from the span of the arrivals kept.
  double recent_level_packets(const Cid& cid, int universe, double now, std::uint64_t newest) const;
  // Events with ids above `after_id`, oldest first, at most `max_events`; `last_id` of the batch
  // is the id to pass next time.
  EventBatch events_since(std::uint64_t after_id, std::size_t max_events = 1000) const;
  std::uint64_t last_event_id() const;
  void set_event_hook(EventHook hook);
  AnalysisCounters counters() const;

  // Observers of the merged output; with none, the packet path pays one branch for them. A new
  // observer is handed the current output of every universe it wants at once.
  void add_output_observer(std::shared_ptr<OutputObserver> observer);
  void remove_output_observer(const OutputObserver* observer);

 private:
  class Engine;
  class Timeline;

  void publish_if_wanted(double now);
  void observe_output(int universe, double now);  // under mutex_
  void observe_all_outputs(double now);           // under mutex_
  AnalysisSnapshot build_snapshot(double now);    // under mutex_

  // Above this many streams the snapshot is refreshed proportionally less often.
  static constexpr double STREAMS_PER_INTERVAL = 2500.0;

  const AnalysisConfig config_;
  const Clock clock_;
  std::unique_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;  // guards engine_
  std::unique_ptr<Engine> engine_;

  mutable std::mutex publish_mutex_;  // guards published_
  std::shared_ptr<const AnalysisSnapshot> published_;
  std::atomic<std::uint64_t> activity_{0};  // datagrams and ticks handled
  std::uint64_t activity_seen_ = 0;         // at the last request, under publish_mutex_
  std::atomic<bool> wanted_{false};
  std::atomic<int> watched_universe_{0};
  double published_time_ = -1e300;  // under mutex_
  double latest_time_ = 0.0;        // of the latest datagram or tick, under mutex_
  std::vector<std::shared_ptr<OutputObserver>> observers_;  // under mutex_
  double observed_all_at_ = -1e300;                         // under mutex_
  std::atomic<double> last_tick_{0.0};
};

}  // namespace tessara::analysis
