#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <memory>

namespace tessara::test {

// One QApplication per widget test program, made when the tests start (not while CTest only
// lists them) and destroyed after the last test.
class WidgetTestApp : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QApplication::instance() == nullptr) {
      app_ = std::make_unique<QApplication>(argc_, argv_);
    }
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "widget_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const widget_test_app =
    ::testing::AddGlobalTestEnvironment(new WidgetTestApp);

// Runs the event loop until `done()` holds or `timeout_ms` has passed; returns `done()`.
template <typename Pred>
bool wait_until(Pred done, int timeout_ms = 5000) {
  const QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) {
      return done();
    }
    QTest::qWait(5);
  }
  return true;
}

}  // namespace tessara::test
