/*
 * Sets and reads thread names through the pthread calls, whose naming function takes no thread
 * argument on Apple systems, so there a thread can name only itself.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <array>

namespace tessara {
namespace {

// Linux allows 16 bytes including the terminating NUL.
constexpr std::size_t MAX_NAME = 15;

}  // namespace

void set_current_thread_name(std::string_view name) {
  // The copy supplies the terminating NUL that a string_view does not promise. Linux rejects a
  // name that is too long instead of shortening it, hence the cut.
  const std::string cut(name.substr(0, MAX_NAME));
#if defined(__APPLE__)
  pthread_setname_np(cut.c_str());
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

void set_thread_name(std::thread& thread, std::string_view name) {
#if defined(__APPLE__)
  (void)thread;
  (void)name;
#else
  const std::string cut(name.substr(0, MAX_NAME));
  pthread_setname_np(thread.native_handle(), cut.c_str());
#endif
}

std::string current_thread_name() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) {
    return {};
  }
  return buffer.data();
}

}  // namespace tessara
