#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/probe_events.h"
#include "e131/e131_packet.h"
#include "monitor/capture_timeline.h"
#include "monitor/e131_receiver.h"
#include "monitor/join_plan.h"
#include "monitor/level_log.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/capture_file.h"
#include "net/datagram_listener.h"
#include "net/sacn_socket.h"

// The headless probe's pipeline: the program's reception service (sockets, joins, the interface
// guard, the E1.31 layer, the stream store and the source table, the checks) with the probe's
// outputs on it: events, the summary, metrics and recording. Every datagram, live from the socket
// set, from a passive capture or from a capture file, goes the same way; live reception is timed
// by its datagrams, so a recording read back gives the same events at the same times.
namespace tessara::probe {

// A stream counts as up while it is live or preview-only: level packets within the loss timeout
// and no termination since.
bool stream_up(const analysis::StreamSnapshot& stream);

// What one universe's streams add up to, from the same snapshot as their own figures.
// The winning words are the store's (analysis::Winning): in control, tie and conflict are
// decided address by address, per-address priority included.
struct UniverseFigures {
  int sources = 0;          // streams that are up
  int at_top_priority = 0;  // candidates (live, not preview) at the highest universe priority
  int top_priority = 0;     // the highest universe priority among the candidates
  int in_control = 0;       // streams that win at least one address
  bool tie = false;         // some address has agreeing sources at its top priority
  bool conflict = false;    // some address has disagreeing sources at its top priority
};

// Every universe with a stream in `snapshot`, with its figures.
std::map<int, UniverseFigures> universe_figures(const analysis::AnalysisSnapshot& snapshot);

// A finding of the probe's own (the analysis keeps the others).
struct ProbeFinding {
  std::string kind;
  std::string severity;
  int universe = 0;
  double since = 0.0;
  double last = 0.0;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
};

struct Config {
  double timeout = 3.0;  // source timeout of the source table
  // Live, the clock a query (a scrape, the summary) reads, so that it sees each stream's state
  // as of then. Empty for a capture: queries see the capture's time, that of the last datagram.
  Clock clock;
  std::uint16_t port = 5568;
  IpFamilies ip = IpFamilies::v4;  // the families live reception joins in (--ip)
};

// Counts for the summary and the metrics.
struct Totals {
  std::uint64_t datagrams = 0;
  std::uint64_t passive_datagrams = 0;
  std::uint64_t recorded = 0;
  std::uint64_t record_rotations = 0;
  bool recording = false;
  std::string record_path;                          // empty: no recording was asked for
  std::optional<std::string> record_error;          // why the recording stopped early
  std::optional<LevelLogWriter::Status> level_log;  // empty: no level log was asked for
};

// Everything the metrics show, taken at one moment with nothing processed in between: every
// figure in it agrees with every other.
struct MetricsSnapshot {
  std::shared_ptr<const analysis::AnalysisSnapshot> analysis;
  std::map<int, UniverseFigures> universes;                     // from `analysis`
  std::map<std::pair<std::string, std::string>, int> findings;  // (kind, severity) -> active
  std::map<std::string, std::uint64_t> invalid_by_reason;
  // Datagrams of E1.31's neighbours by kind ("draft_sacn" ...), every kind present.
  std::map<std::string, std::uint64_t> neighbours_by_kind;
  // The analysis' figures, for the metrics' descriptions.
  double loss_timeout = 2.5;
  double sync_timeout = 2.5;
  double timing_window = 10.0;
};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  using EventSink = std::function<void(const Event&)>;

  // `socket` is the live socket set (started by `start_live`), or an idle one for captures.
  Pipeline(Config config, std::shared_ptr<MulticastReceiverSocket> socket, EventSink sink);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Live: starts reception, joining as `plan` says. Throws std::system_error when the port
  // cannot be bound.
  void start_live(const JoinPlan& plan);
  void stop_live();

  // Recording of every datagram received live (not of capture files); before `start_live`.
  void record_to(std::unique_ptr<capture::CaptureWriter> writer);

  // The level log: every change of the merged output of `universes` (empty: all) from now on,
  // live or from a capture. Before the first datagram.
  void level_log_to(std::unique_ptr<LevelLogWriter> writer, const std::set<int>& universes);

  // The live path without the sockets, as the processing thread takes it: for tests. One feeder.
  void on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info);
  // Moves the time of whichever path was fed last (live or a capture's) on to `now`.
  void on_periodic(double now);
  // A datagram seen by the passive capture: handled unless its group is joined here.
  void on_passive_datagram(const capture::Datagram& datagram);
  // A datagram read from a capture file: the file's time drives the clock.
  void on_capture_datagram(const capture::Datagram& datagram);
  void add_kernel_drops(std::uint64_t drops);

  const std::shared_ptr<analysis::StreamAnalysis>& analysis() const { return service_->analysis(); }

  // Closes the recording and runs a last check. Call once reception has stopped.
  void finish(double now);

  // A snapshot taken after the call began: it holds every datagram handled before. It is built
  // under the pipeline's lock, which holds the processing thread for as long (BM_Snapshot tells
  // how long: one build per call, the same the processing thread would spend publishing one).
  std::shared_ptr<const MetricsSnapshot> metrics_snapshot() const;
  nlohmann::ordered_json summary() const;
  Totals totals() const;
  E131Counters e131_counters() const;

 private:
  class RecordingTap;

  // Every live datagram, on the processing thread, before the E1.31 layer.
  void record(std::span<const std::uint8_t> data, const DatagramInfo& info,
              std::uint16_t destination_port);
  // After each of the service's checks.
  void on_check(double now);
  // A recording that failed (a full disk): one error event, and monitoring goes on; the failure
  // stays in the totals and the summary.
  void stop_recording(const char* why, double now);
  void emit(const Event& event);
  void on_table_event(const SourceTableEvent& event);
  void on_analysis_event(const analysis::Event& event);
  void raise_finding(const std::string& kind, const std::string& severity, int universe, double now,
                     nlohmann::ordered_json detail);
  MetricsSnapshot take_snapshot() const;  // under mutex_

  Config config_;
  EventSink sink_;
  std::unique_ptr<SACNReceiver> service_;
  std::shared_ptr<DatagramListener> feed_;  // the path fed last: live, or a capture's replay
  bool reading_ = false;                    // a capture file feeds the service

  // Guards everything below: the processing thread, the passive thread and the readers
  // (metrics, summary) take turns.
  mutable std::mutex mutex_;
  std::set<std::string> joined_groups_;
  std::map<std::pair<std::string, int>, ProbeFinding> findings_;
  std::map<int, double> unjoined_seen_;  // universe -> last time seen by the passive capture
  std::unique_ptr<capture::CaptureWriter> writer_;
  std::shared_ptr<LevelLogWriter> level_log_;
  std::shared_ptr<analysis::OutputObserver> level_observer_;
  Totals totals_;
  bool live_ = false;
};

}  // namespace tessara::probe
