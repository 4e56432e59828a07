# --probe: no devices gives the error and status 1; with the engine firing it
# attaches to the program's devices and reports a non-zero delivered rate.
source "$KV_VM_HELPERS/scenarios/lib.sh"

step "probe without any of the program's devices"
timeout 30 "$KV_BINARY" --probe --duration 1 >/tmp/probe0.out 2>/tmp/probe0.err
status=$?
((status == 1)) || { explain_output /tmp/probe0.out; explain_output /tmp/probe0.err; fail "--probe without devices exited with $status, expected 1"; }
grep -qxF '[probe] No Korvanteth virtual input devices found in /dev/input/event*.' /tmp/probe0.err ||
  { explain_output /tmp/probe0.err; fail "--probe without devices did not print the no-device error"; }
pass "no devices: status 1 and the error line"

step "probe while the engine fires"
start_trigger
start_cli --single-channel --kps 100
trig press $BTN_EXTRA
nap 0.5
timeout 60 "$KV_BINARY" --probe --duration 2 >/tmp/probe.out 2>/tmp/probe.err
status=$?
trig release $BTN_EXTRA
sed 's/^/  | /' /tmp/probe.out
((status == 0)) || { explain_output /tmp/probe.err; fail "--probe --duration 2 exited with status $status"; }
grep -Eq "^\[probe\] attached to /dev/input/event[0-9]+ \($KBD\)\$" /tmp/probe.out || fail "the probe did not attach to \"$KBD\""
grep -Eq "^\[probe\] attached to /dev/input/event[0-9]+ \($MOUSE\)\$" /tmp/probe.out || fail "the probe did not attach to \"$MOUSE\""
grep -q "attached to .*($TRIG)" /tmp/probe.out && fail "the probe attached to the trigger device"
best="$(sed -n 's/^\[probe\] delivered \([0-9]*\.[0-9]\) rising edges\/s$/\1/p' /tmp/probe.out | sort -n | tail -n1)"
[[ -n $best ]] || fail "no '[probe] delivered ... rising edges/s' line"
awk -v r="$best" 'BEGIN { exit !(r > 0) }' || fail "the probe saw no rising edges while the engine fired"
pass "probe saw up to $best rising edges/s"
stop_cli TERM
