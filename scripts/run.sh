#!/usr/bin/env bash
# Installs what building and running need (not the test tools), builds
# Korvanteth (Release) and runs it with the given options.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-release" Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
exec "$root/build-release/korvanteth" "$@"
