#!/usr/bin/env bash
# Makes docs/replay.png: the main window replaying a capture, with the replay bar and the events
# panel. The capture is recorded first by tessara-probe from tessara-send (a console, its backup
# at the same priority, a media server that stops), all under Xvfb in a private network
# namespace.
#   tools/screenshot_replay.sh [build-dir]     (needs root, Xvfb, xdotool and ImageMagick)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out="$PWD/docs/replay.png"
mkdir -p docs

unshare -n sh -c '
  set -e
  ip link set lo up
  build=$1 out=$2
  send=$build/tools/tessara-send
  work=$(mktemp -d)
  capture=$work/friday-show.pcap
  trap "rm -rf \$work" EXIT
  "$build/tools/tessara-probe" --iface 127.0.0.1 --universes 1-12 --record "$capture" \
    --duration 9 >/dev/null 2>&1 &
  probe=$!
  sleep 1
  "$send" -q -u 1-3 --source-ip 127.0.0.2 -n "Main console" -p 100 --pattern ramp -r 30 -d 7 &
  "$send" -q -u 1 --source-ip 127.0.0.3 -n "Backup console" -p 100 --level 200 --slots 96 -r 30 -d 7 &
  "$send" -q -u 10 --source-ip 127.0.0.6 -n "Media server" -p 100 -d 3 --terminate &
  wait $probe
  Xvfb :79 -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill \$xvfb 2>/dev/null; rm -rf \$work" EXIT
  export DISPLAY=:79 XDG_CONFIG_HOME=$work
  sleep 1
  "$build/tessara" >/dev/null 2>&1 &
  app=$!
  win=$(xdotool search --sync --name "^Tessara" | head -n 1)
  xdotool windowmove "$win" 0 0 windowsize "$win" 1400 900
  sleep 1.5
  # View menu, third entry: Events.
  xdotool mousemove 60 9 click 1
  sleep 0.5
  xdotool mousemove 100 73 click 1
  sleep 0.5
  test -s "$capture"
  # File > Open capture..., the path typed into the dialog.
  xdotool mousemove 20 9 click 1
  sleep 0.5
  xdotool mousemove 80 73 click 1
  sleep 2
  xdotool type --delay 5 "$capture"
  xdotool key Return
  sleep 4.5
  # Select the first entry of the list.
  xdotool mousemove --window "$win" 130 140 click 1
  sleep 1
  import -window root "$out"
  kill -TERM $app
  wait $app || true
' sh "$build" "$out"
echo "wrote $out"
