#!/usr/bin/env bash
# Makes docs/network.png and docs/network_tooltip.png: the main window with the Network panel,
# under Xvfb in a private network namespace. The scene: consoles on universes 1-3 with a tie on
# universe 1, a Japanese name on 4, a media server that stops cleanly on 10, a source that
# vanishes on 20, universe 50 sent to the group of universe 99 and universe 30 sent by unicast.
#   tools/screenshot_network.sh [build-dir]     (needs root, Xvfb, xdotool and ImageMagick)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out="$PWD/docs/network.png"
tip="$PWD/docs/network_tooltip.png"
raw="$PWD/tools/sacn_datagram.py"
mkdir -p docs

unshare -n sh -c '
  set -e
  ip link set lo up
  build=$1 out=$2 tip=$3 raw=$4
  send=$build/tools/tessara-send
  config=$(mktemp -d)
  Xvfb :79 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill \$xvfb 2>/dev/null; rm -rf \$config" EXIT
  export DISPLAY=:79 XDG_CONFIG_HOME=$config
  sleep 1
  "$build/tessara" >/dev/null 2>&1 &
  app=$!
  sleep 1.5
  "$send" -q -u 10 --source-ip 127.0.0.6 -n "Media server" -p 100 -d 5 --terminate &
  "$send" -q -u 20 --source-ip 127.0.0.8 -n "Hazer DMX" -p 100 -r 20 -d 2 &
  "$send" -q -u 1-3 --source-ip 127.0.0.2 -n "Main console" -p 100 --pattern ramp -r 30 -d 40 &
  "$send" -q -u 1 --source-ip 127.0.0.3 -n "Backup console" -p 100 --level 200 -r 30 -d 40 &
  "$send" -q -u 4 --source-ip 127.0.0.5 -n "照明卓 B（舞台袖）" -p 100 --slots 24 -r 10 -d 40 &
  python3 "$raw" 239.255.0.99 50 "Pixel driver" 800 20 127.0.0.10 &
  python3 "$raw" 127.0.0.1 30 "Fog controller" 800 20 127.0.0.11 &
  win=$(xdotool search --sync --name "^Tessara" | head -n 1)
  xdotool windowmove "$win" 0 0 windowsize "$win" 1600 1000
  sleep 2
  # View menu: Network (the fourth entry).
  xdotool mousemove 60 9 click 1
  sleep 0.5
  xdotool mousemove 100 95 click 1
  sleep 8
  import -window root "$out"
  # Hover universe 1 on the map (its cell at the top left) for its tooltip.
  xdotool mousemove 59 644
  sleep 0.3
  xdotool mousemove_relative 1 0
  sleep 2.5
  import -window root "$tip"
  kill -TERM $app
  wait $app || true
' sh "$build" "$out" "$tip" "$raw"
echo "wrote $out"
