#!/usr/bin/env bash
# Makes docs/screenshot.png: Tessara under Xvfb, in a private network namespace, receiving a few
# universes from tessara-send: two sources in conflict, one below priority, one timed out.
#   tools/screenshot.sh [build-dir]     (needs root, Xvfb, xdotool and ImageMagick's import)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out="$PWD/docs/screenshot.png"
mkdir -p docs

unshare -n sh -c '
  set -e
  ip link set lo up
  build=$1 out=$2
  send=$build/tools/tessara-send
  Xvfb :77 -screen 0 1200x720x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill \$xvfb 2>/dev/null" EXIT
  export DISPLAY=:77
  sleep 1
  # Default settings, and none saved to the user'"'"'s: the picture is always the same one.
  XDG_CONFIG_HOME=$(mktemp -d) "$build/tessara" >/dev/null 2>&1 &
  app=$!
  sleep 1.5
  "$send" -q -u 10 --source-ip 127.0.0.6 -n "Media server" -p 100 -d 1 &
  "$send" -q -u 1-3 --source-ip 127.0.0.2 -n "Main console" -p 100 --pattern ramp -r 30 -d 20 &
  "$send" -q -u 1 --source-ip 127.0.0.3 -n "Backup console" -p 100 --level 200 -r 30 -d 20 &
  "$send" -q -u 2 --source-ip 127.0.0.4 -n "Tracking backup" -p 50 --level 64 -r 30 -d 20 &
  "$send" -q -u 4 --source-ip 127.0.0.5 -n "Haze & fans" -p 100 --slots 24 --pattern chase -r 10 -d 20 &
  win=$(xdotool search --sync --name "^Tessara" | head -n 1)
  xdotool windowmove "$win" 0 0 windowsize "$win" 1200 720
  sleep 5
  # Select the first entry of the list (universe 1, main console).
  xdotool mousemove --window "$win" 130 140 click 1
  sleep 1
  import -window root "$out"
  kill -TERM $app
  wait $app || true
' sh "$build" "$out"
echo "wrote $out"
