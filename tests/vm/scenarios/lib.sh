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
# harness_fail: the test's own machinery failed (its trigger device, its
# recorder): says nothing about the program or the module. Exit status 3
# tells the two apart where scenarios run in a row.
harness_fail() {
  echo "FAIL (harness): $*"
  exit 3
}

# Every process started in the guest costs a noticeable fraction of a second
# under emulation, so waits use a builtin: a read with a time-out on a fifo
# that nobody writes.
mkfifo /tmp/.nap
exec 9<>/tmp/.nap
nap() { read -r -t "$1" -u 9 || true; }

# has_line <file> <regex>: grep -q without starting a process.
has_line() {
  local line
  [[ -r $1 ]] || return 1
  while IFS= read -r line; do
    [[ $line =~ $2 ]] && return 0
  done <"$1"
  return 1
}

# wait_line <file> <regex> <seconds>: polls every 50 ms until the file holds a
# matching line; false when the seconds pass first.
wait_line() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    has_line "$1" "$2" && return 0
    nap 0.05
  done
  has_line "$1" "$2"
}

# Processes started in the background are stopped when the scenario ends.
kv_pids=()
cleanup() {
  local pid
  { exec 7>&-; } 2>/dev/null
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
  wait_line /tmp/trigger.out '^ready$' 10 && return 0
  cat /tmp/trigger.out
  harness_fail "the trigger device did not come up"
}
trig() { echo "$1 $2" >&7; }

