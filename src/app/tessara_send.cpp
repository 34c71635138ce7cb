// tessara-send: a test source of E1.31 (sACN) data. On loopback (the default) it exercises a
// monitor on this host: several universes, several sources, a rate, a priority and a level
// pattern, for a number of packets, a time, or until interrupted. With --iface it sends on a real
// network through the same transmit engine as the window's Transmit, with its timing and its
// stream-terminated ending.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/version.h"
#include "e131/e131_packet.h"
#include "net/platform_net.h"
#include "net/sacn_socket.h"
#include "net/transmitter.h"

namespace {

using namespace tessara;
using Clock = std::chrono::steady_clock;

// Printed verbatim by `--help`. The defaults and ranges quoted here are plain text, so they have
// to be kept in step by hand with the initial values in `Options` and the limits in
// `parse_options`.
constexpr const char* HELP = R"(Usage: tessara-send [options]

Sends E1.31 (sACN) data packets to each universe's multicast group 239.255.H.L, as a test
source: a known level on known universes, to tell whether a fault is in the console, the
network or the fixture.

Without --iface it sends on loopback only: out of 127.0.0.1 with TTL 0, so nothing leaves this
host. With --iface ADDR it sends out of the interface that has that address, onto a real network,
where it takes part in the merge like any console: see SAFETY below.

Levels that change go out at the rate; levels that stay the same go out three times, then once
per keep-alive interval (E1.31 timing). Runs until the count or duration is reached, or until
interrupted (Ctrl+C).

Options:
  -u, --universes LIST   universes, e.g. 1 or 1-4,10 (1-63999; default 1)
      --iface ADDR       send out of the interface with this IPv4 address (TTL 1 unless --ttl);
                         every stream then ends with three stream-terminated packets
      --ttl N            multicast TTL 0-255 with --iface (default 1: this subnet only)
      --ipv6             with --iface: send to each universe's IPv6 group FF18::83:00:H:L
                         instead (E1.31-2018 9.3.2), out of that interface, from its own IPv6
                         address (link-local when it has no other); hop limit as --ttl
  -s, --sources N        number of sources (default 1). With more than one, source k is named
                         "NAME k", has its own CID and, on loopback with --source-ip, the k-th
                         address counting from it
  -p, --priority N       priority 0-200 (default 100); on loopback up to 255, for testing how
                         receivers cope with values against the standard
  -n, --name TEXT        source name, up to 63 bytes of UTF-8 (default "tessara-send")
      --cid HEX          CID of the first source as 32 hexadecimal digits (default: derived from
                         the name); source k adds k-1 to the last byte
      --source-ip ADDR   on loopback, send from this 127.x.y.z address (default 127.0.0.1)
  -r, --rate HZ          packets per second of changing levels per universe and source, at most
                         44 (default 44); on loopback higher rates are allowed for load tests
      --keepalive SEC    interval of unchanged levels, 0.8-1.0 (default 0.9)
      --slots N          slots per packet, 1-512 (default 512)
      --pattern NAME     steady: every slot at --level (fixed is the same);
                         ramp: slot i at (i + frame) mod 256;
                         chase: one slot at --level moving on by one per frame;
                         fade: every slot from 0 up to --level and back, 2 s each way at 44 Hz
                         (default steady)
      --level N          level 0-255 of the steady, chase and fade patterns (default 255)
      --check ADDR       channel check: address ADDR (1-512) at --level, every other at 0
      --pap N            per-address priority (0xdd packets): every address at priority N
                         (1-200); with --check, ADDR at N and every other address at 0, so
                         the check takes that one address alone
      --sync U           synchronize on universe U: data packets name it, and a sync packet
                         follows each frame
      --preview          mark the data as preview (for visualisers, not live output)
  -c, --count N          level packets per universe and source, then stop
  -d, --duration SEC     stop after this many seconds
      --seq-start N      first sequence number 0-255 (default 0)
      --seq-step N       added to the sequence number per packet, 0 repeats it (default 1)
      --terminate        on loopback, end each stream with three stream-terminated packets
                         (without it a loopback stream just stops, as a source that fails)
      --port N           destination UDP port (default 5568)
  -q, --quiet            print nothing but errors
  -h, --help             show this help
      --version          show the version and exit

SAFETY (with --iface):
  A test source on a live show network takes part in every receiver's merge: at a higher
  priority than the console it takes over the stage, at the same priority the highest level of
  the two wins (HTP), and a per-address priority of 0 hands an address back. Check the
  universes and the priority first (tessara shows every source with its priority); the rate
  is never above 44 packets per second; and the streams always end with three stream-terminated
  packets, also on Ctrl+C, so receivers let go at once instead of holding the last levels.

Examples:
  tessara-send -u 1-8 -r 30 --pattern ramp
  tessara-send -u 1 --source-ip 127.0.0.2 -n "Desk A" -p 100 &
  tessara-send -u 1 --source-ip 127.0.0.3 -n "Desk B" -p 100 -d 10    # conflict, then B stops
  tessara-send -u 1-512 -s 4 --source-ip 127.0.0.2 -r 44 -d 30 --pattern ramp   # 90,000 p/s
  tessara-send --iface 10.101.1.20 -u 5 -p 50 --check 17 --level 255 --pap 200   # one address
)";

