# Shell test helpers, sourced by the script-level tests:
#
# fail / pass / finish: count the checks that failed and end with the count.

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}
