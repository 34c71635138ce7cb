// tessara-probe: sACN monitoring without a display. Live reception or a capture file goes
// through the socket set's listener path: the E1.31 layer, the source table and the per-stream
// figures; out come JSON-line events, a JSON summary and Prometheus metrics.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/probe.h"
#include "app/probe_events.h"
#include "app/probe_metrics.h"
#include "app/probe_options.h"
#include "base/clock.h"
#include "base/memory.h"
#include "base/thread_name.h"
#include "net/capture_file.h"
#include "net/network_interfaces.h"
#include "net/port_users.h"
#include "net/sacn_socket.h"

#ifndef TESSARA_VERSION
#define TESSARA_VERSION "unknown"
#endif

namespace {

using namespace tessara;
using namespace tessara::probe;
using SteadyClock = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) {
  stop_requested.store(true);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed event pipe is a write error, not the end of the probe
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Waits until `deadline` passes or a stop is requested, in short steps.
void sleep_until(SteadyClock::time_point deadline) {
  while (!stop_requested.load() && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(deadline - SteadyClock::now(),
                                                                std::chrono::milliseconds(50)));
  }
}

nlohmann::ordered_json skipped_json(const capture::SkipCounts& counts) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < capture::SKIP_KINDS; ++i) {
    if (counts.by_kind[i] != 0) {
      object[capture::to_string(static_cast<capture::Skip>(i))] = counts.by_kind[i];
    }
  }
  return object;
}

