# Without a keeper the engine creates its own devices for the run and destroys
# them at stop. The runtime folder does not exist, so the keeper that the
# engine starts on its own cannot bind its socket and gives up.
source "$KV_VM_HELPERS/scenarios/lib.sh"

export XDG_RUNTIME_DIR=/tmp/no-such-folder
[[ "$("$KVVM_TOOL" count "$KBD")" == 0 ]] || fail "\"$KBD\" exists before the engine started"
start_trigger
start_cli --dual-channel --kps 100
nap 0.5
"$KVVM_TOOL" wait "$KBD" 10 >/dev/null || fail "no \"$KBD\" while the engine runs"
"$KVVM_TOOL" wait "$MOUSE" 10 >/dev/null || fail "no \"$MOUSE\" while the engine runs"
[[ "$("$KVVM_TOOL" count "$KBD")" == 1 ]] || fail "more than one \"$KBD\" while the engine runs"
pass "the engine run has its own keyboard and mouse"
fire /tmp/rec.txt 1.5
summarize /tmp/rec.txt
f="$(count_events /tmp/rec.txt "$KBD" $KEY_F 1)"
m="$(count_events /tmp/rec.txt "$MOUSE" $BTN_LEFT 1)"
((f > 0 && m > 0)) || fail "the run's own devices carried $f KEY_F and $m BTN_LEFT presses"
pass "$f KEY_F and $m BTN_LEFT presses on the run's own devices"
stop_cli TERM
"$KVVM_TOOL" gone "$KBD" 10 || fail "\"$KBD\" still present after the engine stopped"
"$KVVM_TOOL" gone "$MOUSE" 10 || fail "\"$MOUSE\" still present after the engine stopped"
pass "both devices destroyed at stop"
