#!/usr/bin/env bash
# Runs the backend benchmark in the test virtual machine (two processors) and
# prints its figures: bash tests/vm/bench_kmod.sh <build-folder> [kernel]
# where the kernel is one of this release's (scripts/vm-kernel.sh --kernels; its default unless given).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench_kmod.sh <build-folder> [kernel]}" && pwd)"
kernel="${2:-$("$here/../../scripts/vm-kernel.sh" --kernels | sed -n 1p)}"
KV_VM_KERNEL="$kernel" KV_VM_SMP=2 bash "$here/vm_run.sh" "$build/tests/vm/work/bench_backends_$kernel" 300 \
  "$here/scenarios/bench_backends.sh" \
  KVVM_TOOL="$build/tests/vm/kvvm_tool" KV_BINARY="$build/korvanteth" KV_KMOD_SRC="$here/../../kmod" |
  grep -E '^(bench|FAIL|vm:)'
