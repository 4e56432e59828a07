#!/usr/bin/env bash
# Debian's package checker finds no error in the .deb. Its warnings and
# informational tags are printed for the record.
source "$(dirname "$0")/lib.sh"
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/setup.sh --test)" >&2; exit 1; }

# --fail-on error: warnings do not fail the test, errors do.
set +e
out="$(lintian --fail-on error --info --display-info --tag-display-limit 0 "$deb" 2>&1)"
status=$?
set -e
printf '%s\n' "${out:-(lintian reports nothing)}"
if ((status != 0)); then
  fail "lintian exited with status $status"
fi
if grep -q '^E: ' <<<"$out"; then
  fail "lintian reports errors: $(grep '^E: ' <<<"$out")"
fi
finish
