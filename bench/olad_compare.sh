#!/usr/bin/env bash
# CPU per received packet of three receivers on the same traffic: OLA's olad (E1.31 plugin, 64
# input ports patched to universes 1-64), Tessara's main window with nothing selected
# (bench_gui_load --no-select --no-probes) and a bare loop (one socket joined to the 64 groups,
# one recv per datagram, counting only: a small C helper this script compiles). Each round runs
# the three one after another, each alone, on the same running sender; the figures are ms of CPU
# (utime + stime of all the program's threads, from /proc/PID/stat) per 1,000 packets that
# arrived on the receiving interface while it was measured.
#
#   sudo bench/olad_compare.sh [--build DIR] [--rounds N] [--warm-up SEC] [--measure SEC]
#
#   --build DIR    the built tree with bench/bench_gui_load and tools/tessara-send (default: build)
#   --rounds N     rounds of olad, Tessara, bare loop (default 3)
#   --warm-up SEC  seconds each receiver runs before it is measured (default 15)
#   --measure SEC  seconds it is measured (default 10)
#
# Needs root (namespaces, veth, nice -15) and the packages ola, curl, jq and a C compiler.
# Everything runs in private network, PID and mount namespaces: a veth pair tx0 (10.231.0.1)
# -> rx0 (10.231.0.2) exists only there, and tessara-send --iface 10.231.0.1 sends 64 universes x
# 2 sources x 44 Hz (5,632 packets/s) of 638-byte data packets with changing levels (ramp) for
# the whole run. Nothing reaches the host's own interfaces. olad runs as nobody (it refuses root)
# with a config dir of its own, only its E1.31 plugin, DNS-SD off, HTTP on 127.0.0.1 only. The
# namespace's net.ipv4.igmp_max_memberships is raised to 1024: olad joins all its groups on one
# socket, and the default 20 would leave it 44 universes short.
#
# Each measured program runs at nice -15. For each, the script checks that /proc/net/igmp lists
# all 64 groups on rx0 while it runs (and none before it starts), that UdpRcvbufErrors did not
# move, and that the program itself heard every universe (olad: its HTTP get_dmx has levels for
# each; Tessara: its entries cover 64 universes; bare loop: the universes it counted). Packets
# are counted from rx0's rx_packets over the measured window, printed beside the sender's
# nominal rate x time and, where the program counts, its own count.
#
# Prints one line per program and round (beside it the same CPU from the scheduler's run time in
# ns, finer than ticks; under it the CPU per thread), then per round the ratios Tessara/olad and
# Tessara/bare. The load average (1 min) at the start and end of each measurement is in each
# line: other work on the machine makes the figures noisy, read them with it.
# When the script ends, in any way, the namespaces' processes end with it and its temp dir goes.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tools/olad_rig.sh
source "$here/tools/olad_rig.sh"
build=$here/build
rounds=3
warm_up=15
measure=10
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --warm-up) warm_up=$2; shift 2 ;;
    --measure) measure=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
universes=64
sources=2
rate=44
pps=$((universes * sources * rate))
gui_load=$build/bench/bench_gui_load
sender=$build/tools/tessara-send

for tool in olad ola_dev_info ola_patch curl jq cc unshare setpriv; do
  command -v $tool >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
for bin in "$gui_load" "$sender"; do
  [[ -x $bin ]] || { echo "$bin is not built" >&2; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "needs root: the namespaces, the veth pair, nice -15" >&2; exit 1; }

# Into namespaces of our own: the network one for the veth pair and olad, the PID one so that
# whatever is left ends with this script (its PID 1), the mount one for that namespace's /proc.
if [[ -z "${OLAD_COMPARE_IN_NS:-}" ]]; then
  exec unshare --net --pid --mount --fork --kill-child --mount-proc \
    env OLAD_COMPARE_IN_NS=1 "$0" --build "$build" --rounds "$rounds" --warm-up "$warm_up" \
    --measure "$measure"
fi

