#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/join_plan.h"
#include "net/sacn_socket.h"

namespace tessara {

// What the command line asks for. When `exit_code` is set the program prints `out` to standard
// output and `err` to standard error and ends with that status at once (help, version: 0, usage
// error: 2); otherwise it goes on with `debug` and `reset_settings` and hands `qt_arguments` to the
// Qt application object.
struct CommandLine {
  bool debug = false;
  bool reset_settings = false;
  // Memory for the last datagrams, in MiB (--ring-size); the saved setting when not given.
  std::optional<int> ring_mib;
  // What to join (--universes); 1..512 and more on demand when not given.
  std::optional<JoinPlan> join_plan;
  // Where to receive (--iface, repeatable, or "any"): a selection as selection_addresses reads
  // it; the saved choice when not given.
  std::optional<std::string> iface;
  // The IP families to receive in (--ip 4|6|both).
  IpFamilies ip = DEFAULT_IP_FAMILIES;
  // The program path followed by every argument that is not ours, in the order given.
  std::vector<std::string> qt_arguments;
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// Our options are --debug, --version, --reset-settings, --ring-size MIB, --universes LIST|none,
// --iface ADDR|any, --ip 4|6|both and -h/--help; any
// beginning of a long option longer than "--" counts as that option ("--r" is --reset-settings).
// A flag written with a value ("--debug=1", "-hx") is a usage error; --ring-size takes its value
// as the next argument or after "=", a whole number from 0 to MAX_RING_MIB. Every other argument,
// "--" included, belongs to Qt. The first help or usage error ends the parse. `args` is the whole
// command line, program path first (it may be empty).
inline constexpr int MAX_RING_MIB = 4096;
CommandLine parse_command_line(const std::vector<std::string>& args);
CommandLine parse_command_line(int argc, const char* const* argv);

// Whether Qt has a platform to open windows on: QT_QPA_PLATFORM set, a "-platform name" among the
// Qt arguments, or a DISPLAY or WAYLAND_DISPLAY to connect to. Without any of them Qt would abort.
using EnvironmentLookup = std::function<const char*(const char*)>;
bool has_display_platform(const std::vector<std::string>& qt_arguments,
                          const EnvironmentLookup& getenv);

}  // namespace tessara