// Set by the signal handler and polled by the wait loop in `run`. It is atomic because the handler
// may interrupt the program at an arbitrary point and on whichever thread the system picks.
std::atomic<bool> interrupted{false};

// Does no more than set the flag: printing, allocating or stopping the transmitter is not allowed
// inside a signal handler. The orderly ending happens in `run`, once its loop sees the flag.
extern "C" void on_signal(int) {
  interrupted.store(true);
}

// A command line that cannot be carried out, thrown while parsing and also by `make_sources`.
// `main` tells it apart from failures at run time: it adds the hint about `--help` and exits with
// 2 instead of 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line after parsing. Optional fields keep "not given" distinct from a given value,
// which the cross-checks at the end of `parse_options` and the defaults chosen later in `run` and
// `make_sources` depend on.
struct Options {
  std::vector<int> universes{1};
  // Its presence, not its text, chooses the mode: set means a real network with the stricter
  // limits, unset means loopback.
  std::optional<std::string> iface;
  // Stays empty unless given, so that `--ttl` without `--iface` can be refused; `run` fills in 1
  // for a real interface.
  std::optional<int> ttl;
  bool ipv6 = false;
  int sources = 1;
  int priority = 100;
  std::string name = "tessara-send";
  std::optional<Cid> cid;
  std::optional<std::string> source_ip;
  double rate = 44.0;
  double keepalive = net::KEEPALIVE_DEFAULT;
  int slots = 512;
  net::TransmitPattern pattern = net::TransmitPattern::Steady;
  int level = 255;
  std::optional<int> check;
  std::optional<int> pap;
  // 0 means no synchronization; `--sync` itself accepts nothing below the lowest valid universe,
  // so the two cannot be confused.
  int sync = 0;
  bool preview = false;
  std::optional<long long> count;
  std::optional<double> duration;
  int seq_start = 0;
  int seq_step = 1;
  bool terminate = false;
  int port = e131::PORT;
  bool quiet = false;
};

// Accepts the text only if all of it is one decimal number within `low` to `high`, both included.
// `from_chars` stops at the first character it cannot use, so "12x" is caught by comparing `end`
// with the end of the text; empty text and overflow are caught by `error`. Leading blanks and a
// plus sign are refused too.
long long parse_integer(std::string_view text, long long low, long long high, const char* what) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw UsageError(std::string(what) + " must be a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + std::string(text) + "'");
  }
  return value;
}

