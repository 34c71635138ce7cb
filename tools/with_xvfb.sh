#!/usr/bin/env bash
# Runs a command against an X server of its own: Xvfb on a display it finds free, with
# one screen of the given size, stopped when the command ends.
#   tools/with_xvfb.sh 1280x720 command [args...]
# Without Xvfb it exits with 77, which CTest reports as skipped; under CI (CI=true) Xvfb must be
# there, and its absence fails.
set -euo pipefail
size=$1
shift
if ! command -v Xvfb >/dev/null; then
  if [[ "${CI:-}" == true ]]; then
    echo "Xvfb is missing (tools/deps.sh installs it)" >&2
    exit 1
  fi
  echo "Xvfb is missing: skipped" >&2
  exit 77
fi

# Xvfb takes the first free display itself and writes its number once it accepts connections:
# runs started together never share one (a test would then see another run's screen size).
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$ready" >/dev/null 2>&1 &
xvfb=$!
display=""
for _ in $(seq 1 200); do
  if [[ -s "$ready" ]] && grep -q . "$ready"; then
    display=":$(tr -dc 0-9 <"$ready")"
    break
  fi
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
rm -f "$ready"
if [[ -z "$display" || "$display" == ":" ]]; then
  kill "$xvfb" 2>/dev/null || true
  echo "Xvfb did not start" >&2
  exit 1
fi
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true' EXIT
DISPLAY=$display QT_QPA_PLATFORM=xcb "$@"
