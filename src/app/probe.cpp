#include "app/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessara::probe {

namespace {

// A universe whose group is 239.255.H.L, or nothing for another address.
std::optional<int> universe_of_group(std::uint32_t group) {
  if ((group >> 16) != 0xefff) {
    return std::nullopt;
  }
  return static_cast<int>(group & 0xffff);
}

constexpr int DISCOVERY_UNIVERSE = 64214;
// The passive capture's finding stays active this long after the last unjoined datagram.
constexpr double UNJOINED_HOLD = 10.0;
// A synchronization address counts as up while packets come at least this often.
constexpr double SYNC_TIMEOUT = 2.5;

std::string start_code_text(int code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", code);
  return text;
}

}  // namespace

// The sender of the datagram being handled, for the source table's keys.
class Pipeline::CurrentSender : public SourceAddressProvider {
 public:
  std::optional<SourceAddress> last_source_addr() const override { return current; }
  std::optional<SourceAddress> current;
};

Pipeline::Pipeline(Config config, std::shared_ptr<MulticastReceiverSocket> socket, EventSink sink)
    : config_(config),
      socket_(std::move(socket)),
      e131_(std::make_shared<E131Receiver>(socket_, socket_->bind_address())),
      sender_(std::make_shared<CurrentSender>()),
      sink_(std::move(sink)) {
  // The table reads the pipeline's clock: the receive time of the datagram being handled, or
  // the time of the check. Only ever called with mutex_ held.
  table_ = std::make_unique<SACNReceiver>("0.0.0.0", "", config_.timeout, nullptr,
                                          [this] { return now_; });
  table_->set_source_address_provider(sender_);
  table_->set_event_listener([this](const SourceTableEvent& event) { on_table_event(event); });
  e131_->set_availability_listener([this](int universe, UniverseChange change) {
    if (change == UniverseChange::Available && registered_.insert(universe).second) {
      e131_->register_universe_callback(universe, [this, universe](const E131Packet& packet) {
        table_->_on_packet(universe, packet);
      });
    }
  });
}

Pipeline::~Pipeline() = default;

void Pipeline::start_live(const std::set<int>& universes) {
  {
    std::lock_guard lock(mutex_);
    live_ = true;
  }
  socket_->set_listener(std::shared_ptr<DatagramListener>(shared_from_this()));
  e131_->start();
  if (!universes.empty()) {
    for (int u = 1; u <= PRELOAD_UNIVERSES; ++u) {
      if (!universes.contains(u)) {
        socket_->leave_multicast(universe_group(u));
      }
    }
    for (const int u : universes) {
      if (u > PRELOAD_UNIVERSES) {
        e131_->join_universe(u);
      }
    }
  }
  const std::set<std::string> joined = socket_->joined_groups();
  std::lock_guard lock(mutex_);
  joined_groups_.clear();
  for (const std::string& group : joined) {
    joined_groups_.insert(group);
  }
}

void Pipeline::stop_live() {
  e131_->stop();
  // The socket set holds the pipeline as its listener; let go of it.
  socket_->set_listener(nullptr);
}

void Pipeline::record_to(std::unique_ptr<capture::CaptureWriter> writer) {
  std::lock_guard lock(mutex_);
  writer_ = std::move(writer);
  totals_.recording = writer_ != nullptr;
}

void Pipeline::on_datagram(std::span<const std::uint8_t> data, const DatagramInfo& info) {
  std::lock_guard lock(mutex_);
  handle(data, info, true, config_.port);
}

void Pipeline::on_periodic(double now) {
  std::lock_guard lock(mutex_);
  tick(now);
}

void Pipeline::on_passive_datagram(const capture::Datagram& datagram) {
  std::lock_guard lock(mutex_);
  const auto universe = universe_of_group(datagram.info.destination_ip);
  if (!universe || joined_groups_.contains(universe_group(*universe))) {
    return;  // unicast and joined groups come through the sockets
  }
  ++totals_.passive_datagrams;
  const double now = datagram.info.receive_time;
  if (*universe != DISCOVERY_UNIVERSE) {
    unjoined_seen_[*universe] = now;
    raise_finding("unjoined_traffic", "warning", *universe, now,
                  {{"group", ipv4_text(datagram.info.destination_ip)},
                   {"hint",
                    "traffic for a group this probe did not join reaches it: IGMP "
                    "snooping is off or there is no querier"}});
  }
  handle(datagram.payload, datagram.info, false, datagram.destination_port);
}

void Pipeline::on_capture_datagram(const capture::Datagram& datagram) {
  std::lock_guard lock(mutex_);
  const double t = datagram.info.receive_time;
  if (totals_.datagrams == 0) {
    now_ = t;
    next_check_ = t + 1.0;
  }
  // Checks once a second of capture time, as a live probe would have run them; a long pause in
  // the capture is not walked through second by second.
  for (int n = 0; next_check_ <= t && n < 30; ++n) {
    check(next_check_);
  }
  if (next_check_ <= t) {
    next_check_ = t;
    check(t);
  }
  handle(datagram.payload, datagram.info, true, datagram.destination_port);
}

