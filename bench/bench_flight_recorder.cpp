// What the flight recorder holds in its default budget, on a realistic show and on the worst
// case, and what appending costs on the processing thread.
//
// The realistic show: 64 universes from two consoles (a main and a tracking backup, the same
// levels under two CIDs and addresses), each universe sent at 44 Hz, on rigs of 32 fixtures of
// 16 channels per universe (intensity, three of colour, the rest position and beam):
// - 52 universes are steady: they hold a cue's levels and move only when a cue is run, every
//   45 s, crossfading intensity and colour to the new cue's values over 3 s;
// - 8 universes carry a running effect: each fixture's intensity follows a slow sine (8 s
//   period), phase-shifted fixture by fixture, so 32 slots of each change in every packet;
// - 4 universes carry a chase: one fixture after the other snaps to full, four steps a second.
// The universes' packets are spread over each 44 Hz period, and times are whole microseconds as
// live datagrams are dated.
//
// The worst case: 512 universes from four sources at 44 Hz, every slot of every packet changing:
// each slot ramps one step per packet, from a different start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "base/memory.h"
#include "e131/e131_packet.h"
#include "monitor/capture_tap.h"
#include "monitor/flight_recorder.h"
#include "monitor/scope_trace.h"
#include "net/capture_file.h"

namespace tessara {
namespace {

constexpr double RATE = 44.0;
constexpr std::size_t SEQUENCE_OFFSET = 111;
constexpr std::size_t SLOTS_OFFSET = e131::DATA_HEADER_SIZE;

struct Sender {
  std::vector<std::uint8_t> packet;  // patched in place, packet by packet
  DatagramInfo info;
};

Sender make_sender(std::uint8_t source, int universe) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.source_name = source == 0 ? "Main console" : "Backup console";
  fields.cid.fill(static_cast<std::uint8_t>(0x40 + source));
  Sender sender;
  sender.packet = e131::build_data_packet(fields, std::vector<std::uint8_t>(512, 0));
  sender.info.source_ip = IpAddress::v4(0x0a000001u + source);
  sender.info.source_port = 5568;
  sender.info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(universe));
  sender.info.interface_index = 2;
  return sender;
}

// Generates the realistic show, one 44 Hz frame at a time.
class Show {
 public:
  static constexpr int UNIVERSES = 64;
  static constexpr int SOURCES = 2;
  static constexpr int FIXTURES = 32;
  static constexpr int CHANNELS = 16;
  static constexpr int EFFECT_UNIVERSES = 8;
  static constexpr int CHASE_UNIVERSES = 4;
  static constexpr double CUE_PERIOD = 45.0;
  static constexpr double CUE_FADE = 3.0;

  Show() : random_(1) {
    for (int u = 0; u < UNIVERSES; ++u) {
      for (std::uint8_t s = 0; s < SOURCES; ++s) {
        senders_.push_back(make_sender(s, u + 1));
      }
      from_.emplace_back(512);
      to_.emplace_back(512);
      for (std::size_t i = 0; i < 512; ++i) {
        from_[u][i] = to_[u][i] = static_cast<std::uint8_t>(random_());
      }
    }
  }

  double now() const { return frame_ / RATE; }

  template <typename Sink>
  void frame(Sink&& sink) {
    const double t = now();
    const double in_cue = std::fmod(t, CUE_PERIOD);
    if (frame_ > 0 && in_cue < 1.0 / RATE) {  // a new cue: fade from where the last one ended
      for (int u = 0; u < UNIVERSES; ++u) {
        from_[u] = to_[u];
        for (int f = 0; f < FIXTURES; ++f) {
          for (int c = 0; c < 4; ++c) {
            to_[u][static_cast<std::size_t>(f * CHANNELS + c)] =
                static_cast<std::uint8_t>(random_());
          }
        }
      }
    }
    const double fade = std::min(1.0, in_cue / CUE_FADE);
    for (int u = 0; u < UNIVERSES; ++u) {
      std::uint8_t levels[512];
      for (std::size_t i = 0; i < 512; ++i) {
        levels[i] =
            static_cast<std::uint8_t>(std::lround(from_[u][i] + (to_[u][i] - from_[u][i]) * fade));
      }
      if (u < EFFECT_UNIVERSES) {
        for (int f = 0; f < FIXTURES; ++f) {
          const double phase = 2 * M_PI * (t / 8.0 + f / static_cast<double>(FIXTURES));
          levels[f * CHANNELS] =
              static_cast<std::uint8_t>(std::lround(127.5 + 127.5 * std::sin(phase)));
        }
      } else if (u < EFFECT_UNIVERSES + CHASE_UNIVERSES) {
        const int step = static_cast<int>(t * 4) % FIXTURES;
        for (int f = 0; f < FIXTURES; ++f) {
          levels[f * CHANNELS] = f == step ? 255 : 0;
        }
      }
      for (int s = 0; s < SOURCES; ++s) {
        Sender& sender = senders_[static_cast<std::size_t>(u * SOURCES + s)];
        sender.packet[SEQUENCE_OFFSET] = static_cast<std::uint8_t>(frame_);
        std::copy(levels, levels + 512, sender.packet.begin() + SLOTS_OFFSET);
        sender.info.receive_time =
            capture::recorded_time(1.7e9 + t + (u * SOURCES + s) * (1.0 / RATE / 160));
        sink(sender);
      }
    }
    ++frame_;
  }