// Takes a number above 0 and below 1e9, with nothing after it: "44Hz" fails because `used` is 2
// and not 4. NaN and infinity fail the comparisons. The upper bound also keeps a duration
// convertible to clock ticks: 1e9 s is 1e18 ns, which still fits in 64 signed bits.
double parse_real(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && value > 0.0 && value < 1e9) {
      return value;
    }
  } catch (const std::exception&) {
  }
  // Reached both when `stod` threw, which the empty handler above swallows, and when the value was
  // out of range, so the two cases give the same message.
  throw UsageError(std::string(what) + " must be a positive number, not '" + text + "'");
}

// Turns a list such as "1-3,2,10" into sorted, distinct universes, here 1, 2, 3, 10. An empty item
// between commas is an error, while a single comma at the end is accepted because nothing is left
// to read after it.
std::vector<int> parse_universes(const std::string& text) {
  std::vector<int> universes;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // The rest is advanced before the item is parsed; without a comma it becomes empty, which ends
    // the loop after this item.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t dash = item.find('-');
    // With no dash, `substr(0, npos)` is the whole item. An item that starts with a dash leaves
    // empty text here and is refused, so negative numbers do not get through.
    const auto first = static_cast<int>(
        parse_integer(item.substr(0, dash), e131::UNIVERSE_MIN, e131::UNIVERSE_MAX, "a universe"));
    // The range's start is the lower bound for its end, so "4-1" is an error rather than an empty
    // range, and "4-4" is one universe.
    const int last = dash == std::string_view::npos
                         ? first
                         : static_cast<int>(parse_integer(item.substr(dash + 1), first,
                                                          e131::UNIVERSE_MAX, "a range's end"));
    for (int u = first; u <= last; ++u) {
      universes.push_back(u);
    }
  }
  // `unique` removes only neighbouring duplicates, so the sort has to come first. The order also
  // matters to `run`, which prints the first and last elements as the lowest and highest universe.
  std::sort(universes.begin(), universes.end());
  universes.erase(std::unique(universes.begin(), universes.end()), universes.end());
  if (universes.empty()) {
    throw UsageError("no universe given");
  }
  return universes;
}

// Reads 16 bytes from 32 hexadecimal digits, first pair first. Dashes are dropped wherever they
// stand, so the usual UUID notation works as well.
Cid parse_cid(const std::string& text) {
  Cid cid{};
  std::string hex;
  for (const char c : text) {
    if (c != '-') {
      hex.push_back(c);
    }
  }
  if (hex.size() != 32) {
    throw UsageError("a CID is 32 hexadecimal digits");
  }
  for (std::size_t i = 0; i < cid.size(); ++i) {
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
    // A pair must be used up completely: in "0x" the conversion stops after the 0, so a prefix is
    // refused instead of being read as a zero byte.
    if (error != std::errc() || end != hex.data() + 2 * i + 2) {
      throw UsageError("a CID is 32 hexadecimal digits");
    }
    cid[i] = static_cast<std::uint8_t>(value);
  }
  return cid;
}

// A stable CID for a name: the same name gives the same source on every run.
Cid derive_cid(const std::string& name) {
  Cid cid{};
  // Starting value of the hash. Changing it, the multiplier or the mixing order would give
  // existing names a different CID, and receivers would take the same source for a new one.
  std::uint64_t hash = 1469598103934665603ULL;
  for (std::size_t i = 0; i < cid.size(); ++i) {
    for (const char c : name) {
      // The cast keeps bytes above 127, as in UTF-8 names, from being sign-extended where `char`
      // is signed, which would make the CID depend on the platform. The unsigned product wraps
      // around by design of the language.
      hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    }
    // The byte's index is mixed in after the name, and the hash carries over to the next round, so
    // the bytes depend on their position even when the name is empty.
    hash = (hash ^ i) * 1099511628211ULL;
    // The top byte is used because multiplication carries changes upwards, which leaves the high
    // bits the best mixed.
    cid[i] = static_cast<std::uint8_t>(hash >> 56);
  }
  cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0f) | 0x40);  // shaped like a version-4 UUID
  cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3f) | 0x80);
  return cid;
}

