#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

namespace tessara {

// Turns SIGINT, SIGTERM and SIGHUP (the terminal closed) into the Qt signal `received`, delivered
// by the event loop of the thread that owns the object, so that the program can shut down in an
// orderly way. The signal handler only writes the signal number to a pipe. At most one instance may
// exist at a time (a second one throws std::logic_error); its destruction restores the previous
// handlers.
class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 Q_SIGNALS:
  void received(int signal_number);

 private:
  void on_readable();

  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  struct sigaction previous_hup_ {};
};

}  // namespace tessara
