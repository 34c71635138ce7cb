/*
 * Builds the Prometheus families from one metrics snapshot and serves them over HTTP. On a scrape
 * the exposer calls MetricsCollectable::Collect(), which fetches a snapshot through its callback,
 * passes it to metric_families() and raises a flag when the result is large.
 * metrics_bind_address() normalises the user's text into the address that MetricsServer takes.
 * MetricsServer probes the port before starting the exposer, so that a port already taken gets a
 * short message of its own.
 */
#include "app/probe_metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/metric_family.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "net/network_interfaces.h"

namespace tessara::probe {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Labels shared by the per-stream samples. A stream without senders or names gets empty strings,
// so the label set keeps the same four keys. When the first sender or name changes, the samples
// continue under a different label set, which Prometheus treats as a new series.
std::vector<ClientMetric::Label> stream_labels(const analysis::StreamSnapshot& s) {
  return {{"universe", std::to_string(s.universe)},
          {"cid", cid_text(s.cid)},
          {"source_ip", s.senders.empty() ? "" : s.senders.front().address.to_string()},
          {"source_name", s.names.empty() ? "" : s.names.front().name}};
}

// The type must be the one given to the family that receives the sample: the exposer's text output
// picks the counter or gauge member by family type, and the member not filled here stays 0.
ClientMetric sample(std::vector<ClientMetric::Label> labels, double value, MetricType type) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// "2.5 s"
std::string seconds_text(double seconds) {
  // %g drops trailing zeros, so 3.0 becomes "3 s" while 2.5 keeps its fraction.
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string hex_code(int code) {
  // A one-byte code needs four characters and the terminator: 0 gives "0x00" and 221 gives "0xdd".
  // snprintf cuts off anything longer than the buffer.
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", code);
  return text;
}

}  // namespace

std::vector<MetricFamily> metric_families(const MetricsSnapshot& snapshot,
                                          const std::string& version) {
  // Stands in when the snapshot has no analysis yet, so the code below needs no null checks: the
  // stream and sync loops run zero times and the counters come from a default snapshot. Being
  // static, it outlives the reference bound to it.
  static const analysis::AnalysisSnapshot empty;
  const analysis::AnalysisSnapshot& a = snapshot.analysis ? *snapshot.analysis : empty;
  const std::string loss = seconds_text(snapshot.loss_timeout);
  const std::string window = seconds_text(snapshot.timing_window);

  // Per stream: one CID sending one universe, labelled with its current sender and name.
  auto packets = family("tessara_packets_total",
                        "Data packets of the stream since the probe first saw it, by START code "
                        "(0x00 levels, 0xdd per-address priority)",
                        MetricType::Counter);
  auto errors = family("tessara_sequence_errors_total",
                       "Sequence number events of the stream since the probe first saw it, by "
                       "kind: gap (packets skipped), duplicate, out_of_order (discarded), restart "
                       "(the sender counted afresh)",
                       MetricType::Counter);
  auto lost = family("tessara_lost_packets_total",
                     "Packets of the stream that sequence gaps skipped, since the probe first saw "
                     "it",
                     MetricType::Counter);
  auto up = family("tessara_stream_up",
                   "1 while the stream is up at the scrape: live or preview-only, that is level "
                   "(0x00) packets within the last " +
                       loss + " and no stream-terminated packet since; 0 once lost or terminated",
                   MetricType::Gauge);
  auto priority = family("tessara_stream_priority",
                         "Universe priority of the stream's last data packet", MetricType::Gauge);
  auto rate = family("tessara_stream_rate_hz",
                     "Level (0x00) packets per second of the stream over the last " + window +
                         "; 0 while the stream is not up",
                     MetricType::Gauge);
  auto by_interface = family("tessara_interface_packets_total",
                             "Data packets of the stream since the probe first saw it, by the "
                             "interface they came in on (a stream heard on several interfaces "
                             "has one sample each)",
                             MetricType::Counter);
  // One sample per stream is exact for lost, up, priority and rate. For packets and by_interface
  // it is a starting size, as a stream adds one sample per START code or interface.
  for (MetricFamily* f : {&packets, &lost, &up, &priority, &rate, &by_interface}) {
    f->metric.reserve(a.streams.size());
  }
  // Four is the number of entries in kinds below; keep the two in step.
  errors.metric.reserve(a.streams.size() * 4);
  for (const analysis::StreamSnapshot& s : a.streams) {
    const auto labels = stream_labels(s);
    // A stream that sent 100 packets with code 0x00 and 40 with 0xdd yields two samples, 100 and
    // 40, which differ in the start_code label alone.
    for (const auto& [code, n] : s.start_codes) {
      auto with_code = labels;
      with_code.push_back({"start_code", hex_code(code)});
      packets.metric.push_back(
          sample(std::move(with_code), static_cast<double>(n), MetricType::Counter));
    }
    // The four kinds are written even at 0, so a series exists before its first error and a later
    // increase can be measured from it.
    const std::pair<const char*, std::uint64_t> kinds[] = {
        {"gap", s.sequence.gaps},
        {"duplicate", s.sequence.duplicates},
        {"out_of_order", s.sequence.out_of_order},
        {"restart", s.sequence.restarts}};
    for (const auto& [kind, n] : kinds) {
      auto with_kind = labels;
      with_kind.push_back({"kind", kind});
      errors.metric.push_back(
          sample(std::move(with_kind), static_cast<double>(n), MetricType::Counter));
    }
    // One sample per interface: what came in over both families on it is summed.
    for (std::size_t i = 0; i < s.interfaces.size(); ++i) {
      const int index = s.interfaces[i].interface_index;
      // Compares the interface index alone. It serves both the search for an earlier entry and the
      // sum over the whole list.
      const auto earlier = [&](const analysis::InterfaceCounts& on) {
        return on.interface_index == index;
      };
      // Looks at the entries before i. Without the skip, a repeated interface would produce two
      // samples with identical labels, which Prometheus cannot tell apart.
      if (std::any_of(s.interfaces.begin(), s.interfaces.begin() + static_cast<std::ptrdiff_t>(i),
                      earlier)) {
        continue;
      }
      std::uint64_t packets_on = 0;
      for (const analysis::InterfaceCounts& on : s.interfaces) {
        packets_on += earlier(on) ? on.packets : 0;
      }
      auto with_interface = labels;
      with_interface.push_back({"interface", interface_name_of_index(index)});
      by_interface.metric.push_back(
          sample(std::move(with_interface), static_cast<double>(packets_on), MetricType::Counter));
    }
    lost.metric.push_back(
        sample(labels, static_cast<double>(s.sequence.lost), MetricType::Counter));
    // Evaluated once so that up and rate agree: a stream that is not up reports rate 0, whatever
    // rate its timing figures still hold.
    const bool is_up = stream_up(s);
    up.metric.push_back(sample(labels, is_up ? 1 : 0, MetricType::Gauge));
    priority.metric.push_back(sample(labels, s.priority, MetricType::Gauge));
    rate.metric.push_back(sample(labels, is_up ? s.timing.rate : 0.0, MetricType::Gauge));
  }

  // Per universe with a stream: the sum of its streams in this same scrape.
  auto sources = family("tessara_universe_sources",
                        "Streams of the universe that are up (the sum of their tessara_stream_up)",
                        MetricType::Gauge);
  auto top = family("tessara_universe_sources_at_top_priority",
                    "Streams of the universe in the merge (live, not preview-only) at its highest "
                    "universe priority; above 1, receivers merge them address by address",
                    MetricType::Gauge);
  auto in_control = family("tessara_universe_in_control",
                           "Streams of the universe that win at least one address of its merge, "
                           "per-address priority included",
                           MetricType::Gauge);
  auto conflict = family("tessara_universe_conflict",
                         "1 while some address of the universe has sources at its top priority "
                         "that send different levels, else 0",
                         MetricType::Gauge);
  // The counts arrive already worked out in the snapshot. The universe number is the sole label,
  // so these series carry on when a stream changes its sender or name.
  for (const auto& [universe, u] : snapshot.universes) {
    const std::vector<ClientMetric::Label> labels{{"universe", std::to_string(universe)}};
    sources.metric.push_back(sample(labels, u.sources, MetricType::Gauge));
    top.metric.push_back(sample(labels, u.at_top_priority, MetricType::Gauge));
    in_control.metric.push_back(sample(labels, u.in_control, MetricType::Gauge));
    conflict.metric.push_back(sample(labels, u.conflict ? 1 : 0, MetricType::Gauge));
  }

  auto sync = family("tessara_sync_up",
                     "Per synchronization address: 0 while a live stream names it and no sync "
                     "packet came for " +
                         seconds_text(snapshot.sync_timeout) +
                         " (judged at the analysis' state checks, at least once a second), else 1",
                     MetricType::Gauge);
  // The flag is inverted: lost gives 0, and an address that is not lost gives 1.
  for (const analysis::SyncSnapshot& st : a.sync) {
    sync.metric.push_back(sample({{"sync_address", std::to_string(st.sync_address)}},
                                 st.lost ? 0 : 1, MetricType::Gauge));
  }

  auto findings = family("tessara_findings",
                         "Findings active at the scrape (the analysis' and the probe's own), by "
                         "kind and severity",
                         MetricType::Gauge);
  // The key is a pair of kind and severity, so the same kind at two severities makes two samples.
  // A pair that is absent from the snapshot has no sample, rather than one at 0.
  for (const auto& [kind_severity, n] : snapshot.findings) {
    findings.metric.push_back(sample(
        {{"kind", kind_severity.first}, {"severity", kind_severity.second}}, n, MetricType::Gauge));
  }

  auto findings_dropped =
      family("tessara_findings_dropped_total",
             "Findings let go or never kept at the findings cap, by severity", MetricType::Counter);
  // Unlike the active findings, each severity is written even at 0. The loop index serves both as
  // the enum value and as the position in the counter array, so the two must keep the same order
  // and SEVERITY_COUNT must cover them.
  for (std::size_t i = 0; i < analysis::SEVERITY_COUNT; ++i) {
    findings_dropped.metric.push_back(sample(
        {{"severity", std::string(analysis::to_string(static_cast<analysis::Severity>(i)))}},
        static_cast<double>(a.counters.findings_dropped_by_severity[i]), MetricType::Counter));
  }

  auto invalid = family("tessara_datagrams_invalid_total",
                        "Datagrams dropped as not valid E1.31 since the probe started, by reason",
                        MetricType::Counter);
  for (const auto& [reason, n] : snapshot.invalid_by_reason) {
    invalid.metric.push_back(
        sample({{"reason", reason}}, static_cast<double>(n), MetricType::Counter));
  }

  auto other_acn = family("tessara_datagrams_other_acn_total",
                          "Datagrams of E1.31's neighbours (draft or secure sACN, RDMnet, LLRP) "
                          "since the probe started, by kind; not counted as invalid",
                          MetricType::Counter);
  for (const auto& [kind, n] : snapshot.neighbours_by_kind) {
    other_acn.metric.push_back(
        sample({{"kind", kind}}, static_cast<double>(n), MetricType::Counter));
  }

  auto drops = family("tessara_kernel_drops_total",
                      "Datagrams the system dropped before the probe read them, since it started",
                      MetricType::Counter);
  // The empty label set makes this one series for the whole probe.
  drops.metric.push_back(
      sample({}, static_cast<double>(a.counters.kernel_drops), MetricType::Counter));
  auto build = family("tessara_build_info", "Always 1; the label gives the probe's version",
                      MetricType::Gauge);
  build.metric.push_back(sample({{"version", version}}, 1, MetricType::Gauge));

  // Moved, not listed in braces: an initialiser list would copy every sample.
  std::vector<MetricFamily> out;
  // A family reaches the scrape only through this list, so a new one must be added here too. The
  // list's order is the order of the result, and the local families must not be read after the
  // loop.
  for (MetricFamily* f :
       {&packets, &by_interface, &errors, &lost, &up, &priority, &rate, &sources, &top, &in_control,
        &conflict, &sync, &findings, &findings_dropped, &invalid, &other_acn, &drops, &build}) {
    out.push_back(std::move(*f));
  }
  return out;
}

std::vector<MetricFamily> MetricsCollectable::Collect() const {
  // The shared pointer keeps the snapshot alive while metric_families() reads from it. The
  // callback must not return null, since the result is dereferenced directly.
  const std::shared_ptr<const MetricsSnapshot> snapshot = snapshot_();
  std::vector<MetricFamily> families = metric_families(*snapshot, version_);
  // Counts samples, not families. A stream with one START code and one interface contributes 10,
  // so 100 such streams give 1000, and the kernel drop and build samples already take the total
  // past LARGE_SCRAPE.
  std::size_t metrics = 0;
  for (const MetricFamily& family : families) {
    metrics += family.metric.size();
  }
  if (metrics > LARGE_SCRAPE) {
    // This only ever sets the flag; take_large_scrape() clears it with an atomic exchange, so one
    // large scrape is reported to one caller. It is atomic because scrapes run on the exposer's
    // threads.
    large_scrape_.store(true);
  }
  return families;
}

std::optional<std::string> metrics_bind_address(const std::string& text) {
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  int number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character it cannot use, so the end comparison is what rejects
  // "9720x". An empty port, as in "localhost:", and port 0 are refused as well.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return std::nullopt;
  }
  return (host.empty() ? std::string("0.0.0.0") : host) + ":" + std::to_string(number);
}

