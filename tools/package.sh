#!/usr/bin/env bash
# Builds the Debian packages (tessara, tessara-tools) from a fresh build folder and puts them in
# dist/. Installs what building them needs, when missing. Extra arguments go to CMake's configure
# step, e.g. -DTESSARA_HOMEPAGE=https://...
#   tools/package.sh && sudo apt install ./dist/tessara_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
TESSARA_WITH_PACKAGING=1 ./tools/deps.sh

build_dir=${BUILD_DIR:-build-package}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
rm -rf "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARA_BUILD_TESTS=OFF \
  -DTESSARA_WERROR="$([[ "${CI:-}" == true ]] && echo ON || echo OFF)" "$@" >/dev/null
cmake --build "$build_dir" --target package

rm -rf dist
mkdir -p dist
cp "$build_dir"/*.deb dist/
ls -l dist/