void Pipeline::add_kernel_drops(std::uint64_t drops) {
  std::lock_guard lock(mutex_);
  kernel_drops_ += drops;
}

void Pipeline::handle(std::span<const std::uint8_t> data, const DatagramInfo& info, bool joined,
                      std::uint16_t destination_port) {
  now_ = std::max(now_, info.receive_time);
  ++totals_.datagrams;
  if (writer_ && live_) {
    try {
      writer_->write(data, info, destination_port);
      totals_.recorded = writer_->written();
      totals_.record_rotations = writer_->rotations();
    } catch (const std::exception& e) {
      Event event;
      event.time = now_;
      event.event = "record_error";
      event.severity = "error";
      event.detail = {{"message", e.what()}, {"recorded", writer_->written()}};
      writer_.reset();
      totals_.recording = false;
      emit(std::move(event));
    }
  }
  if (live_ && now_ >= next_check_) {
    check(now_);
  }

  const e131::ParseResult parsed = e131::parse(data);
  const std::string source_ip = ipv4_text(info.source_ip);
  if (const auto* packet = std::get_if<e131::DataPacket>(&parsed)) {
    track_stream(*packet, source_ip, now_, joined);
  } else if (const auto* sync = std::get_if<e131::SyncPacket>(&parsed)) {
    sync_seen_[sync->sync_address] = now_;
  }

  sender_->current = SourceAddress{source_ip, info.source_port};
  e131_->datagram_handler()->on_datagram(data, info);
  sender_->current.reset();
}

void Pipeline::tick(double now) {
  now_ = std::max(now_, now);
  if (now_ >= next_check_) {
    check(now_);
  }
}

void Pipeline::check(double now) {
  now_ = std::max(now_, now);
  next_check_ = now + 1.0;
  e131_->datagram_handler()->on_periodic(now);
  table_->_check_timeouts();

  for (auto it = streams_.begin(); it != streams_.end();) {
    StreamFigures& s = it->second;
    const double span = now - s.check_time;
    if (span > 0) {
      s.rate_hz = static_cast<double>(s.packets - s.packets_at_check) / span;
      s.packets_at_check = s.packets;
      s.check_time = now;
    }
    if (now - s.last_seen >= config_.stream_forget) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = unjoined_seen_.begin(); it != unjoined_seen_.end();) {
    if (now - it->second >= UNJOINED_HOLD) {
      findings_.erase({"unjoined_traffic", it->first});
      it = unjoined_seen_.erase(it);
    } else {
      ++it;
    }
  }
  if (writer_) {
    try {
      writer_->flush();
    } catch (const std::exception& e) {
      Event event;
      event.time = now_;
      event.event = "record_error";
      event.severity = "error";
      event.detail = {{"message", e.what()}, {"recorded", writer_->written()}};
      writer_.reset();
      totals_.recording = false;
      emit(std::move(event));
    }
  }
}

void Pipeline::track_stream(const e131::DataPacket& packet, const std::string& source_ip,
                            double now, bool joined) {
  StreamKey key{packet.universe, packet.cid, source_ip, packet.source_name};
  auto found = streams_.find(key);
  if (found == streams_.end()) {
    if (streams_.size() >= config_.max_streams) {
      ++totals_.streams_not_tracked;
      return;
    }
    StreamFigures figures;
    figures.first_seen = now;
    figures.check_time = now;
    found = streams_.emplace(std::move(key), figures).first;
  }
  StreamFigures& s = found->second;
  ++s.packets;
  ++s.packets_by_start_code[packet.start_code];
  s.last_seen = now;
  s.priority = packet.priority;
  s.terminated = packet.stream_terminated();
  s.joined = s.joined && joined;
}

void Pipeline::emit(Event event) {
  if (sink_) {
    sink_(event);
  }
}

void Pipeline::on_table_event(const SourceTableEvent& table_event) {
  Event event;
  event.time = table_event.time;
  event.universe = table_event.universe;
  event.cid = table_event.cid;
  event.name = table_event.source_name;
  // The table files loop-back senders under a label; the event gives the real address.
  if (sender_->current) {
    event.ip = sender_->current->address;
  } else {
    event.ip = table_event.source_ip;
    for (const auto& [key, figures] : streams_) {
      if (key.universe == table_event.universe && key.source_name == table_event.source_name &&
          key.cid == table_event.cid) {
        event.ip = key.source_ip;
        break;
      }
    }
  }
  switch (table_event.kind) {
    case SourceTableEvent::Kind::NewSource:
      event.event = "new_source";
      event.detail = {{"priority", table_event.priority}, {"sources", table_event.sources}};
      break;
    case SourceTableEvent::Kind::Timeout:
      event.event = "timeout";
      event.detail = {{"last_seen_ago", std::round(table_event.elapsed * 1000.0) / 1000.0},
                      {"threshold", table_event.threshold}};
      break;
    case SourceTableEvent::Kind::Recover:
      event.event = "recover";
      event.detail = {{"priority", table_event.priority}};
      break;
  }
  emit(std::move(event));
}

