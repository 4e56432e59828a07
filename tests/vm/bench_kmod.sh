#!/usr/bin/env bash
# Runs the backend benchmark in the test virtual machine and prints its
# figures: bash tests/vm/bench_kmod.sh <build-folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench_kmod.sh <build-folder>}" && pwd)"
bash "$here/vm_run.sh" "$build/tests/vm/work/bench_backends" 300 "$here/scenarios/bench_backends.sh" \
  KVVM_TOOL="$build/tests/vm/kvvm_tool" KV_BINARY="$build/korvanteth" KV_KMOD_SRC="$here/../../kmod" |
  grep -E '^(bench|FAIL|vm:)'
