// Ingest: the socket set, the E1.31 layer and the source table receiving what tessara-send sends
// (512 universes x 4 sources at a range of rates), against a bare single-socket receive loop as
// the yardstick. Runs in a private network namespace when the process may create one, and only
// ever sends on loopback (out of 127.0.0.1, TTL 0).
//
// Counters per run: sent and received packets, sent_per_s (the rate the sender kept up),
// lost = sent - received, rcvbuf_errors (the kernel's
// UDP RcvbufErrors during the run), cpu_ms_per_1k (all of the receiving side's threads) and
// processor_ms_per_1k (the processing thread alone), processor_cores (its share of one core).
//
// BothFamilies runs the socket set with the IPv6 groups joined as well (on loopback's ::1, beside
// the IPv4 ones), the traffic still IPv4: what the IPv6 side costs a packet that does not use it.
// Its cpu_ms_per_1k over SocketSet's is the figure to hold at or below 1.1.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/probe.h"
#include "monitor/e131_receiver.h"
#include "monitor/sacn_receiver.h"
#include "net/platform_net.h"
#include "net/sacn_socket.h"

extern char** environ;

namespace {

using namespace tessara;

// Each run's arguments: rate per universe and source (Hz), universes, sources per universe.
struct Shape {
  double rate;
  int universes;
  int sources;
};

Shape shape_of(const benchmark::State& state) {
  return {static_cast<double>(state.range(0)), static_cast<int>(state.range(1)),
          static_cast<int>(state.range(2))};
}
constexpr double SECONDS = 4.0;
constexpr std::uint16_t PORT = 45568;

bool in_private_namespace = false;

bool enter_private_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                   ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  ::close(fd);
  return up;
}

long long udp_rcvbuf_errors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header;
  std::string values;
  while (std::getline(snmp, header)) {
    if (header.starts_with("Udp:") && std::getline(snmp, values)) {
      std::istringstream names(header);
      std::istringstream numbers(values);
      std::string name;
      std::string number;
      while (names >> name && numbers >> number) {
        if (name == "RcvbufErrors") {
          return std::stoll(number);
        }
      }
    }
  }
  return -1;
}

// CPU seconds of the thread of this process with the given name (0 when there is none).
double thread_cpu_seconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) {
      continue;
    }
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) {
        utime = std::stoull(field);
      } else if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0.0;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sent {
  long long packets = -1;
  double seconds = 0.0;  // as the sender measured its own run
};

// Runs tessara-send for SECONDS in the given shape.
Sent run_sender(const Shape& shape) {
  const std::vector<std::string> args = {TESSARA_SEND_PATH,
                                         "-u",
                                         "1-" + std::to_string(shape.universes),
                                         "-s",
                                         std::to_string(shape.sources),
                                         "--source-ip",
                                         "127.0.0.2",
                                         "-r",
                                         std::to_string(shape.rate),
                                         "-d",
                                         std::to_string(SECONDS),
                                         "--port",
                                         std::to_string(PORT),
                                         "--pattern",
                                         "ramp"};
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) {
    return {};
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // "tessara-send: sent N packets in T s (R packets/s)"
  Sent sent;
  if (const auto at = output.find("sent "); at != std::string::npos) {
    std::istringstream line(output.substr(at + 5));
    std::string packets_word;
    std::string in_word;
    line >> sent.packets >> packets_word >> in_word >> sent.seconds;
  }
  return sent;
}

// How many datagrams the receiving side has handled so far; read only after the sender ends.
using ReceivedCount = std::function<long long()>;

