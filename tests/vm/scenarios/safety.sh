# The emergency-stop key (default "pause") halts the output while the trigger
# is still held, and the engine stays halted; SIGTERM to --cli in the middle
# of a run leaves no key down; a run killed outright may leave a key down on
# the keeper's devices, and the next start clears it.
source "$KV_VM_HELPERS/scenarios/lib.sh"

no_keys() { # <recording> <device>
  local k
  k="$(keys_at_end "$1" "$2")"
  [[ $k == "" || $k == absent ]] || fail "keys still down on \"$2\": $k"
}

start_trigger
start_cli --dual-channel --kps 100

step "emergency stop while the trigger is held"
start_record /tmp/rec.txt 60 "$KBD" "$MOUSE" "$TRIG"
nap 0.5
trig press $BTN_EXTRA
nap 1.5
trig tap $KEY_PAUSE
nap 1.5
trig release $BTN_EXTRA
nap 0.3
# The engine is halted, not paused: a fresh trigger press fires nothing.
trig press $BTN_EXTRA
nap 1
trig release $BTN_EXTRA
nap 0.3
stop_record
summarize /tmp/rec.txt
halted_by_emergency_stop /tmp/rec.txt 0 1000
no_keys /tmp/rec.txt "$KBD"
no_keys /tmp/rec.txt "$MOUSE"
pass "$before presses before the stop, none after it, nothing held"
grep -q 'active=false' /tmp/cli.out || fail "no telemetry line with active=false after the emergency stop"
stop_cli TERM

step "SIGTERM in the middle of a run"
start_cli --dual-channel --kps 100
start_record /tmp/rec2.txt 60 "$KBD" "$MOUSE"
trig press $BTN_EXTRA
nap 1.5
kill -0 "$cli_pid" || fail "--cli ended by itself"
stop_cli TERM
nap 0.3
stop_record
trig release $BTN_EXTRA
summarize /tmp/rec2.txt
((0 < $(count_events /tmp/rec2.txt "$KBD" $KEY_F 1))) || fail "the second run fired nothing before SIGTERM"
# Devices borrowed from the keeper outlive --cli and must show nothing held;
# devices the run created itself are gone, which releases everything.
no_keys /tmp/rec2.txt "$KBD"
no_keys /tmp/rec2.txt "$MOUSE"
for name in "$KBD" "$MOUSE"; do
  held="$("$KVVM_TOOL" keys "$name" 2>&1)"
  [[ $held == "down:" || $held == *"no device"* ]] || fail "\"$name\" holds keys after SIGTERM: $held"
done
pass "no key or button down after SIGTERM"

step "SIGKILL in the middle of a run, then a fresh start"
# Keys held 50 ms of every 52.6 ms: the kill almost always finds them down.
start_cli --profile clash --dual-channel --kps 19 --hold-us 50000
start_record /tmp/rec3.txt 60 "$KBD" "$MOUSE"
trig press $BTN_EXTRA
nap 1.5
kill -KILL "$cli_pid"
wait "$cli_pid" 2>/dev/null
trig release $BTN_EXTRA
stop_record
summarize /tmp/rec3.txt
((0 < $(count_events /tmp/rec3.txt "$KBD" $KEY_F 1))) || fail "the run fired nothing before SIGKILL"
echo "left by SIGKILL: keyboard $("$KVVM_TOOL" keys "$KBD" 2>&1); mouse $("$KVVM_TOOL" keys "$MOUSE" 2>&1)"
start_cli --dual-channel --kps 100
nap 0.5
for name in "$KBD" "$MOUSE"; do
  held="$("$KVVM_TOOL" keys "$name" 2>&1)"
  [[ $held == "down:" ]] || fail "\"$name\" still holds keys after a fresh start: $held"
done
stop_cli TERM
pass "nothing held after the next start"
