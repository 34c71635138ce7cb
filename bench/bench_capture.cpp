// Capture analysis: a capture of 512 universes x 4 sources at 44 Hz (1,048,576 packets, about
// 11.6 s of a busy show network) written once, then read through the probe's whole pipeline
// (libpcap, the E1.31 layer, the stream analysis, the source table) as fast as it goes.
// Counter: packets_per_s.
//   bench_capture --write PATH   only writes that capture to PATH, to time tessara-probe --read on
//   it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/probe.h"
#include "e131/e131_packet.h"
#include "net/capture_file.h"
#include "net/sacn_socket.h"

namespace {

using namespace tessara;

constexpr int UNIVERSES = 512;
constexpr int SOURCES = 4;
constexpr long PACKETS = 1L << 20;

std::string written_path;  // removed at the end

void write_capture(const std::string& p) {
  capture::CaptureWriter writer(p);
  std::vector<std::uint8_t> slots(512);
  const double step = 1.0 / (UNIVERSES * SOURCES * 44.0);
  for (long n = 0; n < PACKETS; ++n) {
    const int stream = static_cast<int>(n % (UNIVERSES * SOURCES));
    const int universe = stream % UNIVERSES + 1;
    const int source = stream / UNIVERSES;
    e131::DataPacketFields fields;
    fields.universe = universe;
    fields.priority = 100 - source;
    fields.sequence = static_cast<int>((n / (UNIVERSES * SOURCES)) % 256);
    fields.source_name = "Source " + std::to_string(source + 1);
    fields.cid[0] = static_cast<std::uint8_t>(source + 1);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i] = static_cast<std::uint8_t>(i + static_cast<std::size_t>(n));
    }
    DatagramInfo info;
    info.receive_time = 1.7e9 + static_cast<double>(n) * step;
    info.source_ip = IpAddress::v4(0x0a000001u + static_cast<std::uint32_t>(source));
    info.source_port = 5568;
    info.destination_ip = IpAddress::v4(0xefff0000u | static_cast<std::uint32_t>(universe));
    writer.write(e131::build_data_packet(fields, slots), info);
  }
  writer.close();
}

const std::string& capture_path() {
  static const std::string path = [] {
    const std::string p = "/tmp/tessara-bench-" + std::to_string(::getpid()) + ".pcap";
    written_path = p;
    write_capture(p);
    return p;
  }();
  return path;
}

void BM_ReadCapture(benchmark::State& state) {
  const std::string& path = capture_path();
  for (auto _ : state) {
    auto idle = std::make_shared<MulticastReceiverSocket>();
    long events = 0;
    probe::Pipeline pipeline({}, idle, [&events](const probe::Event&) { ++events; });
    capture::CaptureReader reader(path);
    long packets = 0;
    while (const auto datagram = reader.next()) {
      pipeline.on_capture_datagram(*datagram);
      ++packets;
    }
    pipeline.finish(0);
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["events"] = static_cast<double>(events);
    state.counters["packets_per_s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_ReadCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write") {
    write_capture(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!written_path.empty()) {
    std::filesystem::remove(written_path);
  }
  return 0;
}
