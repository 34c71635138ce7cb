#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace tessara {

// Names the calling thread as the system shows it (ps, debuggers, /proc). Linux keeps at most
// 15 bytes of it; longer names are cut.
void set_current_thread_name(std::string_view name);

// Names another thread, so that its name is in place as soon as this returns. Where the system
// only lets a thread name itself, this does nothing and the thread must call
// set_current_thread_name.
void set_thread_name(std::thread& thread, std::string_view name);

// The calling thread's name as the system holds it; empty when the system cannot tell.
std::string current_thread_name();

}  // namespace tessara
