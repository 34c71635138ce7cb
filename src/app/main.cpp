#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/termination_signals.h"
#include "app/version.h"
#include "base/logger.h"
#include "base/memory.h"
#include "base/thread_name.h"
#include "monitor/sacn_receiver.h"
#include "net/network_hints.h"
#include "net/network_interfaces.h"
#include "net/sacn_socket.h"
#include "ui/main_window.h"
#include "ui/newcomer_hints.h"
#include "ui/window_settings.h"

namespace {

// The desktop entry's name without ".desktop": the window is matched to its entry by it.
constexpr const char* DESKTOP_FILE_NAME = "org.tessara.Tessara";

std::unique_ptr<tessara::MainWindow> create_main_window(
    const tessara::WindowSettings& settings, std::optional<int> ring_mib,
    const std::optional<tessara::JoinPlan>& join_plan,
    const std::optional<std::string>& iface_option, tessara::IpFamilies ip) {
  const std::string iface =
      iface_option.value_or(settings.interface_to_use(tessara::_detect_nics()));
  tessara::MainWindow::Hooks hooks;
  hooks.ring_bytes = static_cast<std::size_t>(ring_mib.value_or(settings.ring_mib())) << 20;
  hooks.prepare_receiver = [plan = join_plan, ip](tessara::SACNReceiver& receiver) {
    if (plan) {
      receiver.set_join_plan(*plan);
    }
    receiver.set_ip_families(ip);
  };
  auto window = std::make_unique<tessara::MainWindow>("0.0.0.0", iface, std::move(hooks));
  settings.restore(*window);
  return window;
}

QIcon application_icon() {
  QIcon icon;
  for (const char* size : {"48", "128", "256"}) {
    icon.addFile(QStringLiteral(":/icons/tessara-%1.png").arg(QLatin1String(size)));
  }
  return icon;
}

// Gives the program its icon once `window` has first been drawn: decoding the icon's images and
// handing them to the window system would otherwise hold up the first picture by about as long
// as making the window's panels.
class IconOnceDrawn : public QObject {
 public:
  explicit IconOnceDrawn(QWidget& window) : QObject(&window) {
    window.windowHandle()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      watched->removeEventFilter(this);
      // After the expose event's own drawing.
      QTimer::singleShot(0, this, [this] {
        QApplication::setWindowIcon(application_icon());
        deleteLater();
      });
    }
    return false;
  }
};

void set_icon_once_drawn(QWidget& window) {
  if (window.windowHandle() != nullptr) {
    new IconOnceDrawn(window);
  } else {
    QApplication::setWindowIcon(application_icon());
  }
}

// Every failure that ends the program is reported as a single line on standard error.
void report_failure(const std::string& what) {
  std::string line = "tessara: ";
  for (char c : what) {
    if (c != '\n' && c != '\r') {
      line += c;
    } else if (line.back() != ' ') {
      line += ' ';
    }
  }
  while (line.back() == ' ') {
    line.pop_back();
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

QtMessageHandler qt_default_handler = nullptr;

// Qt ends the process with abort() after a fatal message (no platform plugin, for instance);
// end it with status 1 and the message on one line instead of a core dump.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    report_failure(text.toStdString());
    std::_Exit(1);
  }
  if (qt_default_handler != nullptr) {
    qt_default_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
}

// An exception that escapes where it cannot be caught (through the event loop, on a thread)
// still ends the program with one line and status 1, not with abort().
[[noreturn]] void on_terminate() {
  std::string what = "terminated";
  if (const std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  report_failure(what);
  std::_Exit(1);
}

int run(int argc, char* argv[]) {
  const tessara::CommandLine command_line = tessara::parse_command_line(argc, argv);
  if (command_line.exit_code) {
    std::fputs(command_line.out.c_str(), stdout);
    std::fputs(command_line.err.c_str(), stderr);
    return *command_line.exit_code;
  }

#ifdef __linux__
  // Without a display Qt would abort in the QApplication constructor; say so plainly instead.
  if (!tessara::has_display_platform(command_line.qt_arguments, std::getenv)) {
    report_failure(
        "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); run it from a "
        "desktop session, or set QT_QPA_PLATFORM");
    return 1;
  }
#endif

  tessara::logger::setup(command_line.debug, argc > 0 ? argv[0] : nullptr);
  spdlog::logger& log = tessara::logger::get();

  // QApplication keeps references to argc and argv and takes its own options out of them, so
  // both live as long as the application object.
  std::vector<std::string> qt_argument_storage = command_line.qt_arguments;
  std::vector<char*> qt_argv;
  qt_argv.reserve(qt_argument_storage.size() + 1);
  for (std::string& argument : qt_argument_storage) {
    qt_argv.push_back(argument.data());
  }
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(qt_argument_storage.size());

  // The font configuration (some fifty files to read and parse) is read while the application
  // connects to the display: the window's first measured text would otherwise wait for it. Qt
  // asks fontconfig for the same configuration, which is then there.
  std::jthread font_configuration([] {
    tessara::set_current_thread_name("font-config");
    FcInit();
  });
  QApplication app(qt_argc, qt_argv.data());
  font_configuration.join();

  // Ctrl+C, SIGTERM and SIGHUP close the main window as its close button would, then leave the
  // loop. From here on they are only noted, and acted on once the event loop runs.
  std::unique_ptr<tessara::MainWindow> window;
  tessara::TerminationSignals termination_signals;
  QObject::connect(&termination_signals, &tessara::TerminationSignals::received, &app, [&window] {
    if (window) {
      window->close();
    }
    QCoreApplication::quit();
  });

  QApplication::setApplicationName("Tessara");
  QApplication::setApplicationVersion(TESSARA_VERSION);
  QGuiApplication::setDesktopFileName(DESKTOP_FILE_NAME);
  log.info("[STARTUP] Tessara 起動  NICs: {}", tessara::_nic_summary());

  tessara::WindowSettings settings;
  if (command_line.reset_settings) {
    settings.clear();
  }
  window = create_main_window(settings, command_line.ring_mib, command_line.join_plan,
                              command_line.iface, command_line.ip);
  // Plain words for the usual reasons why nothing arrives, in the footer (owned by the window).
  const tessara::FileReader read_file = tessara::system_file_reader();
  const std::vector<std::string> hints =
      tessara::start_up_hints(read_file, tessara::UNIVERSES_PER_SOCKET);
  for (const std::string& hint : hints) {
    log.warn("[HINT] {}", hint);
  }
  new tessara::NewcomerHints(*window, hints, tessara::detect_confinement(read_file));
  window->show();
  // Once the window is on its way to the screen: on a first start, the installation's CID is made
  // and written to the settings file, which waits for the disk. Nothing transmits before the
  // event loop runs.
  window->set_transmit_cid(settings.transmit_cid());
  set_icon_once_drawn(*window);
  const int result = QApplication::exec();
  settings.save(*window);
  log.info("[SHUTDOWN] アプリ終了");
  return result;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A closed standard output (`tessara --debug | head`) must not end the program: writes to it
  // fail instead, and the log stops writing there.
  tessara::tune_allocator();
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
  qt_default_handler = qInstallMessageHandler(qt_message_handler);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown error");
  }
  return 1;
}
