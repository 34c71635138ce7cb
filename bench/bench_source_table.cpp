#include <benchmark/benchmark.h>

#include <memory>

#include "monitor/sacn_receiver.h"

namespace tessara {
namespace {

E131Packet full_packet() {
  E131Packet p;
  p.universe = 1;
  p.priority = 100;
  p.source_name = "Main console";
  p.dmx.assign(512, 128);
  p.cid[0] = 1;
  p.info.source_ip = IpAddress::v4(0x0a000001u);  // 10.0.0.1
  p.info.source_port = 5568;
  return p;
}

// One source sending full universes at the usual 44 Hz refresh: the arrival list of the last
// second holds about 44 entries, as on a real network. Each packet goes through the stream store
// first, as on the live path.
void BM_OnPacketExistingKey(benchmark::State& state) {
  double now = 1000.0;
  SACNReceiver rx("0.0.0.0", "", 3.0, nullptr, [&now] { return now; });
  E131Packet p = full_packet();
  p.info.receive_time = now;
  rx.ingest(p);
  for (auto _ : state) {
    now += 1.0 / 44;
    p.info.receive_time = now;
    p.sequence = (p.sequence + 1) & 0xff;
    p.dmx[0] = static_cast<std::uint8_t>(p.sequence);
    rx.ingest(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnPacketExistingKey);

void BM_GetAllUniverses512x2(benchmark::State& state) {
  SACNReceiver rx;
  E131Packet p = full_packet();
  for (int universe = 1; universe <= 512; ++universe) {
    for (const char* name : {"Main", "Backup"}) {
      p.source_name = name;
      p.cid[1] = static_cast<std::uint8_t>(name[0]);
      p.universe = universe;
      rx.ingest(p);
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(rx.get_all_universes());
  }
}
BENCHMARK(BM_GetAllUniverses512x2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessara

BENCHMARK_MAIN();
