#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <dir> <build-type> [cmake options...]
# CMake's configure output goes to <dir>/configure.log, the build's to
# <dir>/build.log (and to standard output too, unless KV_BUILD_QUIET=1). When
# a step fails, its name and the compiler's or CMake's error lines are shown
# on standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/steps.sh"
dir="$1"; type="$2"; shift 2
mkdir -p "$dir"

failed() {
  echo "build.sh: step \"$1\" failed in $dir (exit $2); $3:" >&2
  kv_show_errors "$4"
  echo "build.sh: the whole output is in $4" >&2
  exit "$2"
}

rc=0
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >"$dir/configure.log" 2>&1 || rc=$?
((rc == 0)) || failed configure "$rc" "CMake's errors" "$dir/configure.log"

if [[ ${KV_BUILD_QUIET:-} == 1 ]]; then
  cmake --build "$dir" --parallel "$(nproc)" >"$dir/build.log" 2>&1 || rc=$?
else
  cmake --build "$dir" --parallel "$(nproc)" 2>&1 | tee "$dir/build.log" || rc=$?
fi
((rc == 0)) || failed build "$rc" "the compiler's errors" "$dir/build.log"
