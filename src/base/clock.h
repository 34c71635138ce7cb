#pragma once

#include <chrono>
#include <functional>

namespace tessara {

// Wall-clock time in seconds since the epoch. Everything that reads the time takes a Clock so
// that tests can drive it by hand instead of sleeping.
using Clock = std::function<double()>;

inline double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tessara
