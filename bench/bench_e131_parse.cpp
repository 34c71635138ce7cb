/*
 * Times the E1.31 receive path in memory, from the bare parser up to a registered callback.
 * Packets are built before each timed loop, so building them is not in the figures. The parser
 * runs once on a valid packet and once on a damaged copy of equal size; the handler run then adds
 * the receiver's work on top.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/e131_receiver.h"
#include "net/sacn_socket.h"

namespace {

using namespace tessara;

std::vector<std::uint8_t> full_packet(int universe) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.source_name = "Benchmark console with a long name";
  std::vector<std::uint8_t> slots(512);
  // The byte counter wraps after 255, so the 512 slots hold 0 to 255 twice and the last is 255.
  std::iota(slots.begin(), slots.end(), std::uint8_t{0});
  return e131::build_data_packet(fields, slots);
}

// The parser alone on a full 512-slot data packet.
void BM_ParseDataPacket(benchmark::State& state) {
  const auto d = full_packet(1);
  for (auto _ : state) {
    auto result = e131::parse(d);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.size()));
}
BENCHMARK(BM_ParseDataPacket);

// Rejecting garbage of the same size.
void BM_ParseRejected(benchmark::State& state) {
  auto d = full_packet(1);
  // Only this byte changes: the size and the layers before it stay valid.
  d[115] = 0;  // DMP flags and length
  for (auto _ : state) {
    auto result = e131::parse(d);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRejected);

// The whole datagram handler: parse, availability, E131Packet and one callback, over
// state.range(0) universes in turn.
void BM_HandlerDispatch(benchmark::State& state) {
  const int universes = static_cast<int>(state.range(0));
  std::vector<std::vector<std::uint8_t>> packets;
  for (int u = 1; u <= universes; ++u) {
    packets.push_back(full_packet(u));
  }
  // The loop hands datagrams straight to the handler, so none are read from this socket.
  auto receiver = std::make_shared<E131Receiver>(std::make_shared<MulticastReceiverSocket>());
  std::uint64_t sum = 0;
  for (int u = 1; u <= universes; ++u) {
    receiver->register_universe_callback(u, [&sum](const E131Packet& p) { sum += p.dmx[511]; });
  }
  const auto handler = receiver->datagram_handler();
  std::size_t i = 0;
  double time = 1000.0;
  for (auto _ : state) {
    handler->on_datagram(packets[i], DatagramInfo{time});
    i = i + 1 == packets.size() ? 0 : i + 1;
    // Receive time moves 10 µs per packet: with 512 universes, each one's packets are 5.12 ms
    // apart.
    time += 1e-5;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerDispatch)->Arg(1)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