namespace {

// Whether another socket already listens on the TCP port of "HOST:PORT" (an IPv4 host; false
// for a name or an address we cannot tell about).
bool port_in_use(const std::string& bind_address, std::string& port) {
  const auto colon = bind_address.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  // Set before the host is examined, because the constructor puts it in its error message.
  port = bind_address.substr(colon + 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  int number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  address.sin_port = htons(static_cast<std::uint16_t>(number));
  // inet_pton accepts numeric dotted addresses only. For a host name the answer is false, and the
  // exposer's own attempt decides.
  if (::inet_pton(AF_INET, bind_address.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // Without this option, connections of an earlier run that linger after closing could make the
  // trial bind fail although nothing listens.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the exposer binds
  // The trial bind is undone by the close below. errno is read before close() can change it, and
  // other failures, such as a missing permission, count as not in use so that the exposer reports
  // them.
  const bool in_use =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

}  // namespace

MetricsServer::MetricsServer(const std::string& bind_address,
                             std::shared_ptr<prometheus::Collectable> source)
    : source_(std::move(source)) {
  // Told plainly, before the exposer's web server tries and reports it in its own words.
  std::string port;
  if (port_in_use(bind_address, port)) {
    throw std::runtime_error("port " + port + " is in use");
  }
  try {
    // The 2 is the number of threads that the web server answers requests with.
    exposer_ = std::make_unique<prometheus::Exposer>(bind_address, 2);
  } catch (const std::exception& e) {
    // A second look separates a port taken between the first check and the exposer's bind from the
    // exposer's other failures, which keep their own text.
    if (port_in_use(bind_address, port)) {  // taken in the meantime
      throw std::runtime_error("port " + port + " is in use");
    }
    throw std::runtime_error("metrics on " + bind_address + ": " + e.what());
  }
  // The exposer holds registered collectables weakly, so source_ must keep this one alive or
  // scrapes would lose its metrics.
  exposer_->RegisterCollectable(source_);
}

// Members are destroyed in reverse order of declaration, so the exposer stops before source_ is
// released.
MetricsServer::~MetricsServer() = default;

int MetricsServer::port() const {
  // Asks the running server for its ports rather than parsing the address again; 0 means that it
  // reports none.
  const auto ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace tessara::probe