# start_record <out> <seconds> <name>...: returns once the recorder has scanned.
start_record() {
  local out="$1"
  rm -f "$out.ready"
  "$KVVM_TOOL" record "$@" &
  kv_pids+=($!)
  rec_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [[ -e $out.ready ]] && return 0
    nap 0.05
  done
  harness_fail "the event recorder did not start"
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
# before the next press; prints the first offending line and what came before
# it otherwise. Events the kernel dropped for the recorder reset the check.
edges_alternate() {
  awk -v d="$2" -v c="$3" '
    $1 == "dropped" && $3 == d { down = -1 }
    $1 == "ev" && $3 == d { ring[++k % 6] = $0 }
    $1 == "ev" && $3 == d && $4 == c {
      if (down == -1) { down = ($5 != 0); next }
      if (($5 == 1 && down) || ($5 == 0 && !down)) {
        print ($5 == 1 ? "double press" : "release without press") ", the events up to it:"
        for (i = (k > 5 ? k - 5 : 1); i <= k; i++) print "  " ring[i % 6]
        bad = 1; exit
      }
      down = ($5 == 1)
    }
    END { exit bad }' "$1"
}

# same_count <file> <device> <code>: presses equal releases, unless the kernel
# dropped events for the recorder.
same_count() {
  grep -q "^dropped .* $2\$" "$1" && return 0
  (($(count_events "$1" "$2" "$3" 1) == $(count_events "$1" "$2" "$3" 0)))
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

# Shows why a product mode did not do its job, naming the placeholder build.
# After an emergency stop in recording <file>: more than <min-before> KEY_F
# presses came before the stop key, and none on either device later than
# <late-ms> after it. Prints nothing on success.
halted_by_emergency_stop() { # <file> <min-before> <late-ms>
  local t_stop late # before: read by the caller for its message
  t_stop="$(first_event_ms "$1" "$TRIG" $KEY_PAUSE 1)"
  [[ -n $t_stop ]] || harness_fail "the recorder missed the emergency-stop key"
  before="$(awk -v t="$t_stop" -v d="$KBD" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 && $2 < t { n++ } END { print n + 0 }' "$1")"
  late="$(awk -v t="$((t_stop + $3))" -v d="$KBD" -v m="$MOUSE" '$1 == "ev" && ($3 == d || $3 == m) && $5 == 1 && $2 > t { n++ } END { print n + 0 }' "$1")"
  ((before > $2)) || fail "only $before KEY_F presses before the emergency stop"
  ((late == 0)) || fail "$late presses more than $3 ms after the emergency-stop key"
}

explain_output() { # <file>
  if grep -q 'not available in this build' "$1" 2>/dev/null; then
    echo "(the product mode is still the placeholder: $(grep -m1 'not available in this build' "$1"))"
  fi
  sed 's/^/  | /' "$1"
}

# start_cli <args...>: korvanteth --cli in the background, returns once its
# start line is out. Output in /tmp/cli.out, errors in /tmp/cli.err.
start_cli() {
  # Emptied here, not by the background job's own redirection, which may come
  # too late: a start line left from an earlier run would pass for this one.
  : >/tmp/cli.out
  : >/tmp/cli.err
  "$KV_BINARY" --cli "$@" >>/tmp/cli.out 2>>/tmp/cli.err &
  cli_pid=$!
  kv_pids+=($cli_pid)
  local i
  for ((i = 0; i < 300; i++)); do
    has_line /tmp/cli.out '^Korvanteth v3 CLI running \(' && return 0
    if ! kill -0 "$cli_pid" 2>/dev/null; then
      wait "$cli_pid"
      local status=$?
      echo "korvanteth --cli $* ended with status $status; standard output:"
      explain_output /tmp/cli.out
      echo "standard error:"
      explain_output /tmp/cli.err
      fail "the engine did not start"
    fi
    nap 0.1
  done
  explain_output /tmp/cli.out
  fail "korvanteth --cli printed no start line within 30 s"
}

# start_kernel_cli <args...>: start_cli with the kernel backend, which it must use.
start_kernel_cli() {
  start_cli --backend kernel "$@"
  has_line /tmp/cli.out 'Kernel v2 Hard-IRQ' || { explain_output /tmp/cli.out; fail "the run did not use the kernel backend"; }
  pass "$(head -n1 /tmp/cli.out)"
}

# stop_cli [signal]: ends the --cli run and checks it exits with status 0.
stop_cli() {
  kill -"${1:-TERM}" "$cli_pid"
  local i
  for ((i = 0; i < 150; i++)); do
    kill -0 "$cli_pid" 2>/dev/null || break
    nap 0.1
  done
  if kill -0 "$cli_pid" 2>/dev/null; then
    kill -KILL "$cli_pid"
    fail "korvanteth --cli did not end within 15 s of SIG${1:-TERM}"
  fi
  wait "$cli_pid"
  local status=$?
  if ((status != 0)); then
    explain_output /tmp/cli.err
    fail "korvanteth --cli exited with status $status after SIG${1:-TERM}, expected 0"
  fi
}

# start_keeper: korvanteth --keeper in the background, returns once both of its
# devices exist.
start_keeper() {
  : >/tmp/keeper.out
  "$KV_BINARY" --keeper >>/tmp/keeper.out 2>&1 &
  keeper_pid=$!
  kv_pids+=($keeper_pid)
  wait_for_device "$KBD" "$keeper_pid" /tmp/keeper.out "korvanteth --keeper"
  wait_for_device "$MOUSE" "$keeper_pid" /tmp/keeper.out "korvanteth --keeper"
}

# wait_for_device <name> <pid> <output-file> <what>: up to 30 s for the device,
# giving up at once when the process that should make it has ended.
wait_for_device() {
  local i
  for ((i = 0; i < 30; i++)); do
    "$KVVM_TOOL" wait "$1" 1 >/dev/null 2>&1 && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      echo "$4 has ended; its output:"
      explain_output "$3"
      fail "$4 did not create \"$1\""
    fi
  done
  explain_output "$3"
  fail "$4 did not create \"$1\" within 30 s"
}

# fire <record-file> <seconds> [extra device names]: records the program's
# devices and the trigger device while BTN_EXTRA is held for <seconds>, plus
# one second after the release.
fire() {
  local out="$1" held="$2"
  shift 2
  start_record "$out" 60 "$KBD" "$MOUSE" "$TRIG" "$@"
  nap 0.5
  trig press $BTN_EXTRA
  nap "$held"
  trig release $BTN_EXTRA
  nap 1
  stop_record
}

# A short account of a recording, shown with every product scenario.
summarize() { # <file>
  awk '$1 == "ev" { n[$3 " code " $4 " value " $5]++ } $1 != "ev" { print "  " $0 }
       END { for (k in n) print "  " n[k] " x " k }' "$1" | sort
}

# load_kmod: inserts the module built for this run (KV_KMOD) and waits for its node.
load_kmod() {
  [[ -n ${KV_KMOD:-} && -f $KV_KMOD ]] || fail "no kernel module given (KV_KMOD)"
  : >/tmp/dmesg.before
  dmesg >/tmp/dmesg.before 2>/dev/null
  insmod "$KV_KMOD" || fail "insmod $KV_KMOD failed"
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -c /dev/korvanteth ]] && break
    nap 0.05
  done
  [[ -c /dev/korvanteth ]] || fail "/dev/korvanteth did not appear after insmod"
  # The module makes its devices at load, nobody having opened the node.
  "$KVVM_TOOL" wait "$KBD" 5 >/dev/null || fail "no \"$KBD\" after insmod"
  "$KVVM_TOOL" wait "$MOUSE" 5 >/dev/null || fail "no \"$MOUSE\" after insmod"
  devices_kept "after insmod"
}

