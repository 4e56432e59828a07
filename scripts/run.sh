#!/usr/bin/env bash
# Installs what building and running need (not the test tools), builds
# Korvanteth (Release) and runs it with the given options. Quiet when all is
# well; a failing step is named, with apt's or the compiler's own errors.
# KV_SKIP_SETUP=1 leaves out the installing (the packages are known present,
# or installed by other means).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/steps.sh"
[[ ${KV_SKIP_SETUP:-} == 1 ]] || kv_step setup "$root/scripts/setup.sh"
# build.sh names its failing step ("configure" or "build") itself.
KV_BUILD_QUIET=1 "$root/scripts/build.sh" "$root/build-release" Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF
exec "$root/build-release/korvanteth" "$@"
