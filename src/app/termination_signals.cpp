#include "app/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tessara {
namespace {

struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
};

// Created on first use and kept open for the rest of the process, so that a handler running on
// another thread while an instance goes away never writes to a descriptor that was reused.
const SignalPipe& signal_pipe() {
  static const SignalPipe pipe = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create signal pipe");
    }
    return SignalPipe{fds[0], fds[1]};
  }();
  return pipe;
}

std::atomic<int> handler_fd{-1};
std::atomic<bool> instance_exists{false};

extern "C" void on_termination_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = handler_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // A full pipe already holds a pending request; losing this one changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void install(int signal_number, struct sigaction& previous) {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal_number, &action, &previous) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot install signal handler");
  }
}

// Throws away whatever an earlier instance left unread.
void drain(int fd) {
  unsigned char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (instance_exists.exchange(true)) {
    throw std::logic_error("TerminationSignals already exists");
  }
  try {
    const SignalPipe& pipe = signal_pipe();
    drain(pipe.read_fd);
    notifier_ = new QSocketNotifier(pipe.read_fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::on_readable);
    handler_fd.store(pipe.write_fd);
    install(SIGINT, previous_int_);
    try {
      install(SIGTERM, previous_term_);
      try {
        install(SIGHUP, previous_hup_);
      } catch (...) {
        ::sigaction(SIGTERM, &previous_term_, nullptr);
        throw;
      }
    } catch (...) {
      ::sigaction(SIGINT, &previous_int_, nullptr);
      throw;
    }
  } catch (...) {
    handler_fd.store(-1);
    instance_exists.store(false);
    throw;
  }
}

TerminationSignals::~TerminationSignals() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  ::sigaction(SIGHUP, &previous_hup_, nullptr);
  handler_fd.store(-1);
  instance_exists.store(false);
}

void TerminationSignals::on_readable() {
  unsigned char buffer[16];
  const ssize_t n = ::read(signal_pipe().read_fd, buffer, sizeof buffer);
  for (ssize_t i = 0; i < n; ++i) {
    Q_EMIT received(buffer[i]);
  }
}

}  // namespace tessara
