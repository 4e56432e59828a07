# Shared by the scenarios that run inside the test virtual machine.
# Expects KVVM_TOOL (the helper) and, for product scenarios, KV_BINARY.

KBD="Korvanteth-Virtual-Keyboard"
MOUSE="Korvanteth-Virtual-Mouse"
TRIG="kvvm-trigger"
KEY_F=33
KEY_PAUSE=119
BTN_LEFT=272
BTN_EXTRA=276

step() { echo "--- $*"; }
pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  exit 1
}

# Processes started in the background are stopped when the scenario ends.
kv_pids=()
cleanup() {
  local pid
  for pid in "${kv_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${kv_pids[@]}"; do wait "$pid" 2>/dev/null; done
  return 0
}
trap cleanup EXIT

# start_trigger: a uinput mouse "kvvm-trigger" driven through file descriptor 7.
start_trigger() {
  mkfifo /tmp/trigger.in
  "$KVVM_TOOL" trigger "$TRIG" </tmp/trigger.in >/tmp/trigger.out 2>&1 &
  kv_pids+=($!)
  exec 7>/tmp/trigger.in
  local i
  for i in $(seq 100); do
    grep -q '^ready$' /tmp/trigger.out 2>/dev/null && return 0
    sleep 0.1
  done
  cat /tmp/trigger.out
  fail "the trigger device did not come up"
}
trig() { echo "$1 $2" >&7; }

# start_record <out> <seconds> <name>...: returns once the recorder has scanned.
start_record() {
  local out="$1"
  "$KVVM_TOOL" record "$@" &
  kv_pids+=($!)
  rec_pid=$!
  local i
  for i in $(seq 100); do
    [[ -e $out.ready ]] && return 0
    sleep 0.1
  done
  fail "the event recorder did not start"
}
stop_record() {
  kill -TERM "$rec_pid" 2>/dev/null
  wait "$rec_pid" 2>/dev/null
  return 0
}

# count_events <file> <device> <code> <value>
count_events() {
  awk -v d="$2" -v c="$3" -v v="$4" '$1 == "ev" && $3 == d && $4 == c && $5 == v { n++ } END { print n + 0 }' "$1"
}

# edges_alternate <file> <device> <code>: every press is followed by its release
# before the next press; prints the first offending line otherwise.
edges_alternate() {
  awk -v d="$2" -v c="$3" '
    $1 == "ev" && $3 == d && $4 == c {
      if ($5 == 1 && down) { print "double press: " $0; bad = 1; exit }
      if ($5 == 0 && !down) { print "release without press: " $0; bad = 1; exit }
      if ($5 == 1) down = 1; else if ($5 == 0) down = 0
    }
    END { exit bad }' "$1"
}

# keys_at_end <file> <device>: the key codes the device held when recording stopped.
keys_at_end() {
  awk -v d="$2" '$1 == "keys" && $2 == d { $1 = ""; $2 = ""; sub(/^ +/, ""); print; found = 1 }
                 END { if (!found) print "absent" }' "$1"
}

# last_event_ms <file> <device> <code> <value>
last_event_ms() {
  awk -v d="$2" -v c="$3" -v v="$4" '$1 == "ev" && $3 == d && $4 == c && $5 == v { t = $2 } END { print t + 0 }' "$1"
}
first_event_ms() {
  awk -v d="$2" -v c="$3" -v v="$4" '$1 == "ev" && $3 == d && $4 == c && $5 == v { print $2; exit }' "$1"
}
