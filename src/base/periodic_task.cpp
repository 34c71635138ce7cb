/*
 * Runs a task in a loop on its own thread, sleeping in a timed wait on a condition variable so
 * that stop() can cut the pause short.
 */
#include "base/periodic_task.h"

#include <chrono>

#include "base/thread_name.h"

namespace tessara {

PeriodicTask::PeriodicTask(std::string thread_name, double interval, std::function<void()> task)
    : thread_name_(std::move(thread_name)),
      interval_(interval),
      task_(std::move(task)),
      thread_([this] { run(); }) {}

PeriodicTask::~PeriodicTask() {
  stop();
}

void PeriodicTask::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void PeriodicTask::run() {
  set_current_thread_name(thread_name_);
  const auto interval = std::chrono::duration<double>(interval_);
  std::unique_lock lock(mutex_);
  // The predicate also catches a stop requested while the task ran unlocked, when nobody was
  // waiting for the notification.
  while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace tessara
