#!/usr/bin/env bash
# scripts/run.sh and scripts/test.sh on a tiny stand-in project (the real
# scripts, a one-file CMake project in place of the tree's): a planted compile
# error shows the compiler's error line and names the step that failed, a
# CMake error names "configure", and a good build prints nothing but the
# program's own output, on the first run and on the cached second one.
#
#   loud_failures.sh <source-dir>
source "$(dirname "$0")/lib.sh"

# project <dir> <main.cpp text>: the stand-in tree with the real scripts.
project() {
  mkdir -p "$1/scripts"
  cp "$src"/scripts/*.sh "$1/scripts/"
  cat >"$1/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(standin CXX)
add_executable(korvanteth main.cpp)
CM
  printf '%s\n' "$2" >"$1/main.cpp"
}
good='#include <cstdio>
int main(int argc, char** argv) { std::printf("standin ran with %s\n", argc > 1 ? argv[1] : "nothing"); }'
planted='#include <cstdio>
int main() {
  return planted_undeclared_name;
}'

# The packages are present or not: not these tests' business.
export KV_SKIP_SETUP=1
# The compiler's messages in plain ASCII quotes.
export LC_ALL=C

# A planted compile error, through run.sh and through test.sh.
for script in run.sh test.sh; do
  tree="$work/error-$script"
  project "$tree" "$planted"
  rc=0
  "$tree/scripts/$script" --help >"$tree/out" 2>&1 || rc=$?
  if ((rc)); then pass "$script exits non-zero on a compile error ($rc)"; else fail "$script exited 0 on a compile error"; fi
  expect_in "$script shows the compiler's error line" "$tree/out" "main.cpp:3:10: error: 'planted_undeclared_name' was not declared"
  expect_in "$script names the failed step" "$tree/out" 'step "build" failed'
done
expect_in "test.sh names its own step too" "$work/error-test.sh/out" 'test.sh: step "build (RelWithDebInfo)" failed'

# A CMake error is the "configure" step, with CMake's own message.
tree="$work/configure"
project "$tree" "$good"
echo 'message(FATAL_ERROR "planted configure failure")' >>"$tree/CMakeLists.txt"
rc=0
"$tree/scripts/run.sh" >"$tree/out" 2>&1 || rc=$?
((rc)) && pass "run.sh exits non-zero on a CMake error" || fail "run.sh exited 0 on a CMake error"
expect_in "run.sh shows CMake's error" "$tree/out" "planted configure failure"
expect_in "run.sh names the configure step" "$tree/out" 'step "configure" failed'

# A good build: nothing but the program's output, built and cached.
tree="$work/good"
project "$tree" "$good"
for run in first second; do
  rc=0
  "$tree/scripts/run.sh" --help >"$tree/out" 2>&1 || rc=$?
  if ((rc == 0)) && [[ $(cat "$tree/out") == "standin ran with --help" ]]; then
    pass "a good build's $run run prints only the program's output"
  else
    fail "a good build's $run run (exit $rc) printed more than the program's output:"
    sed 's/^/    | /' "$tree/out" >&2
  fi
done
finish
