/*
 * Feeds E1.31 datagrams into one reception service and turns what the service reports into events,
 * counts, snapshots, a JSON summary and an optional recording. Live, passively captured and file
 * datagrams enter by separate methods but all end in that service; its hooks come back here as
 * table events, analysis events and checks, and leave through the event sink. The processing
 * thread, the passive capture and the readers share the writer, the findings and the totals under
 * one mutex. A recording is set up before live reception starts, and the final step comes after
 * reception has stopped.
 */
#include "app/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "monitor/analysis_sync.h"
#include "net/network_interfaces.h"

namespace tessara::probe {

namespace {

// A universe whose group is 239.255.H.L (or its IPv6 group), or nothing for another address.
std::optional<int> universe_of_group(const IpAddress& group) {
  if (!group.is_multicast()) {
    return std::nullopt;
  }
  const auto& b = group.bytes();
  const int universe = (group.is_v6() ? b[13] : b[14]) << 8 | b[15];
  if (!analysis::is_universe_group(group, universe)) {
    return std::nullopt;
  }
  return universe;
}

using e131::DISCOVERY_UNIVERSE;
// The passive capture's finding stays active this long after the last unjoined datagram.
constexpr double UNJOINED_HOLD = 10.0;

// The suffix of a figure over the timing window: "_last_10s".
std::string window_suffix(double window) {
  char text[32];
  // %g drops trailing zeros: 10.0 gives "_last_10s" and 2.5 gives "_last_2.5s", so the summary's
  // keys follow the configured window.
  std::snprintf(text, sizeof text, "_last_%gs", window);
  return text;
}

std::string start_code_text(int code) {
  char text[8];
  // At least two lower-case digits, padded with zeros: 0 becomes "0x00" and 221 becomes "0xdd".
  // The summary needs text here because the codes are keys of a JSON object.
  std::snprintf(text, sizeof text, "0x%02x", code);
  return text;
}

}  // namespace

bool stream_up(const analysis::StreamSnapshot& stream) {
  return stream.state == analysis::StreamState::Live ||
         stream.state == analysis::StreamState::PreviewOnly;
}

std::map<int, UniverseFigures> universe_figures(const analysis::AnalysisSnapshot& snapshot) {
  std::map<int, UniverseFigures> universes;
  for (const analysis::UniverseSnapshot& u : snapshot.universes) {
    if (u.streams.empty()) {
      continue;  // joined, nothing came (or all forgotten)
    }
    // The entry is made even when none of the universe's streams is up any more; `sources` then
    // stays 0 while the other figures are still given.
    UniverseFigures& figures = universes[u.universe];
    figures.at_top_priority = u.sources_at_top;
    figures.top_priority = u.top_priority;
    figures.in_control = u.in_control;
    figures.tie = u.tie;
    figures.conflict = u.conflict;
  }
  // A second pass counts the streams that are up. operator[] adds a universe the first pass made
  // no entry for, with its other figures at their defaults. Three streams on universe 7, one of
  // them neither live nor preview-only, give sources = 2.
  for (const analysis::StreamSnapshot& s : snapshot.streams) {
    if (stream_up(s)) {
      ++universes[s.universe].sources;
    }
  }
  return universes;
}

// The recording's place in front of the E1.31 layer; a late processing thread finds the
// pipeline gone and records nothing.
class Pipeline::RecordingTap : public DatagramTap {
 public:
  // The pipeline owns the service and the service holds the tap, so a shared pointer back to the
  // pipeline would close a cycle and keep it from ever being destroyed.
  explicit RecordingTap(std::weak_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  void take(std::span<const std::uint8_t> payload, const DatagramInfo& info,
            std::uint16_t destination_port) override {
    // The locked pointer keeps the pipeline alive until record() has returned.
    if (const auto pipeline = pipeline_.lock()) {
      pipeline->record(payload, info, destination_port);
    }
  }

 private:
  std::weak_ptr<Pipeline> pipeline_;
};

// Only wires things up; reception waits for start_live(). The hooks capture a bare `this`, because
// weak_from_this() is still empty inside a constructor. For the same reason the recording tap
// cannot be made here.
Pipeline::Pipeline(Config config, std::shared_ptr<MulticastReceiverSocket> socket, EventSink sink)
    : config_(std::move(config)), sink_(std::move(sink)) {
  // Live, queries read the given clock; a capture's time is its own.
  Clock clock = config_.clock ? config_.clock : Clock([] { return 0.0; });
  service_ =
      std::make_unique<SACNReceiver>("0.0.0.0", "", config_.timeout, nullptr, std::move(clock));
  service_->set_timing(SACNReceiver::Timing::Datagrams);
  service_->set_ip_families(config_.ip);
  // The factory ignores its two arguments and hands out the one socket set given to the
  // constructor, however often it is called.
  service_->set_socket_factory(
      [socket = std::move(socket)](const std::string&, const std::string&) { return socket; });
  service_->analysis()->set_event_hook(
      [this](const analysis::Event& event) { on_analysis_event(event); });
  service_->set_event_listener([this](const SourceTableEvent& event) { on_table_event(event); });
  service_->set_check_hook([this](double now) { on_check(now); });
}

Pipeline::~Pipeline() {
  // Members are destroyed in reverse order of declaration, so mutex_ and the tables would go
  // before service_. Reception is stopped here, while everything its hooks touch still exists.
  service_->stop();
}

void Pipeline::start_live(const JoinPlan& plan) {
  bool recording = false;
  {
    // Held just long enough to set live_ and look at the writer. It must not be held over start()
    // below: from then on the processing thread can enter record(), which takes the same mutex.
    std::lock_guard lock(mutex_);
    live_ = true;
    recording = writer_ != nullptr;
  }
  // Plan and tap go in before start(), so the first datagram already passes the recording. The tap
  // is chosen once, here; a writer given to record_to() later would get nothing from it.
  service_->set_join_plan(plan);
  // Without a recording nothing needs to see the datagrams before the E1.31 layer.
  service_->set_tap(recording ? std::make_shared<RecordingTap>(weak_from_this()) : nullptr);
  service_->start();
  feed_ = service_->live_feed();
  // Asked for after start(), which does the joining. Until the set is stored below, a passively
  // seen datagram of a joined group finds no match in it, so the passive capture should be fed
  // only after this method has returned.
  const std::set<std::string> joined = service_->joined_groups();
  std::lock_guard lock(mutex_);
  joined_groups_ = joined;
}

void Pipeline::stop_live() {
  service_->stop();
}

// Takes over the writer and clears the last error. A null writer is allowed: `recording` is then
// false, the path is empty and the summary leaves out its recording entry.
void Pipeline::record_to(std::unique_ptr<capture::CaptureWriter> writer) {
  std::lock_guard lock(mutex_);
  writer_ = std::move(writer);
  totals_.recording = writer_ != nullptr;
  totals_.record_path = writer_ ? writer_->path() : std::string();
  totals_.record_error.reset();
}

void Pipeline::on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) {
  // The live feed is fetched on the first datagram or on the change back from a capture file;
  // otherwise the listener is reused. feed_ and reading_ are not covered by mutex_, which is why
  // there may be just one feeder.
  if (reading_ || !feed_) {
    reading_ = false;
    feed_ = service_->live_feed();
  }
  feed_->on_datagram(data, info);
}

void Pipeline::on_periodic(double now) {
  // Before the first datagram there may be no path yet, and then no time is moved.
  if (feed_) {
    feed_->on_periodic(now);
  }
}

void Pipeline::on_passive_datagram(const capture::Datagram& datagram) {
  {
    // Covers the decision, the counter and the finding, and is released at the end of this block,
    // before the datagram goes to the service.
    std::lock_guard lock(mutex_);
    const bool llrp = datagram.destination_port == e131::LLRP_PORT ||
                      datagram.info.source_port == e131::LLRP_PORT;
    const auto universe = universe_of_group(datagram.info.destination_ip);
    // joined_groups_ holds text, so the match depends on both sides writing an address the same
    // way. A datagram that gets past this test without being LLRP has a universe, which is what
    // allows `*universe` to be read below.
    if (!llrp && (!universe || joined_groups_.contains(datagram.info.destination_ip.to_string()))) {
      return;  // unicast and joined groups come through the sockets
    }
    // Datagrams turned away above are not counted; LLRP and discovery datagrams that pass are,
    // although they raise no finding.
    ++totals_.passive_datagrams;
    const double now = datagram.info.receive_time;
    // LLRP never reaches the sockets (another port): it is named, never taken for a universe.
    if (!llrp && *universe != DISCOVERY_UNIVERSE) {
      // Renewed by each such datagram, as on_check() measures the hold from the last one. The
      // raise_finding() call below sends an event only if the universe has no such finding yet.
      unjoined_seen_[*universe] = now;
      raise_finding("unjoined_traffic", "warning", *universe, now,
                    {{"group", datagram.info.destination_ip.to_string()},
                     {"hint",
                      "traffic for a group this probe did not join reaches it: IGMP "
                      "snooping is off or there is no querier"}});
    }
  }
  // Behind the sockets' own datagrams, on the processing thread.
  service_->inject(datagram.payload, datagram.info);
}

void Pipeline::on_capture_datagram(const capture::Datagram& datagram) {
  // The first datagram of a file switches to the replay path. The flag stays set until a live
  // datagram comes, and finish() reads it to decide on the last check.
  if (!reading_) {
    reading_ = true;
    feed_ = service_->replay_feed();
  }
  feed_->on_datagram(datagram.payload, datagram.info);
}

void Pipeline::add_kernel_drops(std::uint64_t drops) {
  service_->add_kernel_drops(drops);
}

void Pipeline::record(std::span<const std::uint8_t> data, const DatagramInfo& info,
                      std::uint16_t destination_port) {
  std::lock_guard lock(mutex_);
  // The writer is gone after a failure, so later datagrams end here and the error event is sent
  // once, not once per datagram.
  if (!writer_ || !live_) {
    return;
  }
  // An exception let through would leave by way of RecordingTap::take() into the service's own
  // thread.
  try {
    writer_->write(data, info, destination_port);
    totals_.recorded = writer_->written();
    totals_.record_rotations = writer_->rotations();
  } catch (const std::exception& e) {
    stop_recording(e.what(), info.receive_time);
  }
}

void Pipeline::on_check(double now) {
  std::lock_guard lock(mutex_);
  for (auto it = unjoined_seen_.begin(); it != unjoined_seen_.end();) {
    // With the last datagram at 100.0, a check at 109.9 keeps the finding and one at 110.0 drops
    // it.
    if (now - it->second >= UNJOINED_HOLD) {
      // Removed before the table entry, because the key is read from that entry. No event is sent
      // for the removal; the next datagram of the universe counts as new and raises a fresh
      // finding.
      findings_.erase({"unjoined_traffic", it->first});
      it = unjoined_seen_.erase(it);
    } else {
      ++it;
    }
  }
  if (writer_) {
    try {
      // Flushed once per check rather than per datagram. An error that shows only now ends the
      // recording in the same way as a failed write.
      writer_->flush();
    } catch (const std::exception& e) {
      stop_recording(e.what(), now);
    }
  }
}

// Called from a catch block with mutex_ held and writer_ still set. The order matters: written()
// is read before reset() destroys the writer. `why` belongs to the caller's exception and stays
// valid until that block ends; it is copied into the event and the totals. record_path is kept, so
// the summary can still name the file.
void Pipeline::stop_recording(const char* why, double now) {
  Event event;
  event.time = now;
  event.event = "record_error";
  event.severity = "error";
  event.detail = {{"message", why}, {"recorded", writer_->written()}};
  totals_.recorded = writer_->written();
  totals_.record_error = why;
  writer_.reset();
  totals_.recording = false;
  emit(event);
}

// Takes no lock. Recording errors and the probe's own findings arrive with mutex_ held, so the
// sink must not call back into summary(), totals() or metrics_snapshot(), which would wait for
// that same mutex. Without a sink, events are dropped.
void Pipeline::emit(const Event& event) {
  if (sink_) {
    sink_(event);
  }
}

// Works only from the values in the table event and reads nothing that mutex_ guards, so it needs
// no lock.
void Pipeline::on_table_event(const SourceTableEvent& table_event) {
  Event event;
  event.time = table_event.time;
  event.universe = table_event.universe;
  event.cid = table_event.cid;
  event.name = table_event.source_name;
  // The table files loop-back senders under a label; the event gives the real address.
  event.ip =
      !table_event.sender.is_unspecified() ? table_event.sender.to_string() : table_event.source_ip;
  switch (table_event.kind) {
    case SourceTableEvent::Kind::NewSource:
      event.event = "new_source";
      event.detail = {{"priority", table_event.priority}, {"sources", table_event.sources}};
      break;
    case SourceTableEvent::Kind::Timeout:
      event.event = "timeout";
      // Rounded to three decimals to keep the output short: 3.0126 becomes 3013 / 1000 = 3.013.
      event.detail = {{"last_seen_ago", std::round(table_event.elapsed * 1000.0) / 1000.0},
                      {"threshold", table_event.threshold}};
      break;
    case SourceTableEvent::Kind::Recover:
      event.event = "recover";
      event.detail = {{"priority", table_event.priority}};
      break;
  }
  emit(event);
}

void Pipeline::on_analysis_event(const analysis::Event& from) {
  Event event;
  event.time = from.time;
  event.detail = nlohmann::ordered_json::object();
  // A default cid means the event is not about one stream; the cid is then left out of the probe's
  // event.
  const bool about_stream = from.cid != Cid{};
  switch (from.kind) {
    case analysis::EventKind::FindingRaised:
    case analysis::EventKind::FindingCleared: {
      const analysis::FindingKind kind = from.finding.value_or(analysis::FindingKind::Malformed);
      // A raised finding lends the event its own kind as name and brings a severity. A cleared one
      // is named "finding_cleared" whatever its kind, which goes into the detail instead.
      if (from.kind == analysis::EventKind::FindingRaised) {
        event.event = std::string(analysis::to_string(kind));
        event.severity = std::string(analysis::to_string(analysis::severity_of(kind)));
      } else {
        event.event = "finding_cleared";
        event.detail["finding"] = std::string(analysis::to_string(kind));
      }
      if (from.universe != 0) {
        event.universe = from.universe;
      }
      break;
    }
    case analysis::EventKind::SyncLost:
    case analysis::EventKind::SyncResumed:
      event.event = std::string(analysis::to_string(from.kind));
      // For these two kinds from.universe carries a synchronization address, so it goes into the
      // detail and event.universe is not set.
      event.detail["sync_address"] = from.universe;
      break;
    default:
      event.event = std::string(analysis::to_string(from.kind));
      if (from.universe != 0) {
        event.universe = from.universe;
      }
      break;
  }
  if (about_stream) {
    event.cid = from.cid;
  }
  if (!from.sender.is_unspecified()) {
    event.ip = from.sender.to_string();
  }
  // An event about a stream carries the name even when it is empty; other events set it only when
  // there is one.
  if (about_stream || !from.name.empty()) {
    event.name = from.name;
  }
  for (const analysis::Figure& figure : from.figures) {
    event.detail[std::string(figure.name)] = figure.value;
  }
  // Written after the figures, so it comes last in the ordered object, and a figure that was
  // itself called "text" would be replaced.
  event.detail["text"] = from.detail;
  emit(event);
}

void Pipeline::raise_finding(const std::string& kind, const std::string& severity, int universe,
                             double now, nlohmann::ordered_json detail) {
  // Expects mutex_ to be held. Kind and universe together identify a finding: a repeat only moves
  // `last` on, keeps `since` and the first detail, and sends no event.
  auto [it, fresh] = findings_.try_emplace({kind, universe});
  ProbeFinding& finding = it->second;
  finding.last = now;
  if (!fresh) {
    return;
  }
  finding.kind = kind;
  finding.severity = severity;
  finding.universe = universe;
  finding.since = now;
  // Copied, not moved, because the event below takes the same detail over.
  finding.detail = detail;
  Event event;
  event.time = now;
  event.event = kind;
  event.universe = universe;
  event.severity = severity;
  event.detail = std::move(detail);
  emit(event);
}

void Pipeline::level_log_to(std::unique_ptr<LevelLogWriter> writer,
                            const std::set<int>& universes) {
  // Shared because the observer's callback keeps its own reference: the log lives for as long as
  // the observer can still call it.
  std::shared_ptr<LevelLogWriter> log = std::move(writer);
  auto observer = std::make_shared<LevelChangeObserver>(
      std::vector<int>(universes.begin(), universes.end()),
      [log](std::vector<LevelChange>& changes) { log->add(changes); });
  service_->analysis()->add_output_observer(observer);
  std::lock_guard lock(mutex_);
  level_log_ = std::move(log);
  level_observer_ = std::move(observer);
}

void Pipeline::finish(double now) {
  if (!reading_) {
    // Runs before the lock below is taken, because the check hook leads to on_check(), which locks
    // mutex_ itself. A replay gets no such check: its time comes from the file and not from `now`.
    service_->final_check(now);
  }
  if (level_observer_) {
    // The observer is taken off before the log is stopped, so that changes do not go on arriving
    // at a log that has ended.
    service_->analysis()->remove_output_observer(level_observer_.get());
  }
  std::lock_guard lock(mutex_);
  if (level_log_) {
    level_log_->stop();
  }
  if (writer_) {
    try {
      // Closing can still fail, for instance on a full disk. The writer is dropped only after
      // close() and written() have succeeded, so stop_recording() finds it still set.
      writer_->close();
      totals_.recorded = writer_->written();
      writer_.reset();
      totals_.recording = false;
    } catch (const std::exception& e) {
      stop_recording(e.what(), now);
    }
  }
}

std::shared_ptr<const MetricsSnapshot> Pipeline::metrics_snapshot() const {
  std::lock_guard lock(mutex_);
  return std::make_shared<const MetricsSnapshot>(take_snapshot());
}

MetricsSnapshot Pipeline::take_snapshot() const {
  MetricsSnapshot snapshot;
  const analysis::AnalysisConfig& config = service_->analysis()->config();
  snapshot.loss_timeout = config.loss_timeout;
  snapshot.sync_timeout = config.sync_timeout;
  snapshot.timing_window = config.timing_window;
  const E131Counters counters = service_->e131_counters();
  for (std::size_t i = 0; i < counters.rejected.size(); ++i) {
    // The index is cast to e131::ParseError, so the counters have to follow the order of that
    // enum. Reasons that never occurred are left out, while the neighbour kinds below are listed
    // even at 0.
    if (counters.rejected[i] != 0) {
      snapshot.invalid_by_reason[std::string(e131::to_string(static_cast<e131::ParseError>(i)))] =
          counters.rejected[i];
    }
  }
  for (std::size_t i = 0; i < counters.neighbours.size(); ++i) {
    snapshot.neighbours_by_kind[std::string(e131::to_string(static_cast<e131::Neighbour>(i)))] =
        counters.neighbours[i];
  }
  // Built here rather than taken from what the processing thread last published: that one may be
  // from before the caller asked. It holds every datagram the store took before.
  snapshot.analysis =
      std::make_shared<const analysis::AnalysisSnapshot>(service_->analysis()->snapshot_now());
  for (const analysis::Finding& f : snapshot.analysis->findings) {
    // The analysis also lists findings that are over; they are not counted here.
    if (f.active) {
      ++snapshot.findings[{std::string(analysis::to_string(f.kind)),
                           std::string(analysis::to_string(f.severity))}];
    }
  }
  snapshot.universes = universe_figures(*snapshot.analysis);
  // The probe's own findings need no such test, as on_check() erases the ended ones. Unjoined
  // traffic on universes 3 and 8 adds 2 under ("unjoined_traffic", "warning").
  for (const auto& [key, finding] : findings_) {
    ++snapshot.findings[{finding.kind, finding.severity}];
  }
  return snapshot;
}

Totals Pipeline::totals() const {
  const std::uint64_t datagrams = service_->e131_counters().datagrams;
  std::lock_guard lock(mutex_);
  // A copy is completed, not totals_ itself: the datagram count lives in the service and the level
  // log's status in its writer, so both are asked for at each call.
  Totals totals = totals_;
  totals.datagrams = datagrams;
  if (level_log_) {
    totals.level_log = level_log_->status();
  }
  return totals;
}

E131Counters Pipeline::e131_counters() const {
  return service_->e131_counters();
}

nlohmann::ordered_json Pipeline::summary() const {
  using Json = nlohmann::ordered_json;
  // Everything as of one moment, taken with nothing handled in between.
  std::unique_lock lock(mutex_);
  const MetricsSnapshot snapshot = take_snapshot();
  // Copied directly rather than through totals(), which locks mutex_ and would block on the lock
  // already held here.
  Totals totals = totals_;
  if (level_log_) {
    totals.level_log = level_log_->status();
  }
  const auto probe_findings = findings_;
  // The JSON is built from local copies and the constant snapshot, so other threads wait for the
  // copying but not for the formatting.
  lock.unlock();
  const analysis::AnalysisSnapshot& a = *snapshot.analysis;
  // Names say what a figure covers: `_total` the whole run (a stream's: since it was first
  // seen), `_last_10s` the timing window, `_lifetime` the stream's life; the rest is the state
  // at `time`.
  totals.datagrams = service_->e131_counters().datagrams;
  const std::string window = window_suffix(snapshot.timing_window);
  // A time of 0 or below stands for "not seen" and becomes null instead of a date in 1970.
  const auto seen = [](double t) { return t > 0 ? Json(iso8601_utc(t)) : Json(nullptr); };

  Json streams = Json::array();
  for (const analysis::StreamSnapshot& s : a.streams) {
    Json codes = Json::object();
    for (const auto& [code, n] : s.start_codes) {
      codes[start_code_text(code)] = n;
    }
    Json senders = Json::array();
    for (const analysis::SenderSeen& sender : s.senders) {
      senders.push_back(sender.address.to_string());
    }
    // Where the packets came in: one entry per interface and family.
    Json interfaces = Json::array();
    for (const analysis::InterfaceCounts& on : s.interfaces) {
      interfaces.push_back({{"interface", interface_name_of_index(on.interface_index)},
                            {"family", on.ipv6 ? "ipv6" : "ipv4"},
                            {"index", on.interface_index},
                            {"packets_total", on.packets}});
    }
    streams.push_back({{"universe", s.universe},
                       {"cid", cid_text(s.cid)},
                       {"ip", s.senders.empty() ? "" : s.senders.front().address.to_string()},
                       {"name", s.names.empty() ? "" : s.names.front().name},
                       {"state", analysis::to_string(s.state)},
                       {"priority", s.priority},
                       {"preview", s.preview},
                       {"sync_address", s.sync_address},
                       {"packets_total", s.packets},
                       {"packets_total_by_start_code", codes},
                       {"sequence_totals",
                        {{"in_order", s.sequence.in_order},
                         {"gaps", s.sequence.gaps},
                         {"lost", s.sequence.lost},
                         {"duplicates", s.sequence.duplicates},
                         {"out_of_order", s.sequence.out_of_order},
                         {"restarts", s.sequence.restarts}}},
                       {"rate_hz" + window, s.timing.rate},
                       {"interval_max" + window, s.timing.max_interval},
                       {"interval_p99" + window, s.timing.p99_interval},
                       {"intervals_total", s.intervals.intervals},
                       {"slow_intervals_total", s.intervals.slow_intervals},
                       {"interval_min_lifetime", s.intervals.min_interval},
                       {"interval_mean_lifetime", s.intervals.mean_interval},
                       {"interval_max_lifetime", s.intervals.max_interval},
                       {"pap_active", s.pap_active},
                       {"terminated_packets_total", s.terminated_packets},
                       {"terminations_total", s.terminations},
                       {"senders", senders},
                       {"interfaces", interfaces},
                       {"duplicates_across_interfaces_total", s.duplicates_across_interfaces},
                       {"first_seen", seen(s.first_seen)},
                       {"last_seen", seen(s.last_seen)}});
  }

  Json universes = Json::array();
  for (const auto& [number, figures] : snapshot.universes) {
    Json u = {{"universe", number}};
    u["sources"] = figures.sources;
    u["sources_at_top_priority"] = figures.at_top_priority;
    u["top_priority"] = figures.top_priority;
    u["in_control"] = figures.in_control;
    u["tie"] = figures.tie;
    u["conflict"] = figures.conflict;
    const auto merged = std::find_if(a.universes.begin(), a.universes.end(),
                                     [n = number](const auto& x) { return x.universe == n; });
    // A universe can be in the figures through its streams alone. It then has no entry in
    // a.universes, and the "merge" object is left out.
    if (merged != a.universes.end()) {
      u["merge"] = {{"streams", merged->streams.size()},
                    {"in_control", merged->in_control},
                    {"top_priority", merged->top_priority},
                    {"sources_at_top", merged->sources_at_top},
                    {"sources_exceeded", merged->sources_exceeded},
                    {"pap_in_use", merged->pap_in_use},
                    {"differing_addresses", merged->differing_addresses},
                    {"joined", merged->path.joined}};
    }
    universes.push_back(std::move(u));
  }

  Json findings = Json::array();
  for (const analysis::Finding& f : a.findings) {
    Json item = {{"event", analysis::to_string(f.kind)},
                 {"severity", analysis::to_string(f.severity)},
                 {"active", f.active}};
    // Fields that do not apply to a finding are left out, not written as 0 or null, so a reader
    // must test for the key.
    if (f.universe != 0) {
      item["universe"] = f.universe;
    }
    if (f.cid != Cid{}) {
      item["cid"] = cid_text(f.cid);
    }
    if (!f.sender.is_unspecified()) {
      item["ip"] = f.sender.to_string();
    }
    if (!f.name.empty()) {
      item["name"] = f.name;
    }
    item["since"] = seen(f.first_time);
    item["last"] = seen(f.last_time);
    item["count"] = f.count;
    Json detail = Json::object();
    for (const analysis::Figure& figure : f.figures) {
      detail[std::string(figure.name)] = figure.value;
    }
    detail["text"] = f.text;
    item["detail"] = std::move(detail);
    findings.push_back(std::move(item));
  }
  // The probe's own findings follow in the same list. They can be written as active without a
  // test, since ended ones are erased, and they carry no "count".
  for (const auto& [key, f] : probe_findings) {
    findings.push_back({{"event", f.kind},
                        {"severity", f.severity},
                        {"active", true},
                        {"universe", f.universe},
                        {"since", iso8601_utc(f.since)},
                        {"last", iso8601_utc(f.last)},
                        {"detail", f.detail}});
  }

  Json sync = Json::array();
  for (const analysis::SyncSnapshot& s : a.sync) {
    sync.push_back({{"sync_address", s.sync_address},
                    {"packets_total", s.packets},
                    {"rate_hz" + window, s.rate},
                    {"lost", s.lost},
                    {"receivers_frozen", s.receivers_frozen},
                    {"last_packet", seen(s.last_packet)}});
  }
  Json discovery = Json::array();
  for (const analysis::DiscoverySnapshot& d : a.discovery) {
    discovery.push_back({{"cid", cid_text(d.cid)},
                         {"name", d.name},
                         {"universes", d.universes},
                         {"complete", d.complete},
                         {"announced_not_sent", d.announced_not_sent},
                         {"sent_not_announced", d.sent_not_announced}});
  }

  Json invalid = Json::object();
  for (const auto& [reason, n] : snapshot.invalid_by_reason) {
    invalid[reason] = n;
  }
  Json neighbours = Json::object();
  for (const auto& [kind, n] : snapshot.neighbours_by_kind) {
    neighbours[kind] = n;
  }
  const analysis::AnalysisCounters& c = a.counters;
  Json dropped_by_severity = Json::object();
  // Each severity gets a key, zeros included. As with the reject reasons, the array has to follow
  // the order of the enum.
  for (std::size_t i = 0; i < analysis::SEVERITY_COUNT; ++i) {
    dropped_by_severity[std::string(analysis::to_string(static_cast<analysis::Severity>(i)))] =
        c.findings_dropped_by_severity[i];
  }
  nlohmann::ordered_json summary = {{"time", iso8601_utc(a.time)},
                                    {"event", "summary"},
                                    {"datagrams_total", totals.datagrams},
                                    {"passive_datagrams_total", totals.passive_datagrams},
                                    {"datagrams_invalid_total", invalid},
                                    {"datagrams_other_acn_total", neighbours},
                                    {"totals",
                                     {{"data_packets", c.data_packets},
                                      {"level_packets", c.level_packets},
                                      {"pap_packets", c.pap_packets},
                                      {"sync_packets", c.sync_packets},
                                      {"discovery_packets", c.discovery_packets},
                                      {"kernel_drops", c.kernel_drops},
                                      {"streams_dropped", c.streams_dropped},
                                      {"findings_dropped", c.findings_dropped},
                                      {"findings_dropped_by_severity", dropped_by_severity},
                                      {"events_dropped", c.events_dropped}}},
                                    {"streams", streams},
                                    {"universes", universes},
                                    {"sync", sync},
                                    {"discovery", discovery},
                                    {"findings", findings}};
  // The entry is missing when no level log was set up, and "error" is null unless the log failed.
  if (totals.level_log) {
    const LevelLogWriter::Status& log = *totals.level_log;
    summary["level_log"] = {
        {"file", log.path},       {"changes", log.written},
        {"dropped", log.dropped}, {"rotations", log.rotations},
        {"failed", log.failed},   {"error", log.failed ? Json(log.error) : Json(nullptr)}};
  }
  // Tested by the path and not by the `recording` flag: the flag is false again after finish() or
  // a failure, while the path stays and lets the result still be reported.
  if (!totals.record_path.empty()) {
    summary["recording"] = {
        {"file", totals.record_path},
        {"datagrams", totals.recorded},
        {"rotations", totals.record_rotations},
        {"failed", totals.record_error.has_value()},
        {"error", totals.record_error ? Json(*totals.record_error) : Json(nullptr)}};
  }
  return summary;
}

}  // namespace tessara::probe
