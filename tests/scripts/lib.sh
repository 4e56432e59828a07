# Shared by the script tests: <source-dir> is their first argument.
set -euo pipefail
src="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# expect_in <what> <file> <fixed text>: the file contains the text.
expect_in() {
  if grep -qF -- "$3" "$2"; then
    pass "$1"
  else
    fail "$1: \"$3\" not in $(basename "$2"); it says:"
    sed 's/^/    | /' "$2" >&2
  fi
}