// Reads the arguments from left to right, where a repeated option overrides the earlier one, and
// checks combinations only after the loop. Options may therefore come in any order: `--rate 100
// --iface ADDR` and the reverse are refused alike.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Fetches the current option's value and moves `i` past it, so it must be called exactly once
    // per option that takes one. The next argument is taken whatever it looks like: in `-n -q`,
    // "-q" becomes the name.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw UsageError(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(HELP, stdout);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): options are read before any thread
    } else if (arg == "--version") {
      std::fputs("tessara-send " TESSARA_VERSION "\n", stdout);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): options are read before any thread
    } else if (arg == "-u" || arg == "--universes") {
      o.universes = parse_universes(value());
    } else if (arg == "--iface") {
      o.iface = value();
    } else if (arg == "--ipv6") {
      o.ipv6 = true;
    } else if (arg == "--ttl") {
      o.ttl = static_cast<int>(parse_integer(value(), 0, 255, "--ttl"));
    } else if (arg == "-s" || arg == "--sources") {
      o.sources = static_cast<int>(parse_integer(value(), 1, 250, "--sources"));
    } else if (arg == "-p" || arg == "--priority") {
      // The range is the wider one of loopback, since `--iface` may still follow; the limit of 200
      // is applied after the loop.
      o.priority = static_cast<int>(parse_integer(value(), 0, 255, "--priority"));
    } else if (arg == "-n" || arg == "--name") {
      o.name = value();
    } else if (arg == "--cid") {
      o.cid = parse_cid(value());
    } else if (arg == "--source-ip") {
      o.source_ip = value();
    } else if (arg == "-r" || arg == "--rate") {
      o.rate = parse_real(value(), "--rate");
    } else if (arg == "--keepalive") {
      o.keepalive = parse_real(value(), "--keepalive");
      if (o.keepalive < net::KEEPALIVE_MIN || o.keepalive > net::KEEPALIVE_MAX) {
        throw UsageError("--keepalive is 0.8 to 1.0 seconds");
      }
    } else if (arg == "--slots") {
      o.slots = static_cast<int>(parse_integer(value(), 1, 512, "--slots"));
    } else if (arg == "--pattern") {
      const std::string p = value();
      if (p == "steady" || p == "fixed") {
        o.pattern = net::TransmitPattern::Steady;
      } else if (p == "ramp") {
        o.pattern = net::TransmitPattern::Ramp;
      } else if (p == "chase") {
        o.pattern = net::TransmitPattern::Chase;
      } else if (p == "fade") {
        o.pattern = net::TransmitPattern::Fade;
      } else {
        throw UsageError("--pattern is steady, ramp, chase or fade");
      }
    } else if (arg == "--level") {
      o.level = static_cast<int>(parse_integer(value(), 0, 255, "--level"));
    } else if (arg == "--check") {
      o.check = static_cast<int>(parse_integer(value(), 1, 512, "--check"));
    } else if (arg == "--pap") {
      o.pap = static_cast<int>(parse_integer(value(), 1, 200, "--pap"));
    } else if (arg == "--sync") {
      o.sync = static_cast<int>(
          parse_integer(value(), e131::UNIVERSE_MIN, e131::UNIVERSE_MAX, "--sync"));
    } else if (arg == "--preview") {
      o.preview = true;
    } else if (arg == "-c" || arg == "--count") {
      // Zero is refused because `make_sources` passes 0 on when no count was given.
      o.count = parse_integer(value(), 1, 1LL << 40, "--count");
    } else if (arg == "-d" || arg == "--duration") {
      o.duration = parse_real(value(), "--duration");
    } else if (arg == "--seq-start") {
      o.seq_start = static_cast<int>(parse_integer(value(), 0, 255, "--seq-start"));
    } else if (arg == "--seq-step") {
      o.seq_step = static_cast<int>(parse_integer(value(), 0, 255, "--seq-step"));
    } else if (arg == "--terminate") {
      o.terminate = true;
    } else if (arg == "--port") {
      o.port = static_cast<int>(parse_integer(value(), 1, 65535, "--port"));
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  if (o.iface) {
    if (o.source_ip) {
      throw UsageError("--source-ip is for loopback; with --iface the interface's address sends");
    }
    if (o.priority > 200) {
      throw UsageError("--priority above 200 is for loopback only");
    }
    if (o.rate > net::MAX_TRANSMIT_RATE) {
      throw UsageError("--rate is at most 44 with --iface");
    }
    // On a real network the stream-terminated ending is not left to the user: it is switched on
    // even without `--terminate`.
    o.terminate = true;
  } else if (o.ttl) {
    throw UsageError("--ttl goes with --iface; loopback always sends with TTL 0");
  }
  if (o.ipv6 && !o.iface) {
    throw UsageError(
        "--ipv6 goes with --iface: IPv6 multicast does not loop back on the loop-back interface");
  }
  // Compares the resulting pattern, not whether the option was given, so `--check` together with
  // an explicit `--pattern steady` is accepted.
  if (o.check && o.pattern != net::TransmitPattern::Steady) {
    throw UsageError("--check sends steady levels; it takes no --pattern");
  }
  return o;
}

