# The keeper: creates the program's keyboard and mouse, serves them from a
# private socket, a second keeper leaves it alone, and an engine run that
# borrowed its devices leaves them in place when it stops.
source "$KV_VM_HELPERS/scenarios/lib.sh"

socket="$XDG_RUNTIME_DIR/korvanteth-v3-keeper.sock"

step "korvanteth --keeper creates both devices"
start_keeper
pass "\"$KBD\" and \"$MOUSE\" exist"
[[ -S $socket ]] || fail "no keeper socket at $socket"
mode="$(stat -c %a "$socket")"
[[ $mode == 600 ]] || fail "keeper socket mode is $mode, expected 600"
pass "socket $socket has mode 600"

step "a second keeper exits 0 and leaves the first alone"
timeout 20 "$KV_BINARY" --keeper >/tmp/keeper2.out 2>&1
status=$?
((status == 0)) || { explain_output /tmp/keeper2.out; fail "second --keeper exited with status $status, expected 0"; }
kill -0 "$keeper_pid" 2>/dev/null || fail "the first keeper ended when a second one started"
for name in "$KBD" "$MOUSE"; do
  n="$("$KVVM_TOOL" count "$name")"
  [[ $n == 1 ]] || fail "$n devices named \"$name\" after the second keeper, expected 1"
done
pass "second keeper exited 0; still one keyboard and one mouse"

step "an engine run borrows the keeper's devices and leaves them at stop"
kbd_node="$("$KVVM_TOOL" wait "$KBD" 1)"
start_trigger
start_cli --single-channel --kps 100
fire /tmp/rec.txt 1
summarize /tmp/rec.txt
presses="$(count_events /tmp/rec.txt "$KBD" $KEY_F 1)"
((presses > 0)) || fail "no KEY_F press reached the keeper's keyboard"
grep -q "^gone .* $KBD\$" /tmp/rec.txt && fail "the keeper's keyboard vanished during the run"
stop_cli TERM
nap 0.5
[[ "$("$KVVM_TOOL" wait "$KBD" 1)" == "$kbd_node" ]] ||
  fail "the keeper's keyboard $kbd_node is gone or was replaced after the engine stopped"
[[ "$("$KVVM_TOOL" count "$MOUSE")" == 1 ]] || fail "the keeper's mouse is gone after the engine stopped"
kill -0 "$keeper_pid" 2>/dev/null || fail "the keeper ended with the engine run"
pass "$presses presses on the keeper's keyboard; $kbd_node still present after stop"

step "the devices go with the keeper"
kill -TERM "$keeper_pid"
wait "$keeper_pid" 2>/dev/null
"$KVVM_TOOL" gone "$KBD" 10 || fail "\"$KBD\" outlived the keeper"
"$KVVM_TOOL" gone "$MOUSE" 10 || fail "\"$MOUSE\" outlived the keeper"
pass "devices removed when the keeper was killed"
