// tessara-send: sends E1.31 (sACN) data packets to universes' multicast groups on the loopback
// interface, to exercise a monitor on this host: several universes, several sources, a rate, a
// priority and a level pattern, for a number of packets, a time, or until interrupted.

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

namespace {

using namespace tessara;
using Clock = std::chrono::steady_clock;

constexpr const char* HELP = R"(Usage: tessara-send [options]

Sends E1.31 (sACN) data packets to each universe's multicast group 239.255.H.L. Everything goes
out of the loopback interface (IP_MULTICAST_IF 127.0.0.1) with TTL 0, so nothing leaves this host.
Runs until the count or duration is reached, or until interrupted (Ctrl+C).

Options:
  -u, --universes LIST   universes, e.g. 1 or 1-4,10 (1-63999; default 1)
  -s, --sources N        number of sources (default 1). With more than one, source k is named
                         "NAME k", has its own CID and, with --source-ip, the k-th address
                         counting from it
  -p, --priority N       priority 0-255 (default 100; above 200 is against the standard,
                         for testing how receivers cope)
  -n, --name TEXT        source name, up to 63 bytes of UTF-8 (default "tessara-send")
      --cid HEX          CID of the first source as 32 hexadecimal digits (default: derived from
                         the name); source k adds k-1 to the last byte
      --source-ip ADDR   send from this 127.x.y.z address (default 127.0.0.1)
  -r, --rate HZ          packets per second for each universe of each source (default 44)
      --slots N          slots per packet, 1-512 (default 512)
      --pattern NAME     fixed: every slot at --level; ramp: slot i at (i + packet) mod 256;
                         chase: one slot at --level moving on by one per packet (default fixed)
      --level N          level 0-255 of the fixed and chase patterns (default 255)
      --start-code N     START code 0-255 (default 0; 221 = 0xdd sends per-address priorities)
  -c, --count N          packets per universe and source, then stop
  -d, --duration SEC     stop after this many seconds
      --seq-start N      first sequence number 0-255 (default 0)
      --seq-step N       added to the sequence number per packet, 0 repeats it (default 1)
      --terminate        end each stream with three stream-terminated packets
      --port N           destination UDP port (default 5568)
  -q, --quiet            print nothing but errors
  -h, --help             show this help
      --version          show the version and exit

Examples:
  tessara-send -u 1-8 -r 30 --pattern ramp
  tessara-send -u 1 --source-ip 127.0.0.2 -n "Desk A" -p 100 &
  tessara-send -u 1 --source-ip 127.0.0.3 -n "Desk B" -p 100 -d 10    # conflict, then B stops
  tessara-send -u 1-512 -s 4 --source-ip 127.0.0.2 -r 44 -d 30        # about 90,000 packets/s
)";

std::atomic<bool> interrupted{false};

extern "C" void on_signal(int) {
  interrupted.store(true);
}

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Pattern { Fixed, Ramp, Chase };

struct Options {
  std::vector<int> universes{1};
  int sources = 1;
  int priority = 100;
  std::string name = "tessara-send";
  std::optional<Cid> cid;
  std::string source_ip = "127.0.0.1";
  double rate = 44.0;
  int slots = 512;
  Pattern pattern = Pattern::Fixed;
  int level = 255;
  int start_code = 0;
  std::optional<long long> count;
  std::optional<double> duration;
  int seq_start = 0;
  int seq_step = 1;
  bool terminate = false;
  int port = e131::PORT;
  bool quiet = false;
};

long long parse_integer(std::string_view text, long long low, long long high, const char* what) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw UsageError(std::string(what) + " must be a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + std::string(text) + "'");
  }
  return value;
}

double parse_real(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && value > 0.0 && value < 1e9) {
      return value;
    }
  } catch (const std::exception&) {
  }
  throw UsageError(std::string(what) + " must be a positive number, not '" + text + "'");
}

