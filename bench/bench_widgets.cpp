#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#ifdef TESSARA_BENCH_QT_CHARTS
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QValueAxis>
#endif

#include "ui/channel_view.h"
#include "ui/main_window.h"
#include "ui/scope_window.h"
#include "ui/universe_list.h"

namespace tessara {
namespace {

UniverseData record_with_level(std::uint8_t level) {
  DmxLevels levels;
  levels.fill(level);
  return UniverseData(1, 100, Cid{}, "192.168.1.20", "Desk", levels, 44.0, 0.0, true, false, false);
}

// One update in which every one of the 512 levels differs from the last one shown.
// Mode 0: view never shown; 1: shown, update_universe alone (the repaints it asks for stay
// queued and merge); 2: shown, and the repaint is run after each update; 3: as 2, inside a
// window styled with the main window's sheet, as in the program; 4: as 3 with a ramp (slot i at
// (i + n) mod 256 in update n), so that the 512 tiles show 512 different levels, as a console's
// ramp does, and the caches are cold from one update to the next as between two refreshes.
void BM_ChannelViewAllLevelsChange(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new ChannelView(&window);
  layout->addWidget(view);
  if (mode >= 3) {
    window.setStyleSheet(DARK_STYLESHEET);
  }
  window.resize(900, 600);
  if (mode > 0) {
    window.show();
    QApplication::processEvents();
  }
  const UniverseData records[] = {record_with_level(100), record_with_level(101)};
  UniverseData ramp = records[0];
  std::vector<std::uint8_t> evict(std::size_t{32} << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    if (mode == 4) {
      state.PauseTiming();
      for (std::size_t slot = 0; slot < ramp.dmx_values.size(); ++slot) {
        ramp.dmx_values[slot] = static_cast<std::uint8_t>((slot + i) % 256);
      }
      ++i;
      // What else the program does between two refreshes pushes the tiles out of the caches.
      for (std::size_t at = 0; at < evict.size(); at += 64) {
        evict[at] = static_cast<std::uint8_t>(evict[at] + 1);
      }
      state.ResumeTiming();
      view->update_universe(ramp);
      QApplication::processEvents();
      continue;
    }
    view->update_universe(records[i++ & 1]);
    if (mode >= 2) {
      QApplication::processEvents();
    }
  }
  const char* const labels[] = {"hidden", "shown", "shown, with repaint",
                                "shown in the window sheet, with repaint",
                                "a ramp in the window sheet, cold caches, with repaint"};
  state.SetLabel(labels[mode]);
}
BENCHMARK(BM_ChannelViewAllLevelsChange)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The main window from construction to its first paint on screen, receiver start included
// (run in a private network namespace: it binds the sACN port). Destruction is not timed.
void BM_MainWindowStartUp(benchmark::State& state) {
  for (auto _ : state) {
    auto window = std::make_unique<MainWindow>("0.0.0.0", "127.0.0.1");
    window->show();
    QApplication::processEvents();
    state.PauseTiming();
    window.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MainWindowStartUp)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ChannelViewNoLevelChanges(benchmark::State& state) {
  ChannelView view;
  view.resize(900, 600);
  view.show();
  const UniverseData record = record_with_level(100);
  view.update_universe(record);
  QApplication::processEvents();
  for (auto _ : state) {
    view.update_universe(record);
  }
}
BENCHMARK(BM_ChannelViewNoLevelChanges)->Unit(benchmark::kMillisecond);

// One refresh tick of the main window: every one of 1,000 known entries upserted again.
void BM_UniverseListUpsertKnownEntries(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  UniverseList panel;
  panel.resize(260, 800);
  panel.show();
  std::vector<UniverseData> records;
  records.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    records.emplace_back(1 + i % 512, 100, Cid{},
                         "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                         "Source " + std::to_string(i), DmxLevels{}, 44.0, 0.0, true, false, false);
    panel.upsert_universe(records.back());
  }
  QApplication::processEvents();
  for (auto _ : state) {
    for (const UniverseData& record : records) {
      panel.upsert_universe(record);
    }
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_UniverseListUpsertKnownEntries)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

std::vector<UniverseData> many_records(int entries, bool half_timed_out = false) {
  std::vector<UniverseData> records;
  records.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    const bool timed_out = half_timed_out && i % 2 == 1;
    records.emplace_back(
        1 + i % 2500, 100, Cid{}, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
        "Source " + std::to_string(i), DmxLevels{}, 1.0, 0.0, !timed_out, false, timed_out);
  }
  return records;
}

// 10,000 new entries arriving in one tick, shown.
void BM_UniverseListFill(benchmark::State& state) {
  const auto records = many_records(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    UniverseList panel;
    panel.resize(260, 800);
    panel.show();
    for (const UniverseData& record : records) {
      panel.upsert_universe(record);
    }
    QApplication::processEvents();
  }
}
BENCHMARK(BM_UniverseListFill)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Refresh with half of 10,000 entries timed out, then shown.
void BM_UniverseListRefreshHalfTimedOut(benchmark::State& state) {
  const auto records = many_records(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    state.PauseTiming();
    auto panel = std::make_unique<UniverseList>();
    panel->resize(260, 800);
    panel->show();
    for (const UniverseData& record : records) {
      panel->upsert_universe(record);
    }
    QApplication::processEvents();
    auto* refresh = panel->findChild<QPushButton*>(QStringLiteral("refresh_btn"));
    state.ResumeTiming();
    refresh->click();
    QApplication::processEvents();
    state.PauseTiming();
    panel.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UniverseListRefreshHalfTimedOut)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A sort switch over 10,000 entries, shown.
void BM_UniverseListSortSwitch(benchmark::State& state) {
  const auto records = many_records(static_cast<int>(state.range(0)));
  UniverseList panel;
  panel.resize(260, 800);
  panel.show();
  for (const UniverseData& record : records) {
    panel.upsert_universe(record);
  }
  QApplication::processEvents();
  QPushButton* buttons[] = {panel.findChild<QPushButton*>(QStringLiteral("sort_btn_source")),
                            panel.findChild<QPushButton*>(QStringLiteral("sort_btn_universe"))};
  std::size_t i = 0;
  for (auto _ : state) {
    buttons[i++ & 1]->click();
    QApplication::processEvents();
  }
}
BENCHMARK(BM_UniverseListSortSwitch)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(4);

// The scope's worst paint: 32 traces of 60 s at 44 Hz where every packet changes the level
// (2,640 steps each), with a one-packet dip now and then, into a plot 1000 pixels wide.
ScopeData scope_worst_case() {
  ScopeData data;
  const double start = 1000.0;
  for (int t = 0; t < 32; ++t) {
    data.traces.push_back(scope::TraceChoice{1, t + 1, 0, std::nullopt});
    scope::Series series;
    for (int i = 0; i < 60 * 44; ++i) {
      const int level = i % 97 == 0 ? 0 : 128 + ((i * 7 + t * 13) % 100);
      series.hold(start + i / 44.0, level);
    }
    data.series.push_back(std::move(series));
  }
  return data;
}

constexpr int SCOPE_WIDTH = 1000;
constexpr int SCOPE_HEIGHT = 500;

// Our painter: per pixel column the lowest and highest level held (decimation included).
void BM_ScopePaint(benchmark::State& state) {
  const ScopeData data = scope_worst_case();
  QImage image(SCOPE_WIDTH, SCOPE_HEIGHT, QImage::Format_RGB32);
  for (auto _ : state) {
    image.fill(Qt::black);
    QPainter painter(&image);
    ScopePlot::paint_traces(painter, image.rect(), data, 1000.0, 1060.0);
  }
  state.SetLabel("own painter, min/max per column");
}
BENCHMARK(BM_ScopePaint)->Unit(benchmark::kMillisecond);

#ifdef TESSARA_BENCH_QT_CHARTS
// The same traces as Qt Charts step lines (two points per step) in a QChartView of the same
// size. Mode 0: the chart painted again with its data as it is; 1: the points replaced before
// each paint, as every refresh of a live scope would.
void BM_ScopePaintQtCharts(benchmark::State& state) {
  const bool replace = state.range(0) == 1;
  const ScopeData data = scope_worst_case();
  std::vector<QList<QPointF>> points;
  for (const scope::Series& s : data.series) {
    QList<QPointF> p;
    int previous = -1;
    for (const scope::Step& step : s.steps()) {
      if (previous >= 0) {
        p.append(QPointF(step.time, previous));
      }
      p.append(QPointF(step.time, step.value));
      previous = step.value;
    }
    points.push_back(std::move(p));
  }
  auto* chart = new QChart;
  chart->legend()->hide();
  auto* x = new QValueAxis;
  auto* y = new QValueAxis;
  x->setRange(1000.0, 1060.0);
  y->setRange(0, 255);
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  std::vector<QLineSeries*> series;
  for (const QList<QPointF>& p : points) {
    auto* line = new QLineSeries;
    line->replace(p);
    chart->addSeries(line);
    line->attachAxis(x);
    line->attachAxis(y);
    series.push_back(line);
  }
  // Shown, as the scope would be: a view never shown paints its chart once and then hands out
  // what it cached, which says nothing of the cost on screen.
  QChartView view(chart);
  view.resize(SCOPE_WIDTH, SCOPE_HEIGHT);
  view.show();
  QApplication::processEvents();
  QImage image(SCOPE_WIDTH, SCOPE_HEIGHT, QImage::Format_RGB32);
  for (auto _ : state) {
    if (replace) {
      for (std::size_t i = 0; i < series.size(); ++i) {
        series[i]->replace(points[i]);
      }
      QApplication::processEvents();
    }
    image.fill(Qt::black);
    QPainter painter(&image);
    view.render(&painter);
  }
  state.SetLabel(replace ? "Qt Charts, points replaced and painted" : "Qt Charts, painted");
}
BENCHMARK(BM_ScopePaintQtCharts)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
#endif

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
