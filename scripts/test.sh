#!/usr/bin/env bash
# Installs everything the tests need (and the virtual machine's kernels),
# builds everything and runs the whole test suite, then the core tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/setup.sh" --test
# A minimal Debian 12 root for the installed-package test (tests/package),
# made once and cached; silent when present. Only root can make it.
if [[ $(id -u) -eq 0 ]]; then "$root/scripts/pkg-root.sh"; fi

echo "== build (RelWithDebInfo)"
"$root/scripts/build.sh" "$root/build" RelWithDebInfo
echo "== tests"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

echo "== build (ASan + UBSan, core only)"
"$root/scripts/build.sh" "$root/build-asan" Debug -DKV_SANITIZE=ON -DKV_BUILD_UI=OFF -DKV_BUILD_BENCH=OFF
echo "== core tests under sanitizers"
# The real-flatpak tests spend their time in flatpak and bwrap, not in our
# code, and already ran above: left out here.
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L core -LE 'vm|gui|flatpak')

echo "== fuzz targets (a few seconds each, fixed seed so a run is repeatable)"
KV_FUZZ_SEED="${KV_FUZZ_SEED:-1}" "$root/scripts/fuzz.sh" "${KV_FUZZ_SECONDS:-15}"