std::vector<int> parse_universes(const std::string& text) {
  std::vector<int> universes;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t dash = item.find('-');
    const auto first = static_cast<int>(
        parse_integer(item.substr(0, dash), e131::UNIVERSE_MIN, e131::UNIVERSE_MAX, "a universe"));
    const int last = dash == std::string_view::npos
                         ? first
                         : static_cast<int>(parse_integer(item.substr(dash + 1), first,
                                                          e131::UNIVERSE_MAX, "a range's end"));
    for (int u = first; u <= last; ++u) {
      universes.push_back(u);
    }
  }
  std::sort(universes.begin(), universes.end());
  universes.erase(std::unique(universes.begin(), universes.end()), universes.end());
  if (universes.empty()) {
    throw UsageError("no universe given");
  }
  return universes;
}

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
  std::uint64_t hash = 1469598103934665603ULL;
  for (std::size_t i = 0; i < cid.size(); ++i) {
    for (const char c : name) {
      hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    }
    hash = (hash ^ i) * 1099511628211ULL;
    cid[i] = static_cast<std::uint8_t>(hash >> 56);
  }
  cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0f) | 0x40);  // shaped like a version-4 UUID
  cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3f) | 0x80);
  return cid;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
    } else if (arg == "-s" || arg == "--sources") {
      o.sources = static_cast<int>(parse_integer(value(), 1, 250, "--sources"));
    } else if (arg == "-p" || arg == "--priority") {
      o.priority = static_cast<int>(parse_integer(value(), 0, 255, "--priority"));
    } else if (arg == "-n" || arg == "--name") {
      o.name = value();
    } else if (arg == "--cid") {
      o.cid = parse_cid(value());
    } else if (arg == "--source-ip") {
      o.source_ip = value();
    } else if (arg == "-r" || arg == "--rate") {
      o.rate = parse_real(value(), "--rate");
    } else if (arg == "--slots") {
      o.slots = static_cast<int>(parse_integer(value(), 1, 512, "--slots"));
    } else if (arg == "--pattern") {
      const std::string p = value();
      if (p == "fixed") {
        o.pattern = Pattern::Fixed;
      } else if (p == "ramp") {
        o.pattern = Pattern::Ramp;
      } else if (p == "chase") {
        o.pattern = Pattern::Chase;
      } else {
        throw UsageError("--pattern is fixed, ramp or chase");
      }
    } else if (arg == "--level") {
      o.level = static_cast<int>(parse_integer(value(), 0, 255, "--level"));
    } else if (arg == "--start-code") {
      o.start_code = static_cast<int>(parse_integer(value(), 0, 255, "--start-code"));
    } else if (arg == "-c" || arg == "--count") {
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
  return o;
}

// One sending socket per source, bound to its own loopback address.
struct Source {
  net::UdpSocket socket;
  std::string address;
  e131::DataPacketFields fields;
};

std::vector<Source> open_sources(const Options& o) {
  const auto base = net::parse_ipv4(o.source_ip);
  if (!base || (ntohl(base->s_addr) >> 24) != 127) {
    throw UsageError("--source-ip must be a 127.x.y.z address: this tool sends on loopback only");
  }
  std::vector<Source> sources;
  for (int k = 0; k < o.sources; ++k) {
    in_addr address = *base;
    address.s_addr = htonl(ntohl(base->s_addr) + static_cast<std::uint32_t>(k));
    if ((ntohl(address.s_addr) >> 24) != 127) {
      throw UsageError("too many sources for --source-ip " + o.source_ip);
    }
    Source source{net::UdpSocket::open(), net::ipv4_text(address), {}};
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    if (source.socket.try_set_option(IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) !=
        0) {
      throw std::runtime_error("cannot send multicast out of 127.0.0.1");
    }
    source.socket.set_option(IPPROTO_IP, IP_MULTICAST_TTL, 0, "IP_MULTICAST_TTL");
    source.socket.set_option(IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP");
    source.socket.set_option(SOL_SOCKET, SO_SNDBUF, 4 * 1024 * 1024, "SO_SNDBUF");
    source.socket.bind(address, 0);

    e131::DataPacketFields& f = source.fields;
    f.priority = o.priority;
    f.source_name = o.sources > 1 ? o.name + " " + std::to_string(k + 1) : o.name;
    f.cid = o.cid.value_or(derive_cid(o.name));
    f.cid[15] = static_cast<std::uint8_t>(f.cid[15] + k);
    f.start_code = static_cast<std::uint8_t>(o.start_code);
    sources.push_back(std::move(source));
  }
  return sources;
}

void fill_levels(const Options& o, long long packet, std::vector<std::uint8_t>& levels) {
  switch (o.pattern) {
    case Pattern::Fixed:
      std::fill(levels.begin(), levels.end(), static_cast<std::uint8_t>(o.level));
      break;
    case Pattern::Ramp:
      for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = static_cast<std::uint8_t>((static_cast<long long>(i) + packet) % 256);
      }
      break;
    case Pattern::Chase:
      std::fill(levels.begin(), levels.end(), std::uint8_t{0});
      levels[static_cast<std::size_t>(packet % static_cast<long long>(levels.size()))] =
          static_cast<std::uint8_t>(o.level);
      break;
  }
}

