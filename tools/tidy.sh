#!/usr/bin/env bash
# clang-tidy with the checks in .clang-tidy over our sources, from the compile commands of the
# plain build that tools/test.sh configures; any finding fails. Two files at a time.
#   tools/tidy.sh                        src/ (what CI checks)
#   TIDY_DIRS="src tests" tools/tidy.sh  the tests as well: twice the time, and not clean yet
#   BUILD_DIR=... JOBS=...               another build folder, another number of parallel runs
# Qt's generated sources (the build folder's *_autogen/) are not checked, and findings in
# headers are shown for our own headers only (HeaderFilterRegex in .clang-tidy).
# The compile commands carry -Wall -Wextra -Wpedantic -Werror, so what clang itself warns about
# (beyond GCC) fails the run as well.
set -euo pipefail
cd "$(dirname "$0")/.."
TESSARA_WITH_TIDY=1 ./tools/deps.sh

root=$PWD
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-2}
dirs=${TIDY_DIRS:-src}
if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  echo "tidy: no $build_dir/compile_commands.json; run tools/test.sh first" >&2
  exit 1
fi

# One regular expression for the files to check: sources under the listed folders of this tree.
# The build folder lies inside the tree too, but its generated files are not under these paths.
pattern="^${root}/($(tr ' ' '|' <<<"$dirs"))/.*\.cpp$"
started=$(date +%s)
status=0
run-clang-tidy-14 -quiet -j "$jobs" -p "$build_dir" "$pattern" || status=$?
echo "tidy: $dirs in $(($(date +%s) - started)) s, exit status $status"
exit "$status"
