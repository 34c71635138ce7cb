// The window as a person meets it, on a real X server: start-up to a window on screen beside an
// empty QMainWindow, and a click on an entry of a list left full by a flood. Run it against an
// X server of its own, in a private network namespace (the window binds the sACN port):
//
//   unshare -n sh -c 'ip link set lo up && tools/with_xvfb.sh 1600x1000 build/bench/bench_screen'
//
// The figures to read are ratios and times of one run: start-up of the main window against the
// empty one, and the time from a click on an entry to its selection drawn.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "monitor/sacn_receiver.h"
#include "net/sacn_socket.h"
#include "ui/main_window.h"

namespace {

using tessara::E131Packet;
using tessara::MainWindow;
using tessara::SACNReceiver;

// A port of this process' own, away from 5568, so that nothing else on the machine is heard.
std::uint16_t own_port() {
  return static_cast<std::uint16_t>(21000 + (::getpid() % 10000) * 4);
}

MainWindow::Hooks quiet_hooks(std::atomic<double>* now) {
  MainWindow::Hooks hooks;
  if (now != nullptr) {
    hooks.clock = [now] { return now->load(); };
  }
  hooks.prepare_receiver = [](SACNReceiver& rx) {
    rx.set_socket_factory([](const std::string& bind, const std::string&) {
      return std::make_shared<tessara::MulticastReceiverSocket>(bind, own_port(), "127.0.0.1");
    });
  };
  return hooks;
}

template <typename Window>
void show_and_wait(Window& window) {
  window.setGeometry(window.screen()->availableGeometry());
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) {
    std::abort();
  }
}

// From construction to the window exposed on the X server, for an empty QMainWindow.
void BM_StartUpEmptyMainWindow(benchmark::State& state) {
  for (auto _ : state) {
    auto window = std::make_unique<QMainWindow>();
    show_and_wait(*window);
    state.PauseTiming();
    window.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUpEmptyMainWindow)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same for the main window, its receiver started and its settings read.
void BM_StartUpMainWindow(benchmark::State& state) {
  for (auto _ : state) {
    auto window = std::make_unique<MainWindow>("0.0.0.0", "", quiet_hooks(nullptr));
    show_and_wait(*window);
    state.PauseTiming();
    // What start-up had to make and polish: every widget, and those on screen.
    const QList<QWidget*> widgets = window->findChildren<QWidget*>();
    state.counters["widgets"] = static_cast<double>(widgets.size());
    state.counters["shown"] = static_cast<double>(
        std::count_if(widgets.begin(), widgets.end(), [](QWidget* w) { return w->isVisible(); }));
    window.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUpMainWindow)->Unit(benchmark::kMillisecond)->Iterations(10);

E131Packet packet(int universe, std::uint32_t id, const char* name, int priority) {
  E131Packet p;
  p.universe = universe;
  p.priority = priority;
  p.source_name = name;
  for (std::size_t i = 0; i < 4; ++i) {
    p.cid[i] = static_cast<std::uint8_t>(id >> (8 * i));
  }
  p.cid[6] = 0x40;
  p.cid[8] = 0x80;
  p.dmx.assign(512, static_cast<std::uint8_t>(id));
  return p;
}

std::string address_of(std::uint32_t id) {
  return "10." + std::to_string((id >> 16) & 0xff) + "." + std::to_string((id >> 8) & 0xff) + "." +
         std::to_string(id & 0xff);
}

// A list left full by a flood (20,000 universes from 513, a packet each), then 10,000 sources on
// universe 1 that each send twice: a click on one of universe 1's entries, until its selection
// and everything that follows it (grid, header, panels) is drawn.
void BM_ClickEntryAfterFlood(benchmark::State& state) {
  std::atomic<double> now{1000.0};
  MainWindow window("0.0.0.0", "", quiet_hooks(&now));
  show_and_wait(window);
  SACNReceiver& rx = window.receiver();
  for (std::uint32_t i = 0; i < 20000; ++i) {
    rx.ingest(packet(513 + static_cast<int>(i), 1'000'000 + i, "Flood", 100), address_of(i));
  }
  now.store(now.load() + 2.0);
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < 10000; ++i) {
      rx.ingest(packet(1, i, "Desk", 100), address_of(i));
    }
    now.store(now.load() + 0.5);
  }
  auto* list = window.findChild<QListView*>(QStringLiteral("universe_list"));
  // Until the list has taken everything in.
  int count = -1;
  for (int settled = 0; settled < 20;) {
    QTest::qWait(100);
    const int seen = list->model()->rowCount();
    settled = seen == count ? settled + 1 : 0;
    count = seen;
  }
  state.counters["entries"] = count;
  int row = 0;
  for (auto _ : state) {
    state.PauseTiming();
    row = (row + 997) % std::min(count, 10000);
    const QModelIndex index = list->model()->index(row, 0);
    list->scrollTo(index);
    QApplication::processEvents();
    const QPoint at = list->visualRect(index).center();
    state.ResumeTiming();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QApplication::processEvents();
    QApplication::sync();
  }
}
BENCHMARK(BM_ClickEntryAfterFlood)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
