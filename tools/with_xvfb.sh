#!/usr/bin/env bash
# Runs a command against an X server of its own: Xvfb on the first free display from :90, with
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

display=""
for n in $(seq 90 189); do
  # A display is taken while its lock file or socket is there.
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then
    Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb=$!
    for _ in $(seq 1 100); do
      [[ -S /tmp/.X11-unix/X$n ]] && break
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.05
    done
    if [[ -S /tmp/.X11-unix/X$n ]] && kill -0 "$xvfb" 2>/dev/null; then
      display=":$n"
      break
    fi
    # Taken by another run in the meantime: the next one.
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
done
if [[ -z "$display" ]]; then
  echo "no free X display in :90 to :189" >&2
  exit 1
fi
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true' EXIT
DISPLAY=$display QT_QPA_PLATFORM=xcb "$@"