std::vector<net::TransmitSource> make_sources(const Options& o) {
  std::optional<in_addr> base;
  if (!o.iface && !o.ipv6) {
    base = net::parse_ipv4(o.source_ip.value_or("127.0.0.1"));
    if (!base || (ntohl(base->s_addr) >> 24) != 127) {
      throw UsageError(
          "--source-ip must be a 127.x.y.z address: without --iface this tool sends on loopback "
          "only");
    }
  }
  std::vector<net::TransmitSource> sources;
  for (int k = 0; k < o.sources; ++k) {
    net::TransmitSource s;
    if (base) {
      in_addr address = *base;
      address.s_addr = htonl(ntohl(base->s_addr) + static_cast<std::uint32_t>(k));
      if ((ntohl(address.s_addr) >> 24) != 127) {
        throw UsageError("too many sources for --source-ip " + net::ipv4_text(*base));
      }
      s.bind_address = net::ipv4_text(address);
    }
    s.name = o.sources > 1 ? o.name + " " + std::to_string(k + 1) : o.name;
    // Derived from the common name rather than the numbered one in `s.name`, so that the sources
    // of one run share the first 15 bytes and are told apart by the last.
    s.cid = o.cid.value_or(derive_cid(o.name));
    // The last byte wraps around, from 0xff to 0x00 for instance. The CIDs still differ, because
    // `--sources` allows at most 250 and a byte has 256 values.
    s.cid[15] = static_cast<std::uint8_t>(s.cid[15] + k);
    s.priority = o.priority;
    s.preview = o.preview;
    s.universes = o.universes;
    s.sync_universe = o.sync;
    s.rate = o.rate;
    s.keepalive = o.keepalive;
    s.slot_count = o.slots;
    s.sequence_start = o.seq_start;
    s.sequence_step = o.seq_step;
    s.packet_limit = o.count ? static_cast<std::uint64_t>(*o.count) : 0;
    s.terminate = o.terminate;
    sources.push_back(std::move(s));
  }
  return sources;
}