 private:
  std::mt19937 random_;
  std::vector<Sender> senders_;
  std::vector<std::vector<std::uint8_t>> from_;
  std::vector<std::vector<std::uint8_t>> to_;
  std::int64_t frame_ = 0;
};

// Generates the worst case, one 44 Hz frame at a time.
class Ramps {
 public:
  static constexpr int UNIVERSES = 512;
  static constexpr int SOURCES = 4;

  Ramps() {
    for (int u = 0; u < UNIVERSES; ++u) {
      for (std::uint8_t s = 0; s < SOURCES; ++s) {
        senders_.push_back(make_sender(s, u + 1));
        Sender& sender = senders_.back();
        for (std::size_t i = 0; i < 512; ++i) {
          sender.packet[SLOTS_OFFSET + i] = static_cast<std::uint8_t>(i * 7 + u * 13 + s * 61);
        }
      }
    }
  }

  double now() const { return frame_ / RATE; }

  template <typename Sink>
  void frame(Sink&& sink) {
    const double t = now();
    for (std::size_t k = 0; k < senders_.size(); ++k) {
      Sender& sender = senders_[k];
      sender.packet[SEQUENCE_OFFSET] = static_cast<std::uint8_t>(frame_);
      for (std::size_t i = SLOTS_OFFSET; i < sender.packet.size(); ++i) {
        ++sender.packet[i];
      }
      sender.info.receive_time =
          capture::recorded_time(1.7e9 + t + static_cast<double>(k) / RATE / senders_.size());
      sink(sender);
    }
    ++frame_;
  }

 private:
  std::vector<Sender> senders_;
  std::int64_t frame_ = 0;
};

// Feeds `generator` into a recorder of the default budget until it has been full for a while
// (or for `max_seconds`), and reports the span it holds: when not yet full, what the budget
// would hold at the rate seen.
template <typename Generator>
void hold(benchmark::State& state, double max_seconds) {
  for (auto _ : state) {
    const long rss_before = resident_kib();
    FlightRecorder recorder(CaptureTap::DEFAULT_HISTORY_BYTES);
    Generator generator;
    std::uint64_t evicted_at = 0;
    while (generator.now() < max_seconds) {
      generator.frame([&](const Sender& s) { recorder.append(s.packet, s.info, 5568); });
      if (recorder.stats().evicted_blocks >= 8) {  // turned over some blocks
        evicted_at = recorder.stats().appended;
        break;
      }
    }
    recorder.settle();
    const FlightRecorder::Stats stats = recorder.stats();
    const long rss_after = resident_kib();
    const double span = stats.last_time - stats.first_time;
    // Not yet full: what the budget would hold at the rate seen.
    const double held =
        evicted_at > 0 ? span
                       : span * static_cast<double>(stats.budget) / static_cast<double>(stats.used);
    state.counters["full"] = evicted_at > 0 ? 1 : 0;
    state.counters["seconds_held"] = held;
    state.counters["minutes_held"] = held / 60;
    state.counters["bytes_per_datagram"] =
        static_cast<double>(stats.used) / static_cast<double>(stats.count);
    state.counters["ratio"] =
        static_cast<double>(stats.raw_bytes) / static_cast<double>(stats.used);
    state.counters["datagrams_per_s"] = static_cast<double>(stats.count) / span;
    state.counters["rss_beyond_budget_MB"] =
        (static_cast<double>(rss_after - rss_before) * 1024 - static_cast<double>(stats.budget)) /
        1e6;
  }
}

