#!/usr/bin/env bash
# Installs what is missing, builds Tessara into build/ and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tessara
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "Tessara is built at build/tessara, but there is no display to open its window on" >&2
  echo "(DISPLAY and WAYLAND_DISPLAY are unset). Run it from a desktop session." >&2
  exit 1
fi
exec ./build/tessara "$@"
