#!/usr/bin/env bash
# Makes docs/diagnostics.png: the main window with the sources table, the universe output and the
# events, tabs below the grid (the events in front), under Xvfb in a private network namespace,
# fed by tessara-send: a tie at priority 100, a backup below it, a source that stops cleanly.
#   tools/screenshot_diagnostics.sh [build-dir]     (needs root, Xvfb, xdotool and ImageMagick)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out="$PWD/docs/diagnostics.png"
mkdir -p docs

unshare -n sh -c '
  set -e
  ip link set lo up
  build=$1 out=$2
  send=$build/tools/tessara-send
  config=$(mktemp -d)
  Xvfb :78 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill \$xvfb 2>/dev/null; rm -rf \$config" EXIT
  export DISPLAY=:78 XDG_CONFIG_HOME=$config
  sleep 1
  "$build/tessara" >/dev/null 2>&1 &
  app=$!
  sleep 1.5
  "$send" -q -u 10 --source-ip 127.0.0.6 -n "Media server" -p 100 -d 2 --terminate &
  "$send" -q -u 1-3 --source-ip 127.0.0.2 -n "Main console" -p 100 --pattern ramp -r 30 -d 30 &
  "$send" -q -u 1 --source-ip 127.0.0.3 -n "Backup console" -p 100 --level 200 --slots 96 -r 30 -d 30 &
  "$send" -q -u 1 --source-ip 127.0.0.7 -n "Tracking backup" -p 90 --level 64 -r 30 -d 30 &
  "$send" -q -u 4 --source-ip 127.0.0.5 -n "照明卓 B（舞台袖）" -p 100 --slots 24 --pattern chase -r 10 -d 30 &
  win=$(xdotool search --sync --name "^Tessara" | head -n 1)
  xdotool windowmove "$win" 0 0 windowsize "$win" 1600 1000
  sleep 2
  # View menu: Sources table, Universe output, Events (the first three entries).
  for y in 29 51 73; do
    xdotool mousemove 60 9 click 1
    sleep 0.5
    xdotool mousemove 100 $y click 1
    sleep 0.5
  done
  sleep 4
  # Select the first entry of the list (universe 1, main console).
  xdotool mousemove --window "$win" 130 140 click 1
  sleep 1
  import -window root "$out"
  kill -TERM $app
  wait $app || true
' sh "$build" "$out"
echo "wrote $out"
