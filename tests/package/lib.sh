# Shared by the package tests: <deb> <version> are their first two arguments.
set -euo pipefail

deb="$1"
version="$2"
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

[[ -f $deb ]] || { echo "FAIL: no package at $deb" >&2; exit 1; }

# The package's files unpacked into a temporary folder (removed on exit).
unpack() {
  tree="$(mktemp -d)"
  trap 'rm -rf "$tree"' EXIT
  dpkg-deb -x "$deb" "$tree"
}

app_id=io.github.korvanteth.Korvanteth
