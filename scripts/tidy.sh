#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-14) with the checked-in .clang-tidy over
# the program's sources in src/, using a build tree's compile_commands.json:
#   scripts/tidy.sh [build-dir] [source-regex]
# Prints every finding and exits 1 when there is one (2 when clang could not
# parse a file). Not part of CI: a full run takes about a minute of 15
# processors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
filter="${2:-$root/src/}"
jobs="$(nproc)"

if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy.sh: no $build/compile_commands.json; build first (scripts/build.sh $build RelWithDebInfo)" >&2
  exit 2
fi
tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
if [[ -z $tidy ]]; then
  echo "tidy.sh: clang-tidy-14 is not installed (apt-get install clang-tidy-14)" >&2
  exit 2
fi

# The build compiles with g++ 12 and -std=c++23, which clang 14 spells
# c++2b. libstdc++ 12's <expected> cannot be parsed by clang 14, so a stand-in
# for that one header (scripts/tidy-include/expected) comes first.
extra=(-extra-arg=-std=c++2b "-extra-arg=-isystem$root/scripts/tidy-include")

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
if command -v run-clang-tidy-14 >/dev/null; then
  run-clang-tidy-14 -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" -quiet "${extra[@]}" "$filter" >"$out" 2>&1 ||
    status=$?
else
  # One clang-tidy per source, $jobs at a time.
  python3 -c 'import json,sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
    "$build/compile_commands.json" | grep -E "^$filter" | grep -v '/_deps/' |
    xargs -r -P "$jobs" -n 1 "$tidy" -p "$build" --quiet "${extra[@]/-extra-arg=/--extra-arg=}" >"$out" 2>&1 ||
    status=$?
fi

# The findings, each once (a header's finding is reported by every source
# that includes it), with the source lines clang-tidy shows under them.
found=0
python3 - "$out" <<'PY' || found=$?
import re, sys
text = open(sys.argv[1], errors="replace").read()
text = re.sub(r"\x1b\[[0-9;]*m", "", text)
finding = re.compile(r"^(/\S+?):(\d+):(\d+): (warning|error): (.*) \[([\w.,-]+)\]$")
seen, blocks, current = set(), [], None
for line in text.splitlines():
    m = finding.match(line)
    if m:
        key = (m[1], m[2], m[3], m[6])
        current = None if key in seen else [line]
        if current is not None:
            seen.add(key)
            blocks.append(current)
    elif current is not None and not re.match(r"^(\S*clang-tidy\S* |clang-tidy|\d+ warnings?|Suppressed|Use -header-filter|Found compiler|Error while processing|Enabled checks|Running)", line):
        current.append(line)
for b in blocks:
    print("\n".join(b))
checks = {}
for b in blocks:
    c = finding.match(b[0])[6]
    checks[c] = checks.get(c, 0) + 1
for c, n in sorted(checks.items(), key=lambda x: -x[1]):
    print(f"{n:5d} {c}")
print(f"tidy.sh: {len(blocks)} finding(s)")
sys.exit(1 if blocks else 0)
PY
if grep -q "clang-diagnostic-error" "$out"; then exit 2; fi
exit "$found"
