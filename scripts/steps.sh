# Sourced (not run) by the scripts that run steps: a step that fails says its
# name and shows the failing tool's own error lines, so that nothing fails
# without a word even where a tool's output was kept out of sight.

# kv_show_errors <log>: the log's error lines (compiler, CMake, ninja, apt,
# dpkg) with a few lines after each, on standard error; its last lines when
# none matches.
kv_show_errors() {
  local log="$1" lines
  lines="$(grep -E -A3 ': (fatal )?error|^FAILED: |CMake Error|^(E|Err): |^dpkg: error' "$log" 2>/dev/null | head -n 80 || true)"
  if [[ -n $lines ]]; then
    printf '%s\n' "$lines" >&2
  else
    tail -n 30 "$log" >&2 || true
  fi
}

# kv_step <name> <command...>: runs the command; when it fails, says which
# step failed and exits with its status.
kv_step() {
  local name="$1" rc=0
  shift
  "$@" || rc=$?
  if ((rc)); then
    echo "$(basename "$0"): step \"$name\" failed (exit $rc)" >&2
    exit "$rc"
  fi
}
