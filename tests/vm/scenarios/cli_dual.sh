# --cli --dual-channel: KEY_F on the keyboard and BTN_LEFT on the mouse, both
# while the trigger is held and both released afterwards.
source "$KV_VM_HELPERS/scenarios/lib.sh"

start_trigger
start_cli --dual-channel --kps 100
pass "$(head -n1 /tmp/cli.out)"
fire /tmp/rec.txt 2
summarize /tmp/rec.txt

t_release="$(first_event_ms /tmp/rec.txt "$TRIG" $BTN_EXTRA 0)"
f="$(count_events /tmp/rec.txt "$KBD" $KEY_F 1)"
m="$(count_events /tmp/rec.txt "$MOUSE" $BTN_LEFT 1)"
((f >= 20)) || fail "only $f KEY_F presses on \"$KBD\" in 2 s"
((m >= 20)) || fail "only $m BTN_LEFT presses on \"$MOUSE\" in 2 s with --dual-channel"
# Both channels run on the same grid, the mouse half a period behind.
first_f="$(first_event_ms /tmp/rec.txt "$KBD" $KEY_F 1)"
first_m="$(first_event_ms /tmp/rec.txt "$MOUSE" $BTN_LEFT 1)"
((first_m >= first_f)) || fail "the first BTN_LEFT press ($first_m ms) came before the first KEY_F press ($first_f ms)"
((m * 2 >= f && f * 2 >= m)) || fail "channels out of step: $f KEY_F against $m BTN_LEFT presses"
edges_alternate /tmp/rec.txt "$MOUSE" $BTN_LEFT || fail "BTN_LEFT edges out of order"
edges_alternate /tmp/rec.txt "$KBD" $KEY_F || fail "KEY_F edges out of order"
same_count /tmp/rec.txt "$MOUSE" $BTN_LEFT || fail "BTN_LEFT presses and releases differ"
last_m="$(last_event_ms /tmp/rec.txt "$MOUSE" $BTN_LEFT 1)"
((last_m <= t_release + 1000)) || fail "BTN_LEFT still pressed $((last_m - t_release)) ms after the trigger release"
[[ $(keys_at_end /tmp/rec.txt "$KBD") == "" ]] || fail "keys still down on \"$KBD\""
[[ $(keys_at_end /tmp/rec.txt "$MOUSE") == "" ]] || fail "buttons still down on \"$MOUSE\""
# The left button is the mouse's job; the keyboard never carries it.
((0 == $(count_events /tmp/rec.txt "$KBD" $BTN_LEFT 1))) || fail "BTN_LEFT presses went to the keyboard"
pass "$f KEY_F and $m BTN_LEFT presses, all released"
stop_cli TERM
