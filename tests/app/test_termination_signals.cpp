/*
 * Raises real signals in the test process and checks that a watcher passes each one to the Qt
 * event loop by number, that a second watcher cannot exist beside it, and that its end restores
 * the earlier handler.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <csignal>
#include <stdexcept>

#include "app/termination_signals.h"

namespace tessara {
namespace {

class TerminationSignalsTest : public ::testing::Test {
 protected:
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does; the
  // spies' wait() needs the application for its event loop.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_termination_signals";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
};

TEST_F(TerminationSignalsTest, SignalReachesTheEventLoop) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    TerminationSignals watcher;
    QSignalSpy spy(&watcher, &TerminationSignals::received);
    ASSERT_EQ(std::raise(signal_number), 0);
    ASSERT_TRUE(spy.wait(5000));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), signal_number);
  }
}

TEST_F(TerminationSignalsTest, OnlyOneAtATime) {
  TerminationSignals first;
  EXPECT_THROW(TerminationSignals second, std::logic_error);
}

volatile std::sig_atomic_t earlier_handler_ran = 0;
extern "C" void earlier_handler(int) {
  earlier_handler_ran = 1;
}

TEST_F(TerminationSignalsTest, PreviousHandlersComeBackAndStaleSignalsAreDropped) {
  struct sigaction earlier {};
  earlier.sa_handler = earlier_handler;
  sigemptyset(&earlier.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGTERM, &earlier, &saved), 0);
  {
    // The block destroys the watcher before SIGTERM is raised again, so the flag goes from 0 to 1
    // only through the restored handler.
    TerminationSignals watcher;
    // Raised but never delivered to a slot: the next instance must not see it.
    std::raise(SIGTERM);
  }
  EXPECT_EQ(earlier_handler_ran, 0);
  std::raise(SIGTERM);
  EXPECT_EQ(earlier_handler_ran, 1);

  ::sigaction(SIGTERM, &saved, nullptr);

  TerminationSignals later;
  QSignalSpy spy(&later, &TerminationSignals::received);
  std::raise(SIGINT);
  ASSERT_TRUE(spy.wait(5000));
  // A SIGTERM left over from the first watcher would show here as an extra or wrong first entry.
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toInt(), SIGINT);
}

}  // namespace
}  // namespace tessara