work=$(mktemp -d /tmp/tessara-olad-compare-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

olad_rig_veth_pair
for dev in tx0 rx0; do sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1" 2>/dev/null || true; done
sysctl -qw net.ipv4.igmp_max_memberships=1024

# The bare loop.
cat >"$work/bare.c" <<'EOF'
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t report_asked, stop_asked;
static void on_usr1(int sig) { (void)sig; report_asked = 1; }
static void on_term(int sig) { (void)sig; stop_asked = 1; }

// bare IFACE_ADDR UNIVERSES: joins 239.255.0.1.. on one socket, counts datagrams; SIGUSR1
// prints "datagrams distinct-universes-since-the-last-report".
int main(int argc, char **argv) {
  if (argc != 3) { fprintf(stderr, "usage: %s IFACE_ADDR UNIVERSES\n", argv[0]); return 2; }
  const int universes = atoi(argv[2]);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, bytes = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons(5568)};
  if (bind(fd, (struct sockaddr *)&any, sizeof any) != 0) { perror("bind"); return 1; }
  for (int u = 1; u <= universes; ++u) {
    struct ip_mreq mreq = {0};
    mreq.imr_multiaddr.s_addr = htonl(0xEFFF0000u | (unsigned)u);
    inet_pton(AF_INET, argv[1], &mreq.imr_interface);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      fprintf(stderr, "join of universe %d: %s\n", u, strerror(errno));
      return 1;
    }
  }
  struct sigaction sa = {0};
  sa.sa_handler = on_usr1;  // no SA_RESTART: recv comes back at once with EINTR
  sigaction(SIGUSR1, &sa, NULL);
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  unsigned long long count = 0;
  static unsigned char heard[64000];
  unsigned char buffer[2048];
  while (!stop_asked) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 114) {
      ++count;
      heard[(buffer[113] << 8 | buffer[114]) % 64000] = 1;  // the framing layer's universe
    }
    if (report_asked) {
      report_asked = 0;
      int distinct = 0;
      for (int u = 0; u < 64000; ++u) distinct += heard[u];
      printf("%llu %d\n", count, distinct);
      fflush(stdout);
      memset(heard, 0, sizeof heard);
    }
  }
  return 0;
}
EOF
cc -O2 -o "$work/bare" "$work/bare.c"

# olad's config: the E1.31 plugin alone, on rx0's address, 64 input ports.
olad_conf=$work/olad-conf
mkdir "$olad_conf"
olad_rig_config "$olad_conf" "input_ports = $universes" "output_ports = 0"
chown -R nobody:nogroup "$olad_conf"

# The traffic, for the whole run.
"$sender" --iface 10.231.0.1 -u "1-$universes" -s "$sources" -r "$rate" -n Desk --pattern ramp \
  -q >"$work/sender.log" 2>&1 &
sender_pid=$!
pids+=("$sender_pid")
sleep 2
kill -0 "$sender_pid" 2>/dev/null || { echo "tessara-send stopped:"; cat "$work/sender.log"; exit 1; }

