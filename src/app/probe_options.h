#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/join_plan.h"
#include "net/sacn_socket.h"

namespace tessara::probe {

struct Options {
  // The interfaces to join on (a selection: one address, several joined by ',', or "any"); empty:
  // the system's choice.
  std::string iface;
  std::optional<std::string> read;
  double speed = 0.0;  // 0: as fast as possible
  JoinPlan join_plan;  // --universes; by default 1..512 and whatever becomes available
  std::optional<double> duration;
  std::optional<std::string> events;
  bool summary = false;
  std::optional<std::string> record;
  double record_limit_mb = 0.0;
  std::optional<std::string> level_log;
  std::set<int> level_log_universes;  // empty: every universe
  double level_log_limit_mb = 0.0;
  bool passive = false;
  std::optional<std::string> metrics;  // bind address for the exposer
  double timeout = 3.0;
  std::uint16_t port = 5568;
  IpFamilies ip = DEFAULT_IP_FAMILIES;  // --ip
};

// Help and version end the program with status 0, a bad argument with status 2: `exit_code`
// is set and `out`/`err` hold what to print.
struct ParsedOptions {
  Options options;
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

ParsedOptions parse_options(const std::vector<std::string>& args, const std::string& version);

}  // namespace tessara::probe
