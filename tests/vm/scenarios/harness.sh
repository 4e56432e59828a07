# The virtual machine itself: uinput and evdev work, a device made through
# uinput delivers presses and releases to an evdev reader, EVIOCGKEY reports
# the key state, and a destroyed device disappears.
source "$KV_VM_HELPERS/scenarios/lib.sh"

step "kernel $(uname -r)"
[[ -c /dev/uinput ]] || fail "/dev/uinput is missing in the guest"
# The engine's clock reads use rdtscp; the emulated CPU must offer it.
grep -qw rdtscp /proc/cpuinfo || fail "the guest CPU lacks rdtscp"

start_trigger
path="$("$KVVM_TOOL" wait "$TRIG" 5)" || fail "no event node for $TRIG"
pass "$TRIG is $path"

start_record /tmp/rec.txt 30 "$TRIG"
grep -q "^attach .* $TRIG\$" /tmp/rec.txt || fail "the recorder did not attach to $TRIG"
trig press $BTN_EXTRA
nap 0.3
held="$("$KVVM_TOOL" keys "$TRIG")"
[[ $held == "down: $BTN_EXTRA" ]] || fail "EVIOCGKEY while held: expected 'down: $BTN_EXTRA', got '$held'"
pass "EVIOCGKEY shows BTN_EXTRA held"
trig release $BTN_EXTRA
trig tap $KEY_PAUSE
nap 0.3
stop_record
cat /tmp/rec.txt

[[ $(count_events /tmp/rec.txt "$TRIG" $BTN_EXTRA 1) == 1 ]] || fail "expected one BTN_EXTRA press"
[[ $(count_events /tmp/rec.txt "$TRIG" $BTN_EXTRA 0) == 1 ]] || fail "expected one BTN_EXTRA release"
[[ $(count_events /tmp/rec.txt "$TRIG" $KEY_PAUSE 1) == 1 ]] || fail "expected one KEY_PAUSE press"
edges_alternate /tmp/rec.txt "$TRIG" $BTN_EXTRA || fail "BTN_EXTRA edges out of order"
[[ $(keys_at_end /tmp/rec.txt "$TRIG") == "" ]] || fail "keys still down at the end: $(keys_at_end /tmp/rec.txt "$TRIG")"
pass "events arrive in order and no key is left down"

exec 7>&-
"$KVVM_TOOL" gone "$TRIG" 5 || fail "$TRIG still present after its owner closed it"
pass "$TRIG removed when its owner ended"
