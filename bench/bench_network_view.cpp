// One 10 Hz refresh of the Network panel: health worked out from a snapshot, legend and joins
// updated, and the map repainted, for the usual 512 universes and for every possible one.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <memory>

#include "ui/network_view.h"

namespace tessara {
namespace {

std::shared_ptr<const analysis::AnalysisSnapshot> scene(int universes) {
  auto s = std::make_shared<analysis::AnalysisSnapshot>();
  s->time = 100.0;
  for (int u = 1; u <= universes; ++u) {
    analysis::UniverseSnapshot universe;
    universe.universe = u;
    universe.path.joined = true;
    universe.path.joined_since = 1.0;
    if (u % 4 == 0) {  // a quarter of them live, with one stream each
      analysis::StreamSnapshot stream;
      stream.universe = u;
      stream.timing.rate = 44.0;
      s->streams.push_back(stream);
      universe.streams.push_back(stream.cid);
      universe.in_control = 1;
      universe.sources_at_top = 1;
      universe.path.join_to_first_packet = 0.004;
    }
    s->universes.push_back(universe);
  }
  return s;
}

void BM_NetworkPanelRefresh(benchmark::State& state) {
  const auto snapshot = scene(static_cast<int>(state.range(0)));
  NetworkPanel panel;
  panel.resize(1200, 400);
  panel.show();
  QApplication::processEvents();
  for (auto _ : state) {
    panel.set_snapshot(snapshot, {});
    panel.map()->viewport()->repaint();
  }
}
BENCHMARK(BM_NetworkPanelRefresh)->Arg(512)->Arg(63999)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessara

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