// Sets up the transmitter, lets it send until a signal, its own end or the deadline, then stops it
// and reports. Returns 1 if any packet failed to go out, also with `--quiet`, where the exit
// status is the only sign of it.
int run(const Options& o) {
  net::TransmitNetwork network;
  network.interface_address = o.iface.value_or("127.0.0.1");
  // TTL 0 keeps multicast on this host, which is what makes the loopback mode harmless to a
  // connected network.
  network.ttl = o.iface ? o.ttl.value_or(1) : 0;
  network.ipv6 = o.ipv6;
  network.port = static_cast<std::uint16_t>(o.port);
  // Rates above the limit are requested only on loopback; with `--iface` the parser has already
  // refused them, and testing `iface` again here keeps that true if the parser changes.
  const bool fast = !o.iface && o.rate > net::MAX_TRANSMIT_RATE;
  net::Transmitter tx(make_sources(o), network, net::Transmitter::monotonic_now, fast);

  std::vector<std::uint8_t> levels(DMX_CHANNELS, static_cast<std::uint8_t>(o.level));
  std::vector<std::uint8_t> priorities(DMX_CHANNELS, static_cast<std::uint8_t>(o.pap.value_or(0)));
  if (o.check) {
    // Addresses count from 1 and the vectors from 0: `--check 17` sets element 16.
    const auto at = static_cast<std::size_t>(*o.check - 1);
    std::fill(levels.begin(), levels.end(), std::uint8_t{0});
    levels[at] = static_cast<std::uint8_t>(o.level);
    // The other addresses get priority 0 as well as level 0, so that with `--pap` the check does
    // not claim them. Without `--pap` the checked address holds 0 too, and per-address priority is
    // switched off below.
    std::fill(priorities.begin(), priorities.end(), std::uint8_t{0});
    priorities[at] = static_cast<std::uint8_t>(o.pap.value_or(0));
  }
  for (std::size_t k = 0; k < static_cast<std::size_t>(o.sources); ++k) {
    tx.set_levels(0, levels, k);
    tx.set_priorities(0, priorities, k);
  }
  tx.set_per_address_priority(o.pap.has_value());
  tx.set_pattern(o.pattern, static_cast<std::uint8_t>(o.level));

  if (!o.quiet) {
    // The range is just the lowest and highest universe: for "1,10" it reads "2 universe(s) 1-10".
    // The temporary string behind the last `c_str()` lives until the whole call is done, so it
    // must stay inside this expression.
    std::printf(
        "tessara-send: %zu universe(s) %d-%d, %d source(s) from %s, priority %d, %.6g Hz, "
        "%d slots, port %d, %s\n",
        o.universes.size(), o.universes.front(), o.universes.back(), o.sources,
        o.iface ? o.iface->c_str() : tx.sources().front().bind_address.c_str(), o.priority, o.rate,
        o.slots, o.port,
        o.iface ? ("on interface " + *o.iface + " with TTL " + std::to_string(network.ttl)).c_str()
                : "loopback only");
    // Output to a file or pipe is buffered in full, so without the flush this line would appear
    // only when the program ends.
    std::fflush(stdout);
  }

  const auto start = Clock::now();
  // Without a duration the end is the latest time the clock can express, so the loop needs no
  // separate case.
  const auto end = o.duration ? start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(*o.duration))
                              : Clock::time_point::max();
  tx.start();
  while (!interrupted.load() && !tx.finished() && Clock::now() < end) {
    // Wakes about every 20 ms to notice a signal or a finished count, and earlier if the deadline
    // is nearer: with 5 ms left it sleeps 5 ms and not 20.
    std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::milliseconds(20)));
  }
  tx.stop();
  // Taken after `stop()` returns, so the time, and the average computed from it, include the
  // stopping itself.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t sent = tx.sent();
  const std::uint64_t failed = tx.failed();
  if (!o.quiet) {
    std::printf("tessara-send: sent %llu packets in %.3f s (%.0f packets/s)",
                static_cast<unsigned long long>(sent), seconds,
                seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
    if (failed > 0) {
      std::printf(", %llu failed", static_cast<unsigned long long>(failed));
    }
    std::printf("\n");
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before the arguments are read. A signal that arrives before the loop is remembered
  // in the flag, and `run` then starts and stops the transmitter without waiting.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    return run(parse_options(argc, argv));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "tessara-send: %s\nTry 'tessara-send --help'.\n", error.what());
    // Status 2 means the command line has to be changed, status 1 that sending failed. An
    // `std::invalid_argument` is reported in the same way as a `UsageError`; both handlers must
    // stand before the one for `std::exception`, which would otherwise catch them.
    return 2;
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "tessara-send: %s\nTry 'tessara-send --help'.\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tessara-send: %s\n", error.what());
    return 1;
  }
}
