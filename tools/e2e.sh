#!/usr/bin/env bash
# Runs the built program as a user would, with real traffic, and checks its debug log:
# start-up lines, a new source, status lines each second, the timeout after the sender stops,
# and the shutdown line after SIGTERM; then checks that without --debug no file is written.
# Everything runs in a private network namespace (needs root or unprivileged user namespaces).
#   tools/e2e.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program's saved settings go to the scratch folder, not the user's.
export XDG_CONFIG_HOME="$work/config"
cp "$build/tessara" "$work/tessara"
send="$PWD/$build/tools/tessara-send"

netns() {
  if [[ $(id -u) -eq 0 ]]; then unshare -n "$@"; else unshare -rn "$@"; fi
}

netns sh -c '
  set -e
  ip link set lo up
  QT_QPA_PLATFORM=offscreen "$1/tessara" --debug >"$1/stdout.txt" 2>"$1/stderr.txt" &
  app=$!
  sleep 1
  "$2" -u 1 --source-ip 127.0.0.2 -n "Desk A" -p 120 -r 30 -d 2 -q --pattern ramp
  sleep 4.5
  kill -TERM $app
  wait $app
  echo "exit status: $?"
' sh "$work" "$send"

log="$work/tessara_debug.log"
fail=0
expect() {
  local pattern=$1 file=$2
  if grep -q -E -- "$pattern" "$file"; then
    echo "ok    $(basename "$file"): $pattern"
  else
    echo "FAIL  $(basename "$file"): $pattern"
    fail=1
  fi
}
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
for f in "$log" "$work/stdout.txt"; do
  expect "${stamp}\[STARTUP\] Log initialized: $work/tessara_debug.log\$" "$f"
  expect "${stamp}\[STARTUP\] Tessara 起動  NICs: lo=127.0.0.1\$" "$f"
  expect "${stamp}\[NEW_SRC\] U1 src=127.0.0.2 name='Desk A' priority=120 cid=[0-9a-f]{16} \(total sources for U1: 1\)\$" "$f"
  expect "${stamp}\[PACKET\] U1 src=127.0.0.2 pps=(29|30|31)\.0 last_seen=0\.[0-9]{2}s ago\$" "$f"
  expect "${stamp}\[TIMEOUT\] U1 src=127.0.0.2 last_seen=3\.[0-9]{2}s ago threshold=3\.0s\$" "$f"
  expect "${stamp}\[SHUTDOWN\] アプリ終了\$" "$f"
done
echo "--- log ($(grep -c PACKET "$log") status lines)"
grep -v PACKET "$log" || true
[[ -s "$work/stderr.txt" ]] && { echo "--- stderr"; cat "$work/stderr.txt"; }

rm -f "$log"
netns sh -c 'ip link set lo up; QT_QPA_PLATFORM=offscreen "$1/tessara" & app=$!; sleep 1; kill -TERM $app; wait $app' sh "$work" >/dev/null 2>&1
if [[ -e "$log" ]]; then
  echo "FAIL  a run without --debug wrote $log"
  fail=1
else
  echo "ok    a run without --debug writes no log file"
fi
exit $fail
