// The stream analysis: its cost per datagram beside the parse alone, the merge and the snapshot
// of a show-sized network, and its memory.
//
// Figures:
// - BM_Parse vs BM_ParseAndAnalyse: per 0x00 packet of a known stream with 512 slots, of one
//   stream over and over, or cycling through 512 universes x 4 sources (0xDD from each source
//   once a second; memory-bound: each packet meets its stream's state cold). Receive time moves
//   on 1/90000 s per packet, so the periodic checks (and the merge they run once a second) are in
//   the figure, amortised as they are in a real run. The "/reader" variant adds a snapshot
//   wanted at 10 Hz, published by the feeding side.
// - BM_MergeUniverse: the full per-address merge of one universe of 4 sources with 0xDD.
// - BM_Snapshot: a whole snapshot of 512 universes x 4 sources.
// - BM_Memory: heap taken by the analysis at 512 x 4 with 0xDD and at the stream cap.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <numeric>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/stream_analysis.h"

namespace {

using namespace tessara;

constexpr int UNIVERSES = 512;
constexpr int SOURCES = 4;
constexpr double PACKET_INTERVAL = 1.0 / 90000.0;

Cid cid_of(int n) {
  Cid cid{};
  cid[0] = static_cast<std::uint8_t>(n);
  cid[1] = static_cast<std::uint8_t>(n >> 8);
  cid[6] = 0x40;
  cid[8] = 0x80;
  return cid;
}

std::vector<std::uint8_t> packet(int universe, int source, std::uint8_t start_code = 0,
                                 int sequence = 0) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.priority = 100;
  fields.sequence = sequence;
  fields.source_name = "Console " + std::to_string(source);
  fields.cid = cid_of(source);
  fields.start_code = start_code;
  std::vector<std::uint8_t> slots(512);
  std::iota(slots.begin(), slots.end(), static_cast<std::uint8_t>(source));
  if (start_code == 0xdd) {
    std::fill(slots.begin(), slots.end(), static_cast<std::uint8_t>(90 + source * 10));
  }
  return e131::build_data_packet(fields, slots);
}

// One packet per stream, and the rotating sequence byte's position.
struct Traffic {
  std::vector<std::vector<std::uint8_t>> levels;
  std::vector<std::vector<std::uint8_t>> pap;
  Traffic() {
    for (int u = 1; u <= UNIVERSES; ++u) {
      for (int s = 0; s < SOURCES; ++s) {
        levels.push_back(packet(u, s));
        pap.push_back(packet(u, s, 0xdd));
      }
    }
  }
};

const Traffic& traffic() {
  static const Traffic t;
  return t;
}

DatagramInfo info_at(double now, int u) {
  DatagramInfo info;
  info.receive_time = now;
  info.source_ip = IpAddress::v4(0x0a000001);
  info.source_port = 5568;
  info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(u));
  info.interface_index = 2;
  return info;
}

// Feeds `a` one round of every stream's levels and 0xDD, as a warm-up.
void warm(analysis::StreamAnalysis& a, double& now) {
  const Traffic& t = traffic();
  for (std::size_t i = 0; i < t.levels.size(); ++i) {
    const int u = static_cast<int>(i / SOURCES) + 1;
    a.on_parsed(e131::parse(t.pap[i]), info_at(now, u));
    a.on_parsed(e131::parse(t.levels[i]), info_at(now, u));
    now += PACKET_INTERVAL;
  }
}

void BM_Parse(benchmark::State& state) {
  std::vector<std::uint8_t> d = traffic().levels[0];
  std::uint8_t sequence = 0;
  for (auto _ : state) {
    d[111] = ++sequence;
    auto result = e131::parse(d);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ParseAndAnalyse(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  const bool reader = state.range(1) != 0;
  double now = 1000.0;
  analysis::StreamAnalysis a({}, [&now] { return now; });
  warm(a, now);
  std::vector<std::vector<std::uint8_t>> levels = traffic().levels;
  const std::vector<std::vector<std::uint8_t>>& pap = traffic().pap;
  std::vector<std::uint8_t> sequences(levels.size(), 1);
  std::size_t i = 0;
  std::size_t packets = 0;
  double next_read = now;
  for (auto _ : state) {
    auto& d = levels[i];
    d[111] = sequences[i]++;
    const int u = static_cast<int>(i / SOURCES) + 1;
    a.on_parsed(e131::parse(d), info_at(now, u));
    now += PACKET_INTERVAL;
    // Every stream sends 0xDD once a second (one in 44 of its packets).
    if (++packets % 44 == 0) {
      const std::size_t j = (packets / 44) % streams;
      auto p = pap[j];
      p[111] = sequences[j]++;
      a.on_parsed(e131::parse(p), info_at(now, static_cast<int>(j / SOURCES) + 1));
    }
    if (reader && now >= next_read) {
      next_read = now + 0.1;
      benchmark::DoNotOptimize(a.snapshot());  // marks it wanted; the feeding side publishes
    }
    i = (i + 1) % streams;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndAnalyse)
    ->Args({1, 0})
    ->Args({UNIVERSES * SOURCES, 0})
    ->Args({UNIVERSES * SOURCES, 1})
    ->ArgNames({"streams", "reader"})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_MergeUniverse(benchmark::State& state) {
  double now = 1000.0;
  analysis::StreamAnalysis a({}, [&now] { return now; });
  warm(a, now);
  for (auto _ : state) {
    auto merge = a.merge(1);
    benchmark::DoNotOptimize(merge);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeUniverse)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Snapshot(benchmark::State& state) {
  double now = 1000.0;
  analysis::StreamAnalysis a({}, [&now] { return now; });
  warm(a, now);
  for (auto _ : state) {
    auto snap = a.snapshot_now();
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// Heap in use by an analysis holding range(0) streams (4 per universe, 0xDD on all), after 10 s
// of traffic so that every timing window is full.
void BM_Memory(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    double now = 1000.0;
    auto a = std::make_unique<analysis::StreamAnalysis>(analysis::AnalysisConfig{},
                                                        [&now] { return now; });
    std::vector<std::vector<std::uint8_t>> packets;
    for (int n = 0; n < streams; ++n) {
      packets.push_back(packet(n / SOURCES + 1, n % SOURCES + (n / (SOURCES * 63999)) * 4));
    }
    const int rounds = 440;  // 10 s at 44 Hz
    for (int r = 0; r < rounds; ++r) {
      for (int n = 0; n < streams; ++n) {
        auto& d = packets[static_cast<std::size_t>(n)];
        d[111] = static_cast<std::uint8_t>(r);
        const int u = n / SOURCES + 1;
        if (r == 0) {
          a->on_parsed(e131::parse(packet(u, n % SOURCES, 0xdd)), info_at(now, u));
        }
        a->on_parsed(e131::parse(d), info_at(now, u));
      }
      now += 1.0 / 44;
    }
    const auto after = mallinfo2().uordblks;
    state.counters["bytes"] = static_cast<double>(after - before);
    state.counters["bytes_per_stream"] = static_cast<double>(after - before) / streams;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Memory)
    ->Arg(UNIVERSES* SOURCES)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
