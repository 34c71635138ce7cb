#!/usr/bin/env bash
# Makes docs/flicker_finder.png and docs/scope.png at 1280 × 720, under Xvfb in a private network
# namespace. tools/scope_scene.py plays a console on universe 1 (a fade, a steady level with a
# one-packet dip at 6 s and at 15 s, a 16-bit ramp, a square, packets lost at 11 s); at 8 s a
# busking desk at priority 120 takes the universe over for 4 s and ends its stream.
# The flicker finder is armed on universe 1 from the View menu; the scope's traces are added from
# the grid's context menu ("Add to scope"), then it shows the last 30 s from the history with
# cursor A in the takeover and cursor B after it.
#   tools/screenshot_scope.sh [build-dir]     (needs root, Xvfb, xdotool and ImageMagick)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
tools="$PWD/tools"
docs="$PWD/docs"
mkdir -p docs

unshare -n sh -c '
  set -e
  ip link set lo up
  build=$1 tools=$2 docs=$3
  config=$(mktemp -d)
  Xvfb :79 -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill \$xvfb 2>/dev/null; rm -rf \$config" EXIT
  export DISPLAY=:79 XDG_CONFIG_HOME=$config
  sleep 1
  "$build/tessara" >/dev/null 2>&1 &
  app=$!
  win=$(xdotool search --sync --name "^Tessara" | head -n 1)
  xdotool windowmove "$win" 0 0 windowsize "$win" 1280 720
  sleep 1
  python3 "$tools/scope_scene.py" 26 &
  scene=$!
  sleep 1.5
  # The entry of universe 1, then View ▸ Flicker finder ▸ Arm on the selected universe.
  xdotool mousemove 60 140 click 1
  sleep 0.5
  xdotool mousemove 67 9 click 1
  sleep 0.5
  xdotool mousemove 130 225
  sleep 0.7
  xdotool mousemove 390 225 click 1
  sleep 5
  "$build/tools/tessara-send" -q -u 1 --source-ip 127.0.0.3 -n "Busking desk" -p 120 --level 90 \
    --slots 8 -d 4 --terminate &
  sleep 9.5
  xdotool mousemove 700 400
  sleep 0.5
  import -window root "$docs/flicker_finder.png"

  # Right click on a tile (x y), then the menu entry n (1: this source, 2: merged, 3: 16-bit).
  add() {
    xdotool mousemove "$1" 112 click 3
    sleep 0.7
    xdotool mousemove $(($1 + 60)) $((101 + 22 * $2)) click 1
    sleep 0.7
  }
  add 329 2
  scope=$(xdotool search --sync --name "^Scope$" | head -n 1)
  xdotool windowmove "$scope" 1300 0
  sleep 0.5
  add 301 2
  add 357 3
  add 413 1
  wait $scene
  sleep 1
  xdotool windowmove "$scope" 0 0 windowsize "$scope" 1280 720
  sleep 1
  # History, 30 s: one turn of the wheel over each combo box.
  xdotool mousemove 85 16 click 5
  sleep 0.5
  xdotool mousemove 173 16 click 5
  sleep 1.5
  # The plot spans x 50 to 920 for 30 s ending with the scene (at 26 s): A at 9.5 s, B at 13.5 s.
  xdotool mousemove 442 300 click 1
  xdotool mousemove 558 300 click 3
  xdotool mousemove 1100 500
  sleep 1
  import -window root "$docs/scope.png"
  kill -TERM $app
  wait $app || true
' sh "$build" "$tools" "$docs"
echo "wrote $docs/flicker_finder.png and $docs/scope.png"
