#!/usr/bin/env bash
# Makes the bundle tests' tarball with scripts/bundle.sh, on Debian 12 only.
#   build.sh <bundle.sh> <build-dir>
set -euo pipefail
source "$(dirname "$0")/host.sh"
exec "$1" "$2"