void BM_ShowHeldIn64MiB(benchmark::State& state) {
  hold<Show>(state, 1200);
}
BENCHMARK(BM_ShowHeldIn64MiB)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RampsHeldIn64MiB(benchmark::State& state) {
  hold<Ramps>(state, 600);
}
BENCHMARK(BM_RampsHeldIn64MiB)->Iterations(1)->Unit(benchmark::kSecond);

// The calling thread's CPU time in nanoseconds: what appending costs the processing thread,
// whatever else the machine runs.
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Appending to a full recorder of the default budget, in the appending thread's CPU time: the
// benchmark's time is that of one frame of traffic (44 per second), and the mean per datagram
// and the share of a core it takes at the rate of the traffic follow from it; the median and
// 99th percentile over all frames timed are of runs of 32 datagrams (the clock costs too much to
// time each alone), each run's mean per datagram.
template <typename Generator>
void append_cost(benchmark::State& state) {
  FlightRecorder recorder(CaptureTap::DEFAULT_HISTORY_BYTES);
  Generator generator;
  const auto append = [&](const Sender& s) { recorder.append(s.packet, s.info, 5568); };
  while (recorder.stats().evicted_blocks == 0) {
    generator.frame(append);
  }
  constexpr std::size_t RUN = 32;
  std::vector<Sender> frame;
  std::vector<double> runs;
  const auto timed_frame = [&] {
    frame.clear();
    generator.frame([&](const Sender& s) { frame.push_back(s); });
    const double start = thread_cpu_ns();
    double run_start = start;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      append(frame[i]);
      if ((i + 1) % RUN == 0) {
        const double now = thread_cpu_ns();
        runs.push_back((now - run_start) / RUN);
        run_start = now;
      }
    }
    return thread_cpu_ns() - start;
  };
  std::int64_t datagrams = 0;
  double total_ns = 0;
  for (auto _ : state) {
    const double ns = timed_frame();
    total_ns += ns;
    state.SetIterationTime(ns / 1e9);
    datagrams += static_cast<std::int64_t>(frame.size());
  }
  state.SetItemsProcessed(datagrams);
  const double mean_ns = total_ns / static_cast<double>(datagrams);
  state.counters["mean_ns"] = mean_ns;
  // The traffic's rate times the mean cost: the share of a core the processing thread spends.
  state.counters["core_share_at_rate"] =
      mean_ns * 1e-9 * Generator::UNIVERSES * Generator::SOURCES * RATE;
  std::sort(runs.begin(), runs.end());
  state.counters["median_ns"] = runs[runs.size() / 2];
  state.counters["p99_ns"] = runs[runs.size() * 99 / 100];
  state.counters["max_ns"] = runs.back();
}

void BM_AppendShow(benchmark::State& state) {
  append_cost<Show>(state);
}
BENCHMARK(BM_AppendShow)->UseManualTime();

void BM_AppendRamps(benchmark::State& state) {
  append_cost<Ramps>(state);
}
BENCHMARK(BM_AppendRamps)->UseManualTime();

// The scope reading a minute of the realistic show (and the 3 s before it that settle the merge)
// for 32 traces: 16 addresses of the first effect universe (universe 1) and one address of 16
// steady ones. This runs on the scope's own thread; the figure says how long a new span takes to
// appear.
void BM_ScopeReadMinuteOfShow(benchmark::State& state) {
  FlightRecorder recorder(CaptureTap::DEFAULT_HISTORY_BYTES);
  Show show;
  while (show.now() < 63.0) {
    show.frame([&](const Sender& s) { recorder.append(s.packet, s.info, 5568); });
  }
  recorder.settle();
  std::vector<scope::TraceChoice> traces;
  for (int i = 0; i < 16; ++i) {
    traces.push_back(scope::TraceChoice{1, 1 + i * Show::CHANNELS, 0, std::nullopt});
    traces.push_back(scope::TraceChoice{Show::EFFECT_UNIVERSES + Show::CHASE_UNIVERSES + 1 + i,
                                        1 + i, 0, std::nullopt});
  }
  std::size_t steps = 0;
  for (auto _ : state) {
    scope::Decoder decoder(traces);
    recorder.read(1.7e9, 1.7e9 + 63.0,
                  [&](std::span<const std::uint8_t> payload, const DatagramInfo& info,
                      std::uint16_t) { decoder.feed(payload, info); });
    steps = 0;
    for (const scope::Series& s : decoder.series()) {
      steps += s.steps().size();
    }
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_ScopeReadMinuteOfShow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tessara

BENCHMARK_MAIN();
