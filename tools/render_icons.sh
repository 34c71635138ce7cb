#!/usr/bin/env bash
# Renders packaging/icons/tessara.svg into the PNG sizes that are committed beside it (run after
# changing the drawing). Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../packaging/icons"
for size in 48 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png tessara.svg >"tessara-$size.png.tmp"
  mv "tessara-$size.png.tmp" "tessara-$size.png"
done
