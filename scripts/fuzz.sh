#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) into build-fuzz and
# runs each for the given number of seconds (default 60), starting from its
# committed seed corpus and dictionary. A finding stops the script with the
# crashing input saved in build-fuzz/findings/<target>/.
# Usage: fuzz.sh [seconds-per-target] [target...]
# KV_FUZZ_SEED fixes libFuzzer's random seed, so a run repeats the mutations of
# an earlier one on the same corpus (the test script uses it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/build-fuzz"

# clang 14 on Debian 12, 19 on Debian 13 (what setup.sh --test installs).
clangxx=""
for v in 14 19; do
  if command -v "clang++-$v" >/dev/null; then clangxx="clang++-$v"; break; fi
done
[[ -n $clangxx ]] || { echo "fuzz.sh: no clang++-14 or clang++-19 (run scripts/setup.sh --test)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$clangxx" \
  -DKV_BUILD_FUZZ=ON -DKV_BUILD_UI=OFF -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all --parallel "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name%_fuzz}")
  done
fi

for t in "${targets[@]}"; do
  exe="$build/fuzz/${t}_fuzz"
  # Work on a copy: what a run discovers stays out of the committed seeds.
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
        -artifact_prefix="$findings/")
  [[ -f "$root/fuzz/$t.dict" ]] && args+=(-dict="$root/fuzz/$t.dict")
  [[ -n ${KV_FUZZ_SEED:-} ]] && args+=(-seed="$KV_FUZZ_SEED")
  echo "== fuzz $t (${seconds}s)"
  log="$build/findings/$t.log"
  if ! "$exe" "${args[@]}" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $t found a problem; input kept in $findings" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | sed "s/^/  /"
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
