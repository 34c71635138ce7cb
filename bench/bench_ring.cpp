// What keeping the last datagrams costs on the receive path, beside what the E1.31 layer and
// the analysis already spend on each datagram.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "e131/e131_packet.h"
#include "monitor/capture_tap.h"
#include "monitor/datagram_ring.h"
#include "monitor/e131_receiver.h"
#include "monitor/stream_analysis.h"
#include "net/sacn_socket.h"

namespace tessara {
namespace {

std::vector<std::uint8_t> full_universe(int universe, int sequence) {
  e131::DataPacketFields fields;
  fields.universe = universe;
  fields.sequence = sequence & 0xff;
  fields.source_name = "Main console";
  fields.cid.fill(0x42);
  const std::vector<std::uint8_t> slots(512, 128);
  return e131::build_data_packet(fields, slots);
}

DatagramInfo info_at(double time, int universe) {
  DatagramInfo info;
  info.receive_time = time;
  info.source_ip = 0x0a000001u;
  info.source_port = 5568;
  info.destination_ip = 0xefff0000u | static_cast<std::uint32_t>(universe);
  return info;
}

// The default 64 MiB ring, full and turning over (each push lets the oldest go).
void BM_RingPushFull(benchmark::State& state) {
  DatagramRing ring(CaptureTap::DEFAULT_RING_BYTES);
  const std::vector<std::uint8_t> packet = full_universe(1, 0);
  double now = 1000.0;
  for (int i = 0; i < 200000; ++i) {  // fill it first
    ring.push(packet, info_at(now += 1e-4, 1), 5568);
  }
  for (auto _ : state) {
    ring.push(packet, info_at(now += 1e-4, 1), 5568);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["evicted"] = static_cast<double>(ring.stats().evicted);
}
BENCHMARK(BM_RingPushFull);

// The E1.31 layer with the analysis, for the same datagram: the work each datagram costs anyway.
void BM_E131HandlerWithAnalysis(benchmark::State& state) {
  double now = 1000.0;
  auto socket = std::make_shared<MulticastReceiverSocket>("0.0.0.0", SACN_PORT, "0.0.0.0");
  E131Receiver receiver(socket);
  receiver.set_analysis(std::make_shared<analysis::StreamAnalysis>(analysis::AnalysisConfig{},
                                                                   [&now] { return now; }));
  const std::shared_ptr<DatagramListener> handler = receiver.datagram_handler();
  int sequence = 0;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int s = 0; s < 256; ++s) {
    packets.push_back(full_universe(1, s));
  }
  for (auto _ : state) {
    now += 1.0 / 44;
    handler->on_datagram(packets[sequence++ & 0xff], info_at(now, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_E131HandlerWithAnalysis);

}  // namespace
}  // namespace tessara

BENCHMARK_MAIN();