# devices_kept <when>: the module's keyboard and mouse are there, once each.
# They live from load to unload: no open or close of the node adds or removes one.
devices_kept() {
  local name n
  for name in "$KBD" "$MOUSE"; do
    n="$("$KVVM_TOOL" count "$name")"
    ((n == 1)) || fail "$1: $n devices named \"$name\", expected the one made at load"
  done
}

# advertises <device> <code>: the device's key capabilities, read from
# /proc/bus/input/devices (hexadecimal words, most significant first), hold <code>.
advertises() {
  awk -v d="$1" -v c="$2" '
    /^N: Name=/ { name = substr($0, 10); gsub(/"/, "", name) }
    /^B: KEY=/ && name == d {
      n = split(substr($0, 8), w, " ")
      word = w[n - int(c / 64)]
      if (word == "") exit 1
      bit = c % 64
      nib = substr(sprintf("%16s", word), 16 - int(bit / 4), 1)
      gsub(/ /, "0", nib)
      v = index("0123456789abcdef", tolower(nib)) - 1
      exit !(int(v / 2 ^ (bit % 4)) % 2)
    }' /proc/bus/input/devices
}

KERNEL_LOG_TROUBLE='BUG|WARNING|Oops|Call Trace|general protection|hung_task|soft lockup|hard LOCKUP|blocked for more than|list_add corruption|rcu_.*stall|Invalid wait context|sleeping function called|possible recursive locking|circular locking|inconsistent lock state|lockdep|scheduling while atomic'

# kernel_log_clean: no oops, warning, lockup, hung task or lock-checking report since load_kmod.
kernel_log_clean() {
  dmesg >/tmp/dmesg.after 2>/dev/null
  local bad
  bad="$(grep -E "$KERNEL_LOG_TROUBLE" /tmp/dmesg.after |
    grep -vxF -f /tmp/dmesg.before || true)"
  if [[ -n $bad ]]; then
    echo "$bad"
    fail "the kernel log shows trouble"
  fi
}

# unload_kmod: rmmod must succeed and the node and devices must go.
unload_kmod() {
  rmmod korvanteth || fail "rmmod korvanteth failed"
  [[ ! -e /dev/korvanteth ]] || fail "/dev/korvanteth is still there after rmmod"
  ((0 == $("$KVVM_TOOL" count "$KBD"))) || fail "\"$KBD\" is still there after rmmod"
  ((0 == $("$KVVM_TOOL" count "$MOUSE"))) || fail "\"$MOUSE\" is still there after rmmod"
}

# nothing_held <device>...: EVIOCGKEY shows no key down (or the device is gone).
nothing_held() {
  local name held
  for name in "$@"; do
    held="$("$KVVM_TOOL" keys "$name" 2>&1)"
    [[ $held == "down:" || $held == *"no device"* ]] || fail "\"$name\" holds keys: $held"
  done
}

# start_logind: a private bus at /tmp/system_bus, taken as the system bus
# (DBUS_SYSTEM_BUS_ADDRESS), with the stand-in logind (KVVM_LOGIND) on it. It
# is driven through file descriptor 5: "ACTIVE LOCKED" lines set its session's
# state, "sleep 1|0" announces PrepareForSleep; it prints "set ACTIVE LOCKED"
# to /tmp/logind.out once a state was announced.
start_logind() {
  command -v dbus-daemon >/dev/null || harness_fail "dbus-daemon is missing (package dbus)"
  [[ -x ${KVVM_LOGIND:-} ]] || harness_fail "no stand-in logind given (KVVM_LOGIND)"
  dbus-daemon --session --nofork --nopidfile --address=unix:path=/tmp/system_bus --print-address=1 \
    >/tmp/bus.out 2>/tmp/bus.err &
  kv_pids+=($!)
  wait_line /tmp/bus.out '^unix:' 10 || { cat /tmp/bus.err; harness_fail "the private bus did not start"; }
  mkfifo /tmp/logind.in
  "$KVVM_LOGIND" unix:path=/tmp/system_bus </tmp/logind.in >/tmp/logind.out 2>&1 &
  kv_pids+=($!)
  exec 5>/tmp/logind.in
  wait_line /tmp/logind.out '^ready$' 10 || { cat /tmp/logind.out; harness_fail "the stand-in logind did not start"; }
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/system_bus
}
