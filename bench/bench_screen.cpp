// The window as a person meets it, on a real X server: start-up to a window on screen beside an
// empty QMainWindow, and a click on an entry of a list left full by a flood. Run it against an
// X server of its own, in a private network namespace (the window binds the sACN port):
//
//   unshare -n sh -c 'ip link set lo up &&
//       dbus-run-session -- tools/with_xvfb.sh 1600x1000 build/bench/bench_screen'
//
// (one command line).
//
// A session bus is there as on a desktop: without one, the first accessibility update in each
// program spends several milliseconds looking for a bus to start.
//
// The figures to read are ratios and times of one run: start-up of the main window against the
// empty one, and the time from a click on an entry to its selection drawn.
//
// Start-up is measured twice. In this process, from the window's construction to its first
// expose handled (drawn), ten windows one after another. And as a person meets it: from spawning
// a fresh program to its top-level window mapped on the X server, seen by a connection of our
// own, for the real tessara against empty_window, a program linked against Qt Widgets alone that
// shows an empty QMainWindow of the same size.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef TESSARA_BENCH_XCB
#include <xcb/xcb.h>
#endif

#include <QAbstractItemView>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/sacn_receiver.h"
#include "net/sacn_socket.h"
#include "ui/main_window.h"

#ifdef TESSARA_BENCH_XCB
extern char** environ;
#endif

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

class ExposeWatcher : public QObject {
 public:
  explicit ExposeWatcher(QEventLoop& loop) : loop_(loop) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose) {
      auto* window = static_cast<QWindow*>(watched);
      // Handled first, so that what is drawn on exposure is part of the time.
      QMetaObject::invokeMethod(
          &loop_,
          [this, window] {
            if (window->isExposed()) {
              loop_.exit(0);
            }
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QEventLoop& loop_;
};

// Returns as soon as the window's first expose event has been handled. QTest's own wait sleeps in
// 10 ms steps between looks, which would round both start-ups up to the next step.
template <typename Window>
void show_and_wait(Window& window) {
  window.setGeometry(window.screen()->availableGeometry());
  window.winId();  // the native window, so that its expose events can be watched
  QEventLoop loop;
  ExposeWatcher watcher(loop);
  window.windowHandle()->installEventFilter(&watcher);
  QTimer::singleShot(5000, &loop, [&loop] { loop.exit(1); });
  window.show();
  const int failed = window.windowHandle()->isExposed() ? 0 : loop.exec();
  window.windowHandle()->removeEventFilter(&watcher);
  if (failed != 0) {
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

#ifdef TESSARA_BENCH_XCB
// The X server as a program's window manager would see it: told of every top-level window that
// is mapped.
class MapWatcher {
 public:
  MapWatcher() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) {
      throw std::runtime_error("cannot connect to the X server");
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    constexpr std::string_view PID_ATOM = "_NET_WM_PID";
    if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(PID_ATOM.size()),
                            PID_ATOM.data()),
            nullptr)) {
      pid_atom_ = reply->atom;
      std::free(reply);
    }
  }
  MapWatcher(const MapWatcher&) = delete;
  MapWatcher& operator=(const MapWatcher&) = delete;
  ~MapWatcher() { xcb_disconnect(connection_); }

  // Waits for a top-level window of process `pid` to be mapped (popups and tooltips do not
  // count); its size, or nothing after `timeout`.
  std::optional<QSize> mapped_by(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        std::optional<QSize> size;
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
          const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
          if (map->override_redirect == 0 && pid_of(map->window) == pid) {
            size = size_of(map->window);
          }
        }
        std::free(event);
        if (size) {
          return size;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || xcb_connection_has_error(connection_) != 0) {
        return std::nullopt;
      }
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  // Everything the server has sent so far is read and let go.
  void drain() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      std::free(event);
    }
  }

 private:
  QSize size_of(xcb_window_t window) {
    xcb_get_geometry_reply_t* reply =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (reply == nullptr) {
      return {};
    }
    const QSize size(reply->width, reply->height);
    std::free(reply);
    return size;
  }

  pid_t pid_of(xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    pid_t pid = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
      pid = static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(reply)));
    }
    std::free(reply);
    return pid;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
};

// One program started and watched to its first top-level window mapped: the time, and that
// window's size. The program is then ended.
struct Started {
  double seconds;
  QSize size;
};

Started start_program(MapWatcher& watcher, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  watcher.drain();
  const auto begun = std::chrono::steady_clock::now();
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  const std::optional<QSize> size = watcher.mapped_by(pid, std::chrono::seconds(10));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!size) {
    throw std::runtime_error(args[0] + " showed no window");
  }
  return {seconds, *size};
}

// The size tessara opens at on fresh settings, which the empty window then takes too.
QSize fresh_window_size{};

// A program's start, from spawning it to its main window mapped: the real tessara against
// empty_window showing an empty QMainWindow of the size tessara took. Both run in a home of their
// own: made anew for each start (fresh_home:1, a first start), or kept from the first start of
// the run (fresh_home:0, the usual start: settings and caches already there).
void BM_StartUpProgram(benchmark::State& state) {
  const bool main_window = state.range(0) == 1;
  const bool fresh_home = state.range(1) == 1;
  MapWatcher watcher;
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tessara-start-up-" + std::to_string(::getpid()));
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  std::filesystem::remove_all(home);
  for (auto _ : state) {
    if (fresh_home) {
      std::filesystem::remove_all(home);
    }
    std::filesystem::create_directories(home);
    Started started{};
    if (main_window) {
      started = start_program(watcher, {TESSARA_PATH, "--iface", "127.0.0.1"});
      fresh_window_size = started.size;
    } else {
      const QSize size = fresh_window_size.isEmpty() ? QSize(1280, 800) : fresh_window_size;
      started = start_program(watcher, {EMPTY_WINDOW_PATH, std::to_string(size.width()),
                                        std::to_string(size.height())});
    }
    state.SetIterationTime(started.seconds);
    state.counters["width"] = started.size.width();
    state.counters["height"] = started.size.height();
  }
  std::filesystem::remove_all(home);
}
// The main window first: the empty one takes its size.
BENCHMARK(BM_StartUpProgram)
    ->ArgNames({"main_window", "fresh_home"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();

#endif

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
