#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessara {

// Runs a task on a named thread of its own, again and again, each run `interval` seconds after
// the previous one ended (the first one `interval` after construction). `stop` (or destruction)
// cancels the next run and waits for a run in progress to end, so no run starts after it
// returns. Must not be stopped from within the task.
class PeriodicTask {
 public:
  PeriodicTask(std::string thread_name, double interval, std::function<void()> task);
  ~PeriodicTask();

  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void stop();

 private:
  void run();

  std::string thread_name_;
  double interval_;
  std::function<void()> task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessara
