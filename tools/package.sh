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
# Debian's hardening flags (fortified functions, stack protector, PIE, full RELRO), as a Debian build
# of the package would use them.
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
export CPPFLAGS=${CPPFLAGS:-$(dpkg-buildflags --get CPPFLAGS)}
export CXXFLAGS=${CXXFLAGS:-"$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"}
export LDFLAGS=${LDFLAGS:-$(dpkg-buildflags --get LDFLAGS)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARA_BUILD_TESTS=OFF \
  -DTESSARA_WERROR="$([[ "${CI:-}" == true ]] && echo ON || echo OFF)" "$@" >/dev/null
cmake --build "$build_dir" --target package

rm -rf dist
mkdir -p dist
cp "$build_dir"/*.deb dist/
ls -l dist/