int run(const Options& o) {
  std::vector<Source> sources = open_sources(o);
  const std::size_t streams = sources.size() * o.universes.size();
  std::vector<std::uint8_t> levels(static_cast<std::size_t>(o.slots));
  // Sequence numbers run per universe and source.
  std::vector<int> sequence(streams, o.seq_start);
  const auto port = static_cast<std::uint16_t>(o.port);
  std::vector<in_addr> groups;
  for (const int universe : o.universes) {
    groups.push_back(*net::parse_ipv4(universe_group(universe)));
  }
  if (!o.quiet) {
    std::printf(
        "tessara-send: %zu universe(s) %d-%d, %zu source(s) from %s, priority %d, %.6g Hz, "
        "%d slots, port %d\n",
        o.universes.size(), o.universes.front(), o.universes.back(), sources.size(),
        sources.front().address.c_str(), o.priority, o.rate, o.slots, o.port);
    std::fflush(stdout);
  }

  const auto start = Clock::now();
  const std::chrono::duration<double> frame(1.0 / o.rate);
  const auto end = o.duration ? start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(*o.duration))
                              : Clock::time_point::max();
  long long sent = 0;
  long long failed = 0;
  long long packet = 0;
  // Each frame sends one packet per stream, spread evenly over the frame.
  while (!interrupted.load() && (!o.count || packet < *o.count)) {
    fill_levels(o, packet, levels);
    for (std::size_t s = 0; s < streams && !interrupted.load(); ++s) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   frame * (static_cast<double>(packet) +
                                            static_cast<double>(s) / static_cast<double>(streams)));
      if (due >= end) {
        interrupted.store(true);
        break;
      }
      // Sleeping whenever ahead lets the system's timer slack gather a few packets per wake-up;
      // a late wake-up is caught up at once.
      if (due > Clock::now()) {
        std::this_thread::sleep_until(due);
      }
      Source& source = sources[s / o.universes.size()];
      const std::size_t u = s % o.universes.size();
      source.fields.universe = o.universes[u];
      source.fields.sequence = sequence[s];
      sequence[s] = (sequence[s] + o.seq_step) % 256;
      const auto datagram = e131::build_data_packet(source.fields, levels);
      if (source.socket.send_to(datagram, groups[u], port) == 0) {
        ++sent;
      } else {
        ++failed;
      }
    }
    ++packet;
  }
  if (o.terminate) {
    for (std::size_t s = 0; s < streams; ++s) {
      Source& source = sources[s / o.universes.size()];
      const std::size_t u = s % o.universes.size();
      source.fields.universe = o.universes[u];
      source.fields.options = e131::OPTION_STREAM_TERMINATED;
      for (int i = 0; i < 3; ++i) {
        source.fields.sequence = sequence[s];
        sequence[s] = (sequence[s] + o.seq_step) % 256;
        const auto datagram = e131::build_data_packet(source.fields, levels);
        (source.socket.send_to(datagram, groups[u], port) == 0 ? sent : failed) += 1;
      }
      source.fields.options = 0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!o.quiet) {
    std::printf("tessara-send: sent %lld packets in %.3f s (%.0f packets/s)", sent, seconds,
                seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
    if (failed > 0) {
      std::printf(", %lld failed", failed);
    }
    std::printf("\n");
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    return run(parse_options(argc, argv));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "tessara-send: %s\nTry 'tessara-send --help'.\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tessara-send: %s\n", error.what());
    return 1;
  }
}
