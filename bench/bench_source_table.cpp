#include <benchmark/benchmark.h>

#include <memory>

#include "monitor/sacn_receiver.h"

namespace tessara {
namespace {

class FixedAddress : public SourceAddressProvider {
 public:
  std::optional<SourceAddress> last_source_addr() const override {
    return SourceAddress{"10.0.0.1", 5568};
  }
};

E131Packet full_packet() {
  E131Packet p;
  p.universe = 1;
  p.priority = 100;
  p.source_name = "Main console";
  p.dmx.assign(512, 128);
  return p;
}

// One source sending full universes at the usual 44 Hz refresh: the arrival list of the last
// second holds about 44 entries, as on a real network.
void BM_OnPacketExistingKey(benchmark::State& state) {
  double now = 1000.0;
  SACNReceiver rx("0.0.0.0", "", 3.0, nullptr, [&now] { return now; });
  rx.set_source_address_provider(std::make_shared<FixedAddress>());
  E131Packet p = full_packet();
  rx._on_packet(1, p);
  for (auto _ : state) {
    now += 1.0 / 44;
    p.sequence = (p.sequence + 1) & 0xff;
    p.dmx[0] = static_cast<std::uint8_t>(p.sequence);
    rx._on_packet(1, p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnPacketExistingKey);

void BM_GetAllUniverses512x2(benchmark::State& state) {
  SACNReceiver rx;
  auto address = std::make_shared<FixedAddress>();
  rx.set_source_address_provider(address);
  E131Packet p = full_packet();
  for (int universe = 1; universe <= 512; ++universe) {
    for (const char* name : {"Main", "Backup"}) {
      p.source_name = name;
      rx._on_packet(universe, p);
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
