#!/usr/bin/env bash
# Runs the desktop benchmark in the test virtual machine (a display, four
# processors) and prints its figures: bash tests/vm/bench_desktop.sh <build-folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench_desktop.sh <build-folder>}" && pwd)"
KV_VM_DISPLAY=1 KV_VM_SMP=4 bash "$here/vm_run.sh" "$build/tests/vm/work/bench_desktop" 600 \
  "$here/scenarios/bench_desktop.sh" \
  KVVM_TOOL="$build/tests/vm/kvvm_tool" KVVM_STAMP="$build/tests/vm/kvvm_stamp" \
  KV_BINARY="$build/korvanteth" KV_KMOD_SRC="$here/../../kmod" |
  grep -E '^(bench|FAIL|vm:)'
