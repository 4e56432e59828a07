# The kernel backend leaves no key down: after the emergency-stop key (and
# stays halted), when the node of the firing run is closed, when --cli is
# killed outright, and when rmmod is tried while it fires.
source "$KV_VM_HELPERS/scenarios/lib.sh"

load_kmod
start_trigger
# A second file, open all along and never configuring anything: the others'
# closes are never the node's last.
exec 8<>/dev/korvanteth

step "emergency stop while the trigger is held"
start_cli --backend kernel --profile clash --kps 100 --dual-channel
start_record /tmp/rec.txt 60 "$KBD" "$MOUSE" "$TRIG"
nap 0.3
trig press $BTN_EXTRA
nap 1
trig tap $KEY_PAUSE
nap 1
trig release $BTN_EXTRA
nap 0.3
# Halted, not paused: a fresh press fires nothing.
trig press $BTN_EXTRA
nap 1
trig release $BTN_EXTRA
nap 0.3
stop_record
summarize /tmp/rec.txt
halted_by_emergency_stop /tmp/rec.txt 50 20
same_count /tmp/rec.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ"
same_count /tmp/rec.txt "$MOUSE" $BTN_LEFT || fail "BTN_LEFT presses and releases differ"
nothing_held "$KBD" "$MOUSE"
pass "$before presses before the stop, none after it, nothing held"
stop_cli TERM

step "the firing run's node closed while it fires"
mkfifo /tmp/hold.in
# Keys held 50 ms of every 52.6 ms: a close almost always finds them down.
"$KVVM_TOOL" kmod-hold /dev/korvanteth rate=19 hold_us=50000 profile=1 </tmp/hold.in >/tmp/hold.out 2>&1 &
hold_pid=$!
kv_pids+=($hold_pid)
# The recorder starts first: it must not inherit the fifo's writing end,
# which would keep kmod-hold from seeing the end of its input.
start_record /tmp/rec2.txt 60 "$KBD" "$MOUSE"
exec 6>/tmp/hold.in
wait_line /tmp/hold.out '^set$' 5 || { cat /tmp/hold.out; fail "kmod-hold did not configure the module"; }
trig press $BTN_EXTRA
nap 1.2
n_before="$(count_events /tmp/rec2.txt "$KBD" $KEY_F 1)"
exec 6>&-
wait "$hold_pid" || fail "kmod-hold failed"
# Counting, closing and the process's exit take a while under emulation, a
# press or two at 19/s; from 0.3 s after the close on, nothing may come.
nap 0.3
n_closed="$(count_events /tmp/rec2.txt "$KBD" $KEY_F 1)"
nap 0.6
stop_record
trig release $BTN_EXTRA
summarize /tmp/rec2.txt
((n_before > 0)) || fail "the run fired nothing before its node closed"
n_after="$(count_events /tmp/rec2.txt "$KBD" $KEY_F 1)"
((n_after == n_closed)) || fail "$((n_after - n_closed)) KEY_F presses from 0.3 s after the node closed on"
((n_closed <= n_before + 3)) || fail "$((n_closed - n_before)) KEY_F presses around the close, at 19/s"
same_count /tmp/rec2.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ after the close"
same_count /tmp/rec2.txt "$MOUSE" $BTN_LEFT || fail "BTN_LEFT presses and releases differ after the close"
nothing_held "$KBD" "$MOUSE"
pass "nothing held after the close"

step "--cli killed with SIGKILL while firing"
start_cli --backend kernel --profile clash --kps 19 --hold-us 50000 --dual-channel
start_record /tmp/rec3.txt 60 "$KBD" "$MOUSE"
trig press $BTN_EXTRA
nap 1.2
kill -KILL "$cli_pid"
wait "$cli_pid" 2>/dev/null
nap 0.3
stop_record
trig release $BTN_EXTRA
summarize /tmp/rec3.txt
((0 < $(count_events /tmp/rec3.txt "$KBD" $KEY_F 1))) || fail "the run fired nothing before SIGKILL"
same_count /tmp/rec3.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ after SIGKILL"
nothing_held "$KBD" "$MOUSE"
pass "nothing held after SIGKILL"

step "rmmod while firing"
start_cli --backend kernel --profile clash --kps 19 --hold-us 50000 --dual-channel
start_record /tmp/rec4.txt 60 "$KBD" "$MOUSE"
trig press $BTN_EXTRA
nap 1
if rmmod korvanteth 2>/tmp/rmmod.err; then
  fail "rmmod unloaded the module while its node was open"
fi
echo "rmmod refused: $(cat /tmp/rmmod.err)"
[[ -c /dev/korvanteth ]] || fail "the node went away after a refused rmmod"
nap 0.5
n_mid="$(count_events /tmp/rec4.txt "$KBD" $KEY_F 1)"
trig release $BTN_EXTRA
nap 0.3
stop_cli TERM
exec 8>&-
stop_record
summarize /tmp/rec4.txt
((n_mid > 0)) || fail "nothing fired around the refused rmmod"
same_count /tmp/rec4.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ"
same_count /tmp/rec4.txt "$MOUSE" $BTN_LEFT || fail "BTN_LEFT presses and releases differ"
devices_kept "after the last close"
kernel_log_clean
unload_kmod
pass "rmmod refused while in use, then unloaded cleanly with nothing held"