// Standard output carries JSON only: what other parts of the program print to it goes to
// standard error instead.
std::FILE* take_standard_output() {
  std::fflush(stdout);
  const int json_fd = ::dup(STDOUT_FILENO);
  std::FILE* json = json_fd >= 0 ? ::fdopen(json_fd, "w") : nullptr;
  if (!json) {
    return stdout;
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return json;
}

// The stop that ends the probe's usual way: a signal, or --duration.
bool stopping() {
  return stop_requested.load();
}

int run(const Options& options) {
  int status = 0;
  std::FILE* const json_out = take_standard_output();

  // The input comes first: nothing is created or truncated before it is known to be readable.
  // A pipe or FIFO is waited on until its writer writes, or until a signal ends the probe.
  std::unique_ptr<capture::CaptureReader> reader;
  if (options.read) {
    try {
      reader = std::make_unique<capture::CaptureReader>(*options.read, options.port, stopping);
    } catch (const capture::CaptureInterrupted&) {
      // Stopped before anything came: the usual end, with nothing read.
    } catch (const std::exception& e) {
      throw Failure(e.what());
    }
  }

  std::unique_ptr<EventWriter> events;
  // Set where it fails: the recording's failure is said on standard error at once.
  auto sink = [&events](const Event& event) {
    if (event.event == "record_error") {
      std::cerr << "tessara-probe: recording stopped: "
                << event.detail.value("message", std::string("unknown error")) << "\n";
    }
    if (events) {
      events->write(to_json_line(to_json(event)));
    }
  };

  std::string iface = options.iface;
  if (!options.read) {
    if (iface.empty()) {
      const auto choices = detect_nics();
      iface = choices.empty() ? "" : choices.front().address;
    } else if (iface != ANY_INTERFACE) {
      for (const std::string& address : selection_addresses(iface)) {
        if (address != "0.0.0.0" && interface_name_of(address).empty()) {
          throw Failure("no interface has the address " + address);
        }
      }
    }
  }

  Config config;
  config.timeout = options.timeout;
  config.port = options.port;
  config.ip = options.ip;
  if (!options.read) {
    config.clock = wall_clock_now;  // a capture's clock is its own time
  }
  auto socket = std::make_shared<MulticastReceiverSocket>("0.0.0.0", options.port, iface);
  auto pipeline = std::make_shared<Pipeline>(config, socket, sink);

  std::unique_ptr<MetricsServer> metrics;
  std::shared_ptr<MetricsCollectable> collectable;
  if (options.metrics) {
    std::weak_ptr<Pipeline> weak = pipeline;
    collectable = std::make_shared<MetricsCollectable>(
        [weak] {
          const auto p = weak.lock();
          return p ? p->metrics_snapshot() : std::make_shared<const MetricsSnapshot>();
        },
        TESSARA_VERSION);
    try {
      metrics = std::make_unique<MetricsServer>(*options.metrics, collectable);
    } catch (const std::exception& e) {
      throw Failure(e.what());
    }
  }

  if (options.events && (reader || !options.read)) {
    try {
      events = std::make_unique<EventWriter>(
          *options.events, options.read ? EventWriter::WhenFull::Wait : EventWriter::WhenFull::Drop,
          65536, json_out);
    } catch (const std::exception& e) {
      throw Failure(std::string("cannot write events: ") + e.what());
    }
  }
  if (options.level_log && (reader || !options.read)) {
    LevelLogWriter::Options log_options;
    log_options.limit_bytes =
        static_cast<std::uint64_t>(options.level_log_limit_mb * 1024.0 * 1024.0);
    log_options.wait_when_full = options.read.has_value();
    try {
      pipeline->level_log_to(std::make_unique<LevelLogWriter>(*options.level_log, log_options),
                             options.level_log_universes);
    } catch (const std::exception& e) {
      throw Failure(std::string("cannot write the level log: ") + e.what());
    }
  }
  // Whoever reads the events has gone (a closed pipe): the probe ends, with status 1.
  bool reader_gone = false;
  const auto events_reader_gone = [&] {
    reader_gone = reader_gone || (events && events->reader_gone());
    return reader_gone;
  };

  const auto started = SteadyClock::now();
  // Without --duration the deadline never comes.
  const SteadyClock::time_point deadline =
      options.duration ? started + std::chrono::duration_cast<SteadyClock::duration>(
                                       std::chrono::duration<double>(*options.duration))
                       : SteadyClock::time_point::max();
  const auto past_deadline = [&] { return SteadyClock::now() >= deadline; };

  nlohmann::ordered_json capture_info;
  std::optional<std::string> read_error;
  if (options.read) {
    std::optional<double> first_time;
    std::uint64_t n = 0;
    try {
      while (reader && !stop_requested.load()) {
        const auto datagram = reader->next();
        if (!datagram) {
          break;
        }
        if (options.speed > 0) {
          if (!first_time) {
            first_time = datagram->info.receive_time;
          }
          const double offset = (datagram->info.receive_time - *first_time) / options.speed;
          sleep_until(started + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(offset)));
          if (stop_requested.load()) {
            break;
          }
        }
        pipeline->on_capture_datagram(*datagram);
        if ((++n & 0x3ff) == 0 && (past_deadline() || events_reader_gone())) {
          break;
        }
      }
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    capture_info = {{"file", *options.read},
                    {"frames", reader ? reader->frames() : 0},
                    {"skipped", reader ? reader->skipped().total() : 0},
                    {"skipped_by_reason",
                     reader ? skipped_json(reader->skipped()) : nlohmann::ordered_json::object()},
                    {"time_steps_back", reader ? reader->time_steps_back() : 0}};
    pipeline->finish(0.0);
  } else {
    if (options.record) {
      capture::CaptureWriter::Options record_options;
      record_options.limit_bytes =
          static_cast<std::uint64_t>(options.record_limit_mb * 1024.0 * 1024.0);
      try {
        pipeline->record_to(
            std::make_unique<capture::CaptureWriter>(*options.record, record_options));
      } catch (const std::exception& e) {
        throw Failure(std::string("cannot record: ") + e.what());
      }
    }
    try {
      pipeline->start_live(options.join_plan);
    } catch (const std::exception& e) {
      pipeline->stop_live();
      throw Failure("cannot receive on port " + std::to_string(options.port) + ": " + e.what());
    }
    // Unicast sent to the port may go to another program's socket instead of ours.
    if (const auto sharing =
            net::port_sharing_text(options.port, net::other_port_users(options.port))) {
      std::cerr << "tessara-probe: warning: " << sharing->warning << "\n";
    }

    std::unique_ptr<capture::LiveCapture> passive;
    std::thread passive_thread;
    std::atomic<bool> passive_stop{false};
    if (options.passive) {
      // Several interfaces are watched together on the capture device of all of them.
      const std::string name = is_multi_selection(iface) ? "" : interface_name_of(iface);
      try {
        passive = std::make_unique<capture::LiveCapture>(name.empty() ? "any" : name, options.port);
      } catch (const std::exception& e) {
        std::cerr << "tessara-probe: " << e.what() << "; going on without passive mode\n";
      }
      if (passive) {
        passive_thread = std::thread([&] {
          set_current_thread_name("probe-passive");
          std::uint64_t reported_drops = 0;
          try {
            while (!passive_stop.load()) {
              passive->poll(100, [&](const capture::Datagram& datagram) {
                pipeline->on_passive_datagram(datagram);
              });
              const std::uint64_t drops = passive->kernel_drops();
              if (drops > reported_drops) {
                pipeline->add_kernel_drops(drops - reported_drops);
                reported_drops = drops;
              }
            }
          } catch (const std::exception& e) {
            std::cerr << "tessara-probe: " << e.what() << "; passive mode stopped\n";
          }
        });
      }
    }

    // A large scrape's memory goes back to the system about a second after it was built.
    int trim_in = 0;
    while (!stop_requested.load() && !past_deadline() && !events_reader_gone()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (collectable && collectable->take_large_scrape()) {
        trim_in = 20;
      }
      if (trim_in > 0 && --trim_in == 0) {
        release_free_memory();
      }
    }
    passive_stop.store(true);
    if (passive_thread.joinable()) {
      passive_thread.join();
    }
    pipeline->stop_live();
    pipeline->finish(wall_clock_now());
  }

  metrics.reset();
  if (options.summary) {
    nlohmann::ordered_json summary = pipeline->summary();
    if (!capture_info.is_null()) {
      summary["capture"] = capture_info;
    }
    if (events) {
      summary["events_dropped_total"] = events->dropped();
    }
    const std::string line = to_json_line(summary);
    if (events && *options.events == "-") {
      events->write(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), json_out);
      std::fputc('\n', json_out);
    }
  }
  if (events) {
    events->close();
    if (reader_gone) {
      std::cerr << "tessara-probe: the reader of the events has gone\n";
      status = 1;
    } else if (const auto error = events->error()) {
      std::cerr << "tessara-probe: writing events failed: " << *error << "\n";
      status = 1;
    }
  }
  if (std::fflush(json_out) != 0 && status == 0 && !reader_gone) {
    std::cerr << "tessara-probe: writing the summary failed\n";
    status = 1;
  }
  if (pipeline->totals().record_error) {
    status = 1;  // said on standard error when it happened, and in the summary
  }
  if (const auto log = pipeline->totals().level_log) {
    if (log->failed) {
      std::cerr << "tessara-probe: the level log stopped: " << log->error << "\n";
      status = 1;
    } else if (log->dropped > 0) {
      std::cerr << "tessara-probe: the level log lost " << log->dropped
                << " changes: the disk was too slow\n";
    }
  }
  if (read_error) {
    std::cerr << "tessara-probe: " << *read_error << "\n";
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const ParsedOptions parsed = parse_options(args, TESSARA_VERSION);
  if (parsed.exit_code) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return *parsed.exit_code;
  }
  install_signal_handlers();
  try {
    return run(parsed.options);
  } catch (const std::exception& e) {
    std::cerr << "tessara-probe: " << e.what() << "\n";
    return 1;
  }
}