// Waits until the count stops moving: the queue has drained.
void wait_until_drained(const ReceivedCount& received) {
  long long last = -1;
  while (received() != last) {
    last = received();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void report(benchmark::State& state, const Sent& sent, long long received, long long rcvbuf_errors,
            double cpu, double processor_cpu) {
  state.counters["sent"] = static_cast<double>(sent.packets);
  state.counters["received"] = static_cast<double>(received);
  state.counters["lost"] = static_cast<double>(sent.packets - received);
  state.counters["rcvbuf_errors"] = static_cast<double>(rcvbuf_errors);
  state.counters["sent_per_s"] =
      sent.seconds > 0 ? static_cast<double>(sent.packets) / sent.seconds : 0.0;
  state.counters["cpu_ms_per_1k"] = received > 0 ? cpu * 1e6 / static_cast<double>(received) : 0;
  if (processor_cpu >= 0) {
    state.counters["processor_ms_per_1k"] =
        received > 0 ? processor_cpu * 1e6 / static_cast<double>(received) : 0;
    state.counters["processor_cores"] = sent.seconds > 0 ? processor_cpu / sent.seconds : 0.0;
  }
}

// Runs `start` with standard output sent nowhere: the set's console lines stay out of the
// benchmark's table.
void without_stdout(const std::function<void()>& start) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  start();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
}

// One sender run in `shape` until `received` stops moving, measured; sets the iteration time.
struct Run {
  Sent sent;
  long long rcvbuf_errors = 0;
  double cpu = 0.0;
  double processor_cpu = 0.0;
};

Run measure_run(benchmark::State& state, const Shape& shape, const ReceivedCount& received) {
  const long long errors_before = udp_rcvbuf_errors();
  const double cpu_before = process_cpu_seconds();
  const double processor_before = thread_cpu_seconds("sacn-processor");
  const auto begin = std::chrono::steady_clock::now();
  Run run;
  run.sent = run_sender(shape);
  wait_until_drained(received);
  run.processor_cpu = thread_cpu_seconds("sacn-processor") - processor_before;
  run.cpu = process_cpu_seconds() - cpu_before;
  run.rcvbuf_errors = udp_rcvbuf_errors() - errors_before;
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  return run;
}

// The program's own path: socket set -> E1.31 layer -> source table, with the stream analysis
// as the second consumer when `with_analysis`.
void ingest_socket_set(benchmark::State& state, bool with_analysis,
                       IpFamilies families = IpFamilies::v4) {
  const Shape shape = shape_of(state);
  for (auto _ : state) {
    SACNReceiver table;
    auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", PORT, "127.0.0.1");
    set->set_ip_families(families);
    auto receiver = std::make_shared<E131Receiver>(set);
    if (with_analysis) {
      receiver->set_analysis(table.analysis());
    }
    set->set_listener(receiver->datagram_handler());
    std::atomic<long long> received{0};
    receiver->set_availability_listener([&](int universe, UniverseChange change) {
      if (change == UniverseChange::Available) {
        receiver->register_universe_callback(universe, [&table, &received](const E131Packet& p) {
          table._on_packet(p.universe, p);
          received.fetch_add(1, std::memory_order_relaxed);
        });
      }
    });
    without_stdout([&] { receiver->start(); });
    const auto buffers = set->receive_buffer_sizes();
    state.counters["rcvbuf_granted"] = buffers.empty() ? 0 : buffers.front();
    state.counters["ipv6_memberships"] = static_cast<double>(set->ipv6_membership_count());

    const Run run = measure_run(state, shape, [&received] { return received.load(); });
    receiver->stop();
    report(state, run.sent, received.load(), run.rcvbuf_errors, run.cpu, run.processor_cpu);
  }
}

// The headless probe's path: socket set -> E1.31 layer with the stream analysis -> source table,
// with events and metrics formed (events go nowhere).
void BM_IngestProbe(benchmark::State& state) {
  const Shape shape = shape_of(state);
  for (auto _ : state) {
    auto set = std::make_shared<MulticastReceiverSocket>("0.0.0.0", PORT, "127.0.0.1");
    probe::Config config;
    config.port = PORT;
    std::atomic<long long> events{0};
    auto pipeline = std::make_shared<probe::Pipeline>(
        config, set, [&events](const probe::Event&) { events.fetch_add(1); });
    without_stdout([&] { pipeline->start_live({}); });
    // The pipeline's own count, read only once the sender is done, so that no thread of the
    // benchmark's adds wake-ups to the figures.
    const Run run = measure_run(
        state, shape, [&pipeline] { return static_cast<long long>(pipeline->totals().datagrams); });
    pipeline->stop_live();
    state.counters["events"] = static_cast<double>(events.load());
    report(state, run.sent, static_cast<long long>(pipeline->totals().datagrams), run.rcvbuf_errors,
           run.cpu, run.processor_cpu);
  }
}

void BM_IngestSocketSet(benchmark::State& state) {
  ingest_socket_set(state, false);
}

void BM_IngestSocketSetBothFamilies(benchmark::State& state) {
  ingest_socket_set(state, false, IpFamilies::both);
}

void BM_IngestWithAnalysis(benchmark::State& state) {
  ingest_socket_set(state, true);
}

// Yardstick: one socket that receives every group and only counts.
void BM_IngestBareLoop(benchmark::State& state) {
  const Shape shape = shape_of(state);
  for (auto _ : state) {
    net::UdpSocket bare = net::UdpSocket::open();
    bare.set_option(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    const int bytes = MulticastReceiverSocket::RECEIVE_BUFFER_BYTES;
    if (bare.try_set_option(SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      bare.try_set_option(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    in_addr any{};
    bare.bind(any, PORT);
    bare.set_receive_timeout(std::chrono::milliseconds(100));
    // The memberships sit on unbound helper sockets (20 each); with the system's default
    // IP_MULTICAST_ALL the bare socket receives every group joined on the host.
    std::vector<net::UdpSocket> helpers;
    for (int u = 1; u <= shape.universes; ++u) {
      if ((u - 1) % UNIVERSES_PER_SOCKET == 0) {
        helpers.push_back(net::UdpSocket::open());
      }
      ip_mreq request{};
      request.imr_multiaddr = *net::parse_ipv4(universe_group(u));
      request.imr_interface = *net::parse_ipv4("127.0.0.1");
      helpers.back().try_set_option(IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    }
    std::atomic<bool> running{true};
    std::atomic<long long> received{0};
    std::atomic<bool> loop_started{false};
    std::thread loop([&] {
      pthread_setname_np(pthread_self(), "bare-recv");
      loop_started = true;
      std::array<std::uint8_t, 2048> buffer{};
      while (running.load()) {
        if (bare.receive(buffer).status == net::UdpSocket::ReceiveStatus::Datagram) {
          received.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
    while (!loop_started.load()) {
      std::this_thread::yield();
    }
    const long long errors_before = udp_rcvbuf_errors();
    const double cpu_before = thread_cpu_seconds("bare-recv");
    const auto begin = std::chrono::steady_clock::now();
    const Sent sent = run_sender(shape);
    wait_until_drained([&received] { return received.load(); });
    const double cpu = thread_cpu_seconds("bare-recv") - cpu_before;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    running = false;
    loop.join();
    report(state, sent, received.load(), udp_rcvbuf_errors() - errors_before, cpu, -1);
  }
}

// 512 universes x 4 sources at rates per stream that make 22.5k, 45k, 90k, 135k and 180k
// packets/s, and a small show: 64 universes x 2 sources at 44 Hz (5.6k packets/s).
#define INGEST_RATES       \
  Args({11, 512, 4})       \
      ->Args({22, 512, 4}) \
      ->Args({44, 512, 4}) \
      ->Args({66, 512, 4}) \
      ->Args({88, 512, 4}) \
      ->Args({44, 64, 2})
BENCHMARK(BM_IngestBareLoop)
    ->INGEST_RATES->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IngestSocketSet)
    ->INGEST_RATES->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IngestSocketSetBothFamilies)
    ->INGEST_RATES->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IngestProbe)->INGEST_RATES->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IngestWithAnalysis)
    ->INGEST_RATES->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  in_private_namespace = enter_private_network_namespace();
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("network", in_private_namespace ? "private namespace, loopback"
                                                              : "host loopback (127.0.0.1, TTL 0)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
