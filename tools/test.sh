#!/usr/bin/env bash
# Installs what is missing, builds Tessara with its tests and runs them all.
#   BUILD_DIR=build-asan TESSARA_SANITIZE=address tools/test.sh   (ASan+UBSan)
#   BUILD_DIR=build-tsan TESSARA_SANITIZE=thread tools/test.sh    (TSan)
# As root, the tests run in a private network namespace with only the loop-back interface, so
# nothing they send can leave the machine; otherwise they stay on 127.0.0.1 by themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh

build_dir=${BUILD_DIR:-build}
# Cache hits across clones and build folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
sanitize=${TESSARA_SANITIZE:-}
build_type=RelWithDebInfo
[[ -n "$sanitize" ]] && build_type=Debug
werror=OFF
[[ "${CI:-}" == true ]] && werror=ON
# Sanitizer builds, and every build in CI, keep line tables only: full debug information made
# a sanitizer build take over 5 GB of disk.
debug_info=${TESSARA_DEBUG_INFO:-}
[[ -z "$debug_info" && ( -n "$sanitize" || "${CI:-}" == true ) ]] && debug_info=lines

# compile_commands.json: tools/tidy.sh reads the plain build's.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DTESSARA_SANITIZE="$sanitize" -DTESSARA_DEBUG_INFO="$debug_info" -DTESSARA_WERROR="$werror" \
  -DTESSARA_BUILD_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build_dir"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan.supp}

ctest_cmd="ctest --test-dir '$build_dir' --output-on-failure -j2"
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "ip link set lo up && $ctest_cmd"
fi
exec sh -c "$ctest_cmd"
