// The desktop program's responsiveness under load: the real main window with its receiver,
// fed by tessara-send, with a chosen number of universe windows and docks open. Reports the
// GUI thread's CPU share, how late a 10 ms timer fires (how long the GUI thread stays busy in
// one go) and how long a posted event waits (what a click or a key waits), plus the process'
// RSS and the datagrams lost (dropped by the system, or dropped late by the processing queue). Run
// it in a private network namespace:
//
//   unshare -n sh -c 'ip link set lo up && QT_QPA_PLATFORM=offscreen bench_gui_load
//       --duration 10 --windows 4 --docks --send "-u 1-512 -s 4 --source-ip 127.0.0.2 -n Desk
//       --pattern ramp"'
//
// (one command line).
//
// Every --send starts one tessara-send with those arguments (it sends only on loopback).
// --ring-mib N sets the memory kept for "Save last minutes" (default: the program's own).
// --transmit U: once the warm-up is over, File > Transmit sends a ramp on universe U at 44 Hz
// from this window, and after the run the stream store's figures of that stream are reported
// (interval p99 and max, rate, sequence gaps): our own timing while the window is under load.
// --no-probes: no 10 ms timer and no posted events (their figures stay empty), so that the
// CPU figures are the window's own and not also the probes' 120 wake-ups a second.
// --purge: after the run the senders stop, the entries time out and are purged (as Refresh does),
// and the RSS then is reported beside the RSS before any sender started.
// --flood ARGS (with --purge): a show that meets a flood. The --send senders run throughout; the
// --flood ones start once the warm-up is over (a universe shown, its grid painted) and stop at
// the end of the run. Only their entries time out and are purged, and the RSS after the purge is
// reported beside the RSS just before the flood began.
// --iface ADDR: receive on the interface with this address instead of loopback (the traffic then
// comes from a sender of the caller's own, e.g. one end of a veth pair; --send still sends on
// loopback only).
// --no-select: no universe entry is selected and no universe window opened (--windows is then
// ignored): the window as it stands before anyone clicks, with the table alone.
// The run's figures also tell how many universes were heard ("universes": distinct universe
// numbers among the entries at the end of the run).

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/memory.h"
#include "monitor/sacn_receiver.h"
#include "monitor/stream_analysis.h"
#include "ui/diagnostics_ui.h"
#include "ui/main_window.h"
#include "ui/transmit_window.h"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// A posted event that remembers when it was posted.
class Stamp : public QEvent {
 public:
  static QEvent::Type kind() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  explicit Stamp(qint64 posted_ns) : QEvent(kind()), posted(posted_ns) {}
  qint64 posted;
};

class StampReceiver : public QObject {
 public:
  explicit StampReceiver(const QElapsedTimer& clock) : clock_(clock) {}
  bool event(QEvent* event) override {
    if (event->type() == Stamp::kind()) {
      const auto* stamp = static_cast<Stamp*>(event);
      waits_ms.push_back(static_cast<double>(clock_.nsecsElapsed() - stamp->posted) * 1e-6);
      return true;
    }
    return QObject::event(event);
  }
  std::vector<double> waits_ms;

 private:
  const QElapsedTimer& clock_;
};

}  // namespace

