#!/usr/bin/env bash
# Installs everything the tests need (and the virtual machine's kernels),
# builds everything and runs the whole test suite, then the core tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer. A failing step is
# named at the end, with the compiler's or apt's own error lines.
# KV_SKIP_SETUP=1 leaves out the installing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/steps.sh"
jobs="$(nproc)"
if [[ ${KV_SKIP_SETUP:-} != 1 ]]; then
  kv_step setup "$root/scripts/setup.sh" --test
  # A minimal Debian root of this host's release for the installed-package
  # test (tests/package), made once and cached; silent when present. Only
  # root can make it.
  if [[ $(id -u) -eq 0 ]]; then kv_step "package root" "$root/scripts/pkg-root.sh"; fi
fi

echo "== build (RelWithDebInfo)"
kv_step "build (RelWithDebInfo)" "$root/scripts/build.sh" "$root/build" RelWithDebInfo
echo "== tests"
kv_step tests ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== build (ASan + UBSan, core only)"
kv_step "build (ASan + UBSan)" "$root/scripts/build.sh" "$root/build-asan" Debug -DKV_SANITIZE=ON -DKV_BUILD_UI=OFF \
  -DKV_BUILD_BENCH=OFF
echo "== core tests under sanitizers"
# The real-flatpak tests spend their time in flatpak and bwrap, not in our
# code, and already ran above: left out here.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  kv_step "tests under sanitizers" ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" \
  -L core -LE 'vm|gui|flatpak'

echo "== fuzz targets (a few seconds each, fixed seed so a run is repeatable)"
KV_FUZZ_SEED="${KV_FUZZ_SEED:-1}" kv_step fuzz "$root/scripts/fuzz.sh" "${KV_FUZZ_SECONDS:-15}"