void Pipeline::raise_finding(const std::string& kind, const std::string& severity, int universe,
                             double now, nlohmann::ordered_json detail) {
  auto [it, fresh] = findings_.try_emplace({kind, universe});
  Finding& finding = it->second;
  finding.last = now;
  if (!fresh) {
    return;
  }
  finding.kind = kind;
  finding.severity = severity;
  finding.universe = universe;
  finding.since = now;
  finding.detail = detail;
  Event event;
  event.time = now;
  event.event = kind;
  event.universe = universe;
  event.severity = severity;
  event.detail = std::move(detail);
  emit(std::move(event));
}

std::map<int, UniverseFigures> Pipeline::universe_figures() const {
  std::map<int, UniverseFigures> universes;
  for (const UniverseData& record : table_->get_all_universes()) {
    UniverseFigures& u = universes[record.universe];
    if (record.is_timeout) {
      continue;
    }
    ++u.sources;
    if (record.is_active) {
      ++u.at_top_priority;
      u.top_priority = record.priority;
    }
    u.conflict = u.conflict || record.is_conflict;
  }
  return universes;
}

void Pipeline::finish(double now) {
  std::lock_guard lock(mutex_);
  if (now > now_) {
    check(now);
  }
  if (writer_) {
    try {
      writer_->close();
    } catch (const std::exception& e) {
      Event event;
      event.time = now_;
      event.event = "record_error";
      event.severity = "error";
      event.detail = {{"message", e.what()}, {"recorded", writer_->written()}};
      emit(std::move(event));
    }
    writer_.reset();
  }
}

MetricsSnapshot Pipeline::metrics_snapshot() const {
  MetricsSnapshot snapshot;
  E131Counters counters = e131_->counters();
  for (std::size_t i = 0; i < counters.rejected.size(); ++i) {
    if (counters.rejected[i] != 0) {
      snapshot.invalid_by_reason[std::string(e131::to_string(static_cast<e131::ParseError>(i)))] =
          counters.rejected[i];
    }
  }
  std::lock_guard lock(mutex_);
  snapshot.streams.assign(streams_.begin(), streams_.end());
  snapshot.universes = universe_figures();
  for (const auto& [key, finding] : findings_) {
    ++snapshot.findings[{finding.kind, finding.severity}];
  }
  for (const auto& [address, last] : sync_seen_) {
    snapshot.sync_up[address] = now_ - last < SYNC_TIMEOUT;
  }
  snapshot.kernel_drops = kernel_drops_;
  snapshot.stream_timeout = config_.timeout;
  snapshot.now = now_;
  return snapshot;
}

Totals Pipeline::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

E131Counters Pipeline::e131_counters() const {
  return e131_->counters();
}

nlohmann::ordered_json Pipeline::summary() const {
  const MetricsSnapshot snapshot = metrics_snapshot();
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json streams = nlohmann::ordered_json::array();
  for (const auto& [key, s] : snapshot.streams) {
    nlohmann::ordered_json by_code = nlohmann::ordered_json::object();
    for (const auto& [code, n] : s.packets_by_start_code) {
      by_code[start_code_text(code)] = n;
    }
    streams.push_back({{"universe", key.universe},
                       {"cid", cid_text(key.cid)},
                       {"ip", key.source_ip},
                       {"name", key.source_name},
                       {"priority", s.priority},
                       {"packets", s.packets},
                       {"packets_by_start_code", by_code},
                       {"first_seen", iso8601_utc(s.first_seen)},
                       {"last_seen", iso8601_utc(s.last_seen)},
                       {"up", !s.terminated && now_ - s.last_seen < config_.timeout},
                       {"terminated", s.terminated},
                       {"joined", s.joined}});
  }
  nlohmann::ordered_json universes = nlohmann::ordered_json::array();
  for (const auto& [number, u] : snapshot.universes) {
    universes.push_back({{"universe", number},
                         {"sources", u.sources},
                         {"sources_at_top_priority", u.at_top_priority},
                         {"top_priority", u.top_priority},
                         {"conflict", u.conflict}});
  }
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  for (const auto& [key, f] : findings_) {
    findings.push_back({{"event", f.kind},
                        {"severity", f.severity},
                        {"universe", f.universe},
                        {"since", iso8601_utc(f.since)},
                        {"last", iso8601_utc(f.last)},
                        {"detail", f.detail}});
  }
  nlohmann::ordered_json invalid = nlohmann::ordered_json::object();
  for (const auto& [reason, n] : snapshot.invalid_by_reason) {
    invalid[reason] = n;
  }
  return {{"time", iso8601_utc(now_)},
          {"event", "summary"},
          {"datagrams", totals_.datagrams},
          {"passive_datagrams", totals_.passive_datagrams},
          {"streams_not_tracked", totals_.streams_not_tracked},
          {"datagrams_invalid", invalid},
          {"streams", streams},
          {"universes", universes},
          {"findings", findings}};
}

}  // namespace tessara::probe
