/*
 * Turns the command line into an Options value, or into text to print and an exit code.
 * parse_options() walks the arguments once, storing each checked value, and then tests the
 * combinations that depend on several options. A bad argument throws UsageError from wherever it
 * is noticed, and the single handler at the end turns it into an error message and exit code 2.
 * Nothing is opened here: file names are stored as given.
 */
#include "app/probe_options.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "app/probe_metrics.h"
#include "net/network_interfaces.h"

namespace tessara::probe {

namespace {

// Printed verbatim by --help. Ranges in this text, such as 2-10 for --timeout, are repeated as
// numbers in parse_options(), so change both together.
constexpr const char* HELP = R"(Usage: tessara-probe [options]

Watches sACN (E1.31) traffic without a display: live on an interface, or from a capture file.
Reports events as JSON lines, a summary at the end, and Prometheus metrics.

Input:
  --iface ADDR|any      join the universes' groups on the interface with this IPv4 address;
                        given more than once, on each of them; any: on every interface with
                        an IPv4 address (default: the system's choice, one interface)
  --universes LIST|none|discovery
                        universes to join, e.g. 1-512,1001,2000-2010, and no others; none
                        joins nothing and takes what arrives anyway; discovery joins what
                        universe discovery announces and leaves what it stops announcing
                        (default: 1-512, and higher universes as they become available)
  --ip 4|6|both         the IP families to receive in: 4 joins 239.255.H.L, 6 joins
                        FF18::83:00:H:L on the chosen interfaces that have IPv6, both joins
                        the two (default: both; IPv4 alone where an interface has no IPv6)
  --read FILE           analyse a pcap or pcapng capture instead, with its own timestamps;
                        FILE may be a FIFO or - (standard input), read as it is written
  --speed N             replay the capture at N times real time (1: real time; default: as fast
                        as possible)
  --passive             also capture on the interface (needs root or CAP_NET_RAW) to see
                        traffic that reaches it without being joined
  --port N              UDP port (default 5568)
  --timeout SECONDS     silence after which a source counts as timed out, 2-10 (default 3)
  --duration SECONDS    stop after this long

Output:
  --events FILE|-       write every event and finding as one JSON object per line
  --summary             print a JSON summary of every stream, universe and finding at the end
  --record FILE         write every sACN datagram received live to a pcap file
  --record-limit MB     start a new file when the recording reaches this size (the previous one
                        becomes FILE.1, FILE.2 ...; four are kept)
  --level-log FILE      write every change of a universe's merged output (live or from --read)
                        as CSV: time,universe,address,level,previous,source_name,source_cid,
                        source_ip,priority
  --level-log-universes LIST
                        log these universes alone, e.g. 1-4,70 (default: every universe)
  --level-log-limit MB  start a new level log file at this size (the previous one becomes
                        FILE.1, FILE.2 ...; four are kept)
  --metrics [HOST:]PORT serve Prometheus metrics on /metrics, e.g. :9720

  -h, --help            show this help
  --version             show the version

Nothing is created or truncated before the capture given to --read is known to be readable.
A live probe whose --events reader has gone (a closed pipe) ends within a second.

Exit status: 0 when done or stopped by SIGINT/SIGTERM, 1 on a failure (also a recording that
stopped early, events that could not be written, or a capture damaged part-way), 2 on a usage
error.
)";

// A type of its own lets the handler in parse_options() catch usage mistakes alone; other
// exceptions pass through to the caller.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Both bounds are inclusive and the whole text must be used, so "3s" is refused. from_chars
// ignores the locale and accepts forms such as "1e3", but no leading space or plus sign.
double parse_number(const std::string& text, double low, double high, const std::string& what) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan". The finite test is needed for NaN in particular,
  // because both range comparisons are false for it.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < low || value > high) {
    throw UsageError(what + " wants a number from " + std::to_string(static_cast<long>(low)) +
                     " to " + std::to_string(static_cast<long>(high)) + ", not '" + text + "'");
  }
  return value;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& args, const std::string& version) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  try {
    // Starts at 1 because args[0] is the program's name. Arguments are handled left to right, so
    // "--help --bogus" prints the help while "--bogus --help" is an error.
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::string arg = args[i];
      std::optional<std::string> attached;
      // "--port=5568" is split into "--port" and an attached "5568". The split is at the first
      // equals sign, so "--events=a=b" keeps "a=b" as its value, and "--events=" attaches an empty
      // string, which still counts as a value.
      if (arg.rfind("--", 0) == 0) {
        const auto equals = arg.find('=');
        if (equals != std::string::npos) {
          attached = arg.substr(equals + 1);
          arg = arg.substr(0, equals);
        }
      }
      // Call this once per option: without an attached value it advances i past the next argument,
      // so a second call would consume one more. The next argument is taken whatever it looks
      // like, which lets "-" through for --read and --events.
      const auto value = [&]() -> std::string {
        if (attached) {
          return *attached;
        }
        if (i + 1 >= args.size()) {
          throw UsageError(arg + " needs a value");
        }
        return args[++i];
      };
      // Options without a value call this so that "--summary=yes" is an error instead of being
      // accepted with its value ignored.
      const auto flag = [&] {
        if (attached) {
          throw UsageError(arg + " takes no value");
        }
      };
      if (arg == "-h" || arg == "--help") {
        flag();
        parsed.out = HELP;
        parsed.exit_code = 0;
        return parsed;
      } else if (arg == "--version") {
        flag();
        parsed.out = "tessara-probe " + version + "\n";
        parsed.exit_code = 0;
        return parsed;
      } else if (arg == "--iface") {
        // The selection so far is passed back in, so repeated --iface options add up. For the
        // other options that take a value, the last one given wins.
        o.iface = add_to_selection(o.iface, value());
      } else if (arg == "--universes") {
        // Kept in a variable because value() may move i, and the error message needs the same text
        // again.
        const std::string text = value();
        const auto plan = parse_join_plan(text);
        if (!plan) {
          throw UsageError("--universes wants a list like 1-512,1001, none or discovery, not '" +
                           text + "'");
        }
        o.join_plan = *plan;
      } else if (arg == "--ip") {
        const std::string text = value();
        const auto families = parse_ip_families(text);
        if (!families) {
          throw UsageError("--ip wants 4, 6 or both, not '" + text + "'");
        }
        o.ip = *families;
      } else if (arg == "--read") {
        o.read = value();
      } else if (arg == "--speed") {
        o.speed = parse_number(value(), 0.001, 1000, "--speed");
      } else if (arg == "--passive") {
        flag();
        o.passive = true;
      } else if (arg == "--port") {
        // The range check runs before the cast, so the value fits in 16 bits.
        o.port = static_cast<std::uint16_t>(parse_number(value(), 1, 65535, "--port"));
      } else if (arg == "--timeout") {
        o.timeout = parse_number(value(), 2, 10, "--timeout");
      } else if (arg == "--duration") {
        o.duration = parse_number(value(), 0, 1e9, "--duration");
      } else if (arg == "--events") {
        o.events = value();
      } else if (arg == "--summary") {
        flag();
        o.summary = true;
      } else if (arg == "--record") {
        o.record = value();
      } else if (arg == "--record-limit") {
        // The lower bound of 1 matters to the checks after the loop, which take a limit above 0 as
        // a sign that the option was given. The same goes for --level-log-limit, and for --speed
        // with its minimum of 0.001.
        o.record_limit_mb = parse_number(value(), 1, 1e6, "--record-limit");
      } else if (arg == "--level-log") {
        o.level_log = value();
      } else if (arg == "--level-log-universes") {
        const std::string text = value();
        const auto universes = parse_universe_list(text);
        // An empty list is refused as well, because an empty level_log_universes means that the
        // option was not given.
        if (!universes || universes->empty()) {
          throw UsageError("--level-log-universes wants a list like 1-4,70, not '" + text + "'");
        }
        o.level_log_universes = *universes;
      } else if (arg == "--level-log-limit") {
        o.level_log_limit_mb = parse_number(value(), 1, 1e6, "--level-log-limit");
      } else if (arg == "--metrics") {
        const std::string text = value();
        const auto address = metrics_bind_address(text);
        if (!address) {
          throw UsageError("--metrics wants [HOST:]PORT, e.g. :9720, not '" + text + "'");
        }
        o.metrics = *address;
      } else {
        // Quotes args[i] rather than arg, so the message shows the argument as typed, including
        // any "=value" part. value() has not run on this path, so i still points at it.
        throw UsageError("unknown argument '" + args[i] + "'");
      }
    }
    // Combinations are tested after the loop, when all options are known, so "--passive --read
    // FILE" and "--read FILE --passive" fail alike.
    if (o.read && o.passive) {
      throw UsageError("--passive watches an interface; it does not go with --read");
    }
    if (o.read && o.record) {
      throw UsageError("--record records live reception; it does not go with --read");
    }
    if (o.record_limit_mb > 0 && !o.record) {
      throw UsageError("--record-limit goes with --record");
    }
    // Either of the two options is enough to require --level-log, since both only shape that file.
    if ((!o.level_log_universes.empty() || o.level_log_limit_mb > 0) && !o.level_log) {
      throw UsageError("--level-log-universes and --level-log-limit go with --level-log");
    }
    if (o.speed > 0 && !o.read) {
      throw UsageError("--speed goes with --read");
    }
  } catch (const UsageError& e) {
    // Options parsed before the mistake stay in the result, so a caller has to look at exit_code
    // before using them.
    parsed.err = std::string("tessara-probe: ") + e.what() + "\nTry 'tessara-probe --help'.\n";
    parsed.exit_code = 2;
  }
  return parsed;
}

}  // namespace tessara::probe
