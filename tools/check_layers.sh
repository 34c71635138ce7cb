#!/usr/bin/env bash
# Fails when a source folder includes a folder that is not below it:
# base < e131 < net < monitor < ui < app.
set -euo pipefail
cd "$(dirname "$0")/../src"
order=(base e131 net monitor ui app)
rank() { local i; for i in "${!order[@]}"; do [[ ${order[$i]} == "$1" ]] && echo "$i" && return; done; echo -1; }
status=0
for dir in "${order[@]}"; do
  mine=$(rank "$dir")
  while IFS=: read -r file _ inc; do
    target=${inc#*\"}; target=${target%%/*}
    theirs=$(rank "$target")
    if (( theirs < 0 || theirs > mine )); then
      echo "$file includes $target/, which is not below $dir/"
      status=1
    fi
  done < <(grep -rn '^#include "' "$dir" || true)
done
exit $status