int main(int argc, char* argv[]) {
  tessara::tune_allocator();  // as the program does
  QApplication app(argc, argv);
  double duration = 10.0;
  double warm_up = 3.0;
  int windows = 0;
  bool docks = false;
  bool purge = false;
  bool probes = true;
  bool select = true;
  QString iface = QStringLiteral("127.0.0.1");
  int transmit_universe = 0;
  std::optional<std::size_t> ring_bytes;
  QStringList sends;
  QStringList floods;
  QString name = QStringLiteral("Desk 1");  // the source the window shows, sent from 127.0.0.2
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--duration" && has_value) {
      duration = args[++i].toDouble();
    } else if (a == "--warm-up" && has_value) {
      warm_up = args[++i].toDouble();
    } else if (a == "--windows" && has_value) {
      windows = args[++i].toInt();
    } else if (a == "--name" && has_value) {
      name = args[++i];
    } else if (a == "--docks") {
      docks = true;
    } else if (a == "--transmit" && has_value) {
      transmit_universe = args[++i].toInt();
    } else if (a == "--no-probes") {
      probes = false;
    } else if (a == "--no-select") {
      select = false;
    } else if (a == "--iface" && has_value) {
      iface = args[++i];
    } else if (a == "--purge") {
      purge = true;
    } else if (a == "--ring-mib" && has_value) {
      ring_bytes = static_cast<std::size_t>(args[++i].toULongLong()) << 20;
    } else if (a == "--send" && has_value) {
      sends << args[++i];
    } else if (a == "--flood" && has_value) {
      floods << args[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", qPrintable(a));
      return 2;
    }
  }

  const long rss_start = tessara::resident_kib();
  tessara::MainWindow::Hooks hooks;
  hooks.ring_bytes = ring_bytes;
  auto window = std::make_unique<tessara::MainWindow>("0.0.0.0", iface.toStdString(), hooks);
  tessara::Cid own_cid{};
  own_cid.fill(0x7e);
  window->set_transmit_cid(own_cid);
  window->resize(1400, 900);
  window->show();
  QCoreApplication::processEvents();
  const long rss_before_traffic = tessara::resident_kib();
  if (docks) {
    for (const char* name : {"sources_dock", "output_dock", "events_dock", "network_dock"}) {
      if (QDockWidget* dock = window->diagnostics()->dock(QString::fromLatin1(name))) {
        dock->show();
      }
    }
  }

  const auto start_sender = [](const QString& send, double seconds) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(TESSARA_SEND_PATH), QProcess::splitCommand(send)
                                                          << "-q"
                                                          << "-d" << QString::number(seconds));
    return process;
  };
  std::vector<std::unique_ptr<QProcess>> senders;
  const double send_seconds = warm_up + duration + (floods.isEmpty() ? 5.0 : 20.0);
  for (const QString& send : sends) {
    senders.push_back(start_sender(send, send_seconds));
  }
  std::vector<std::unique_ptr<QProcess>> flooders;
  long rss_before_flood = -1;

  QElapsedTimer clock;
  clock.start();
  StampReceiver stamps(clock);
  std::vector<double> late_ms;
  qint64 last_tick = -1;
  double gui_cpu_start = 0.0;
  double process_cpu_start = 0.0;
  bool measuring = false;

  // Selects the first universe's entry and opens the first universes' windows, as a user would.
  QTimer::singleShot(static_cast<int>(warm_up * 500), window.get(), [&] {
    if (!select) {
      return;
    }
    const auto ip = QStringLiteral("127.0.0.2");
    QMetaObject::invokeMethod(window.get(), "_on_universe_selected", Q_ARG(int, 1),
                              Q_ARG(QString, ip), Q_ARG(QString, name));
    for (int universe = 1; universe <= windows; ++universe) {
      QMetaObject::invokeMethod(window.get(), "_on_universe_double_clicked", Q_ARG(int, universe),
                                Q_ARG(QString, ip), Q_ARG(QString, name));
    }
  });

  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(10);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (measuring && last_tick >= 0) {
      late_ms.push_back(std::max(0.0, static_cast<double>(now - last_tick) * 1e-6 - 10.0));
    }
    last_tick = now;
  });
  if (probes) {
    ticker.start();
  }

  QTimer poster;
  poster.setInterval(50);
  QObject::connect(&poster, &QTimer::timeout, [&] {
    if (measuring) {
      QCoreApplication::postEvent(&stamps, new Stamp(clock.nsecsElapsed()));
    }
  });
  if (probes) {
    poster.start();
  }

  QTimer::singleShot(static_cast<int>(warm_up * 1000), [&] {
    if (!floods.isEmpty()) {
      rss_before_flood = tessara::resident_kib();
      for (const QString& flood : floods) {
        flooders.push_back(start_sender(flood, duration + 5.0));
      }
    }
    if (transmit_universe > 0) {
      tessara::TransmitWindow* tx = window->transmit_window();
      tx->set_confirm([](const QStringList&) { return true; });
      auto* iface = tx->findChild<QComboBox*>(QStringLiteral("transmit_iface"));
      iface->setCurrentIndex(iface->findData(QStringLiteral("127.0.0.1")));
      tx->findChild<QLineEdit*>(QStringLiteral("transmit_universes"))
          ->setText(QString::number(transmit_universe));
      auto* pattern = tx->findChild<QComboBox*>(QStringLiteral("transmit_pattern"));
      pattern->setCurrentIndex(pattern->findText(QStringLiteral("Ramp")));
      if (!tx->start()) {
        std::fprintf(stderr, "cannot start transmitting\n");
      }
    }
    measuring = true;
    gui_cpu_start = thread_cpu_seconds();
    process_cpu_start = process_cpu_seconds();
  });
  QTimer::singleShot(static_cast<int>((warm_up + duration) * 1000), [&] {
    const double gui_cpu = thread_cpu_seconds() - gui_cpu_start;
    const double process_cpu = process_cpu_seconds() - process_cpu_start;
    const tessara::SACNReceiver::ReceptionCounters counters =
        window->receiver().reception_counters();
    std::set<int> universes_heard;
    for (const auto& entry : window->receiver().get_all_universes()) {
      universes_heard.insert(entry.universe);
    }
    std::printf(
        "{\"seconds\": %.1f, \"universe_windows\": %zu, \"gui_cores\": %.3f, \"process_cores\": "
        "%.3f, \"timer_late_ms\": {\"p50\": %.2f, \"p99\": %.2f, \"max\": %.2f}, "
        "\"posted_wait_ms\": {\"p50\": %.2f, \"p99\": %.2f, \"max\": %.2f}, \"rss_mib\": "
        "{\"start\": %.1f, \"end\": %.1f}, \"datagrams\": %llu, \"kernel_drops\": %llu, "
        "\"late_drops\": %llu, \"universes\": %zu}\n",
        duration, window->universe_windows().size(), gui_cpu / duration, process_cpu / duration,
        percentile(late_ms, 0.5), percentile(late_ms, 0.99), percentile(late_ms, 1.0),
        percentile(stamps.waits_ms, 0.5), percentile(stamps.waits_ms, 0.99),
        percentile(stamps.waits_ms, 1.0), static_cast<double>(rss_start) / 1024.0,
        static_cast<double>(tessara::resident_kib()) / 1024.0,
        static_cast<unsigned long long>(counters.datagrams),
        static_cast<unsigned long long>(counters.kernel_drops),
        static_cast<unsigned long long>(counters.queue_drops), universes_heard.size());
    if (transmit_universe > 0) {
      for (const auto& stream : window->receiver().analysis()->snapshot_now().streams) {
        if (stream.cid == own_cid && stream.universe == transmit_universe) {
          std::printf(
              "{\"transmit\": {\"universe\": %d, \"rate_hz\": %.2f, \"interval_ms\": {\"mean\": "
              "%.2f, \"p99\": %.2f, \"max\": %.2f}, \"sequence_gaps\": %llu, \"packets\": "
              "%llu}}\n",
              transmit_universe, stream.timing.rate, stream.timing.mean_interval * 1e3,
              stream.timing.p99_interval * 1e3, stream.timing.max_interval * 1e3,
              static_cast<unsigned long long>(stream.sequence.gaps),
              static_cast<unsigned long long>(stream.packets));
        }
      }
    }
    std::fflush(stdout);
    for (auto& process : floods.isEmpty() ? senders : flooders) {
      process->terminate();
      process->waitForFinished(2000);
    }
    if (!purge) {
      for (auto& process : senders) {
        process->terminate();
        process->waitForFinished(2000);
      }
      window->close();
      QCoreApplication::quit();
      return;
    }
    // Past the receiver's timeout, every entry has timed out; then Refresh is clicked.
    QTimer::singleShot(5000, window.get(), [&] {
      const long rss_before_purge = tessara::resident_kib();
      const std::size_t entries = window->receiver().get_all_universes().size();
      if (auto* refresh = window->findChild<QPushButton*>(QStringLiteral("refresh_btn"))) {
        refresh->click();
      }
      QTimer::singleShot(2000, window.get(), [&, rss_before_purge, entries] {
        std::printf(
            "{\"entries\": {\"before_purge\": %zu, \"after_purge\": %zu}, \"rss_mib\": "
            "{\"before_traffic\": %.1f, \"before_flood\": %s, \"before_purge\": %.1f, "
            "\"after_purge\": %.1f}}\n",
            entries, window->receiver().get_all_universes().size(),
            static_cast<double>(rss_before_traffic) / 1024.0,
            rss_before_flood < 0 ? "null"
                                 : qPrintable(QString::number(
                                       static_cast<double>(rss_before_flood) / 1024.0, 'f', 1)),
            static_cast<double>(rss_before_purge) / 1024.0,
            static_cast<double>(tessara::resident_kib()) / 1024.0);
        std::fflush(stdout);
        for (auto& process : senders) {
          process->terminate();
          process->waitForFinished(2000);
        }
        window->close();
        QCoreApplication::quit();
      });
    });
  });
  return QApplication::exec();
}