ticks=$(getconf CLK_TCK)
# sampled=(time rx0-packets cpu-ticks run-ns) of PID, with builtins only, close together in time:
# the CPU of all its threads (utime + stime in /proc/PID/stat, in ticks), the same from the
# scheduler in ns (the run time of the threads there are now), the packets rx0 has received.
sample() {
  local stat name packets t run ns=0
  for t in /proc/"$1"/task/*/schedstat; do
    read -r run _ <"$t" && ns=$((ns + run))
  done
  read -ra stat <"/proc/$1/stat"
  while read -r name _ packets _; do
    [[ $name == rx0: ]] && break
  done </proc/net/dev
  sampled=("$EPOCHREALTIME" "$packets" $((stat[13] + stat[14])) "$ns" "${stat[18]}")
}
rcvbuf_errors() { awk '/^Udp:/ { if (++n == 1) for (i = 1; i <= NF; i++) col[$i] = i; else print $col["RcvbufErrors"] }' /proc/net/snmp; }
load1() { cut -d' ' -f1 /proc/loadavg; }
# The universes (1..N) whose groups /proc/net/igmp lists on rx0.
groups_on_rx0() {
  # A group shows as its four bytes in reverse order: 239.255.0.1 is 0100FFEF.
  awk -v max="$universes" '
    BEGIN { for (u = 1; u <= max; u++) wanted[sprintf("%02X%02XFFEF", u % 256, int(u / 256))] = 1 }
    /^[0-9]/ { dev = $2 }
    dev == "rx0" && ($1 in wanted) { n++ }
    END { print n + 0 }' /proc/net/igmp
}

# "tid name run-ns" of each of PID's threads.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(tr ' ' _ <"$t/comm" 2>/dev/null) $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
  done
}
# The threads' shares of the measured window, largest first, as "name ms".
thread_split() {
  awk 'NR == FNR { start[$1] = $3; next }
    { ms = ($3 - start[$1]) / 1e6; if (ms >= 0.5) printf "%s %.0f ms\n", $2, ms }' "$1" "$2" |
    sort -k2 -nr | awk '{ printf "%s%s %s %s", sep, $1, $2, $3; sep = ", " } END { print "" }'
}

# Measures PID after the warm-up: sets cpu_ms, packets, groups, rcvbuf, load_start, load_end.
measure_pid() {
  local pid=$1 err0 start
  sleep "$warm_up"
  kill -0 "$pid" 2>/dev/null || { echo "the receiver stopped during the warm-up" >&2; return 1; }
  groups=$(groups_on_rx0)
  load_start=$(load1)
  err0=$(rcvbuf_errors)
  threads "$pid" >"$work/threads.start"
  [[ -n ${on_measure_start:-} ]] && $on_measure_start
  sample "$pid"
  start=("${sampled[@]}")
  sleep "$measure"
  sample "$pid"
  [[ -n ${on_measure_end:-} ]] && $on_measure_end
  threads "$pid" >"$work/threads.end"
  rcvbuf=$(($(rcvbuf_errors) - err0))
  load_end=$(load1)
  packets=$((sampled[1] - start[1]))
  niceness=${sampled[4]}
  cpu_ms=$(awk -v t=$((sampled[2] - start[2])) -v hz="$ticks" 'BEGIN { printf "%.1f", t * 1000 / hz }')
  run_ms=$(awk -v n=$((sampled[3] - start[3])) 'BEGIN { printf "%.1f", n / 1e6 }')
  seconds=$(awk -v a="${start[0]}" -v b="${sampled[0]}" 'BEGIN { printf "%.3f", b - a }')
  split=$(thread_split "$work/threads.start" "$work/threads.end")
}

# Before a receiver starts, the previous one's memberships must be gone.
no_groups_left() {
  for _ in $(seq 50); do
    [[ $(groups_on_rx0) -eq 0 ]] && return 0
    sleep 0.1
  done
  echo "groups still joined on rx0 before the next receiver: $(groups_on_rx0)" >&2
  return 1
}

per_1k() { awk -v ms="$1" -v p="$2" 'BEGIN { printf "%.3f", ms * 1000 / p }'; }
report() {
  local name=$1 heard=$2 own=$3
  printf '%-8s round %d: %7.3f ms/1k packets  (cpu %s ms, scheduler %s ms = %.3f ms/1k; %d packets on rx0 in %s s, nominal %d, own count %s; groups on rx0 %d/%d, universes heard %s/%d, rcvbuf errors %d, nice %s, load %s -> %s)\n' \
    "$name" "$round" "$(per_1k "$cpu_ms" "$packets")" "$cpu_ms" "$run_ms" \
    "$(per_1k "$run_ms" "$packets")" "$packets" "$seconds" \
    "$(awk -v p="$pps" -v s="$seconds" 'BEGIN { printf "%d", p * s }')" "$own" "$groups" \
    "$universes" "$heard" "$universes" "$rcvbuf" "$niceness" "$load_start" "$load_end"
  echo "         threads: $split"
  if [[ $groups -ne $universes || $heard != "$universes" || $rcvbuf -ne 0 ]]; then
    echo "  !! $name did not receive every group cleanly in round $round" >&2
    failures=$((failures + 1))
  fi
}

# The frames olad took into its universes (its HTTP /debug: universe-dmx-frames, per universe).
olad_frames() {
  curl -fsS http://127.0.0.1:9090/debug |
    awk '/^universe-dmx-frames:/ { for (i = 3; i <= NF; i++) { split($i, a, ":"); s += a[2] } }
      END { printf "%d", s }'
}
olad_frames_start() { frames_start=$(olad_frames); }
olad_frames_end() { frames_end=$(olad_frames); }
run_olad() {
  no_groups_left
  nice -n -15 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    olad -c "$olad_conf" -l 2 --no-register-with-dns-sd -i 127.0.0.1 >"$work/olad.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local device
  device=$(olad_rig_device "$work/olad.log") || exit 1
  for ((u = 1; u <= universes; u++)); do
    ola_patch -d "$device" -p $((u - 1)) -i -u "$u"
  done
  on_measure_start=olad_frames_start on_measure_end=olad_frames_end
  measure_pid "$pid"
  local heard=0
  for ((u = 1; u <= universes; u++)); do
    [[ $(curl -fsS "http://127.0.0.1:9090/get_dmx?u=$u" | jq '.dmx | length') -gt 0 ]] &&
      heard=$((heard + 1))
  done
  ms_olad=$(per_1k "$cpu_ms" "$packets")
  report olad "$heard" "$((frames_end - frames_start)) frames into its universes"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

run_tessara() {
  no_groups_left
  # Its own figures cover warm-up + 0.5 s to the end of a window a little longer than ours.
  nice -n -15 env QT_QPA_PLATFORM=offscreen "$gui_load" --iface 10.231.0.2 --no-select \
    --no-probes --warm-up "$((warm_up + 1))" --duration "$measure" >"$work/gui.json" \
    2>"$work/gui.log" &
  local pid=$!
  pids+=("$pid")
  on_measure_start="" on_measure_end=""
  measure_pid "$pid"
  wait "$pid" || { echo "bench_gui_load failed:"; cat "$work/gui.log"; exit 1; }
  local heard own
  # Its log goes to stdout too: the figures are the first JSON line.
  grep -m1 '^{' "$work/gui.json" >"$work/gui.figures" || { echo "no figures from bench_gui_load"; exit 1; }
  heard=$(jq '.universes' "$work/gui.figures")
  own=$(jq -r '"\(.datagrams) in all (kernel drops \(.kernel_drops), late drops \(.late_drops)), its own cpu \(.process_cores * .seconds * 1000 | floor) ms in \(.seconds) s"' "$work/gui.figures")
  ms_tessara=$(per_1k "$cpu_ms" "$packets")
  report tessara "$heard" "$own"
}

bare_report_start() { kill -USR1 "$bare_pid"; }
bare_report_end() { kill -USR1 "$bare_pid"; }
run_bare() {
  no_groups_left
  nice -n -15 "$work/bare" 10.231.0.2 "$universes" >"$work/bare.out" 2>&1 &
  bare_pid=$!
  pids+=("$bare_pid")
  on_measure_start=bare_report_start on_measure_end=bare_report_end
  measure_pid "$bare_pid"
  sleep 0.2
  kill "$bare_pid"
  wait "$bare_pid" 2>/dev/null || true
  local first second
  first=$(sed -n 1p "$work/bare.out" | cut -d' ' -f1)
  second=$(sed -n 2p "$work/bare.out")
  ms_bare=$(per_1k "$cpu_ms" "$packets")
  report bare "${second#* }" "$((${second% *} - first))"
}

echo "olad $(olad --version 2>&1 | sed 's/.* //'); $universes universes x $sources sources x $rate Hz = $pps packets/s on rx0;" \
  "warm-up $warm_up s, measured $measure s, nice -15; $(nproc) CPUs"
failures=0
summary=()
for ((round = 1; round <= rounds; round++)); do
  run_olad
  run_tessara
  run_bare
  summary+=("round $round: olad $ms_olad, tessara $ms_tessara, bare $ms_bare ms/1k; tessara/olad $(awk -v a="$ms_tessara" -v b="$ms_olad" 'BEGIN { printf "%.2f", a / b }'), tessara/bare $(awk -v a="$ms_tessara" -v b="$ms_bare" 'BEGIN { printf "%.2f", a / b }')")
done
kill -0 "$sender_pid" 2>/dev/null || { echo "tessara-send stopped during the run" >&2; failures=$((failures + 1)); }
printf '%s\n' "${summary[@]}"
if [[ $failures -gt 0 ]]; then
  echo "$failures measurement(s) did not receive every group cleanly: see the lines marked !!" >&2
  exit 1
fi
