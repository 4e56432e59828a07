# Hostile records: every field's boundaries, then thousands of random records,
# sizes and request numbers from two processes at once while the trigger is
# tapped, and openers coming and going. Everything is refused or accepted
# without an oops, a warning or a hung timer, and the module unloads cleanly.
source "$KV_VM_HELPERS/scenarios/lib.sh"

load_kmod
start_trigger

step "one owner at a time"
"$KVVM_TOOL" kmod-owner /dev/korvanteth || fail "the engine's ownership is not kept"
pass "the arming file owns the engine; others get EBUSY until it disarms or closes"

# The trigger goes down and up all the while, so random accepted records fire.
(
  for ((i = 0; i < 400; i++)); do
    trig press $BTN_EXTRA
    nap 0.02
    trig release $BTN_EXTRA
    nap 0.03
  done
) &
tapper=$!
kv_pids+=($tapper)
# Openers and closers, read-only and read-write.
(
  for ((i = 0; i < 60; i++)); do
    exec 5<>/dev/korvanteth
    "$KVVM_TOOL" kmod-info /dev/korvanteth >/dev/null
    exec 5>&-
  done
) &
opener=$!
kv_pids+=($opener)

"$KVVM_TOOL" kmod-hostile /dev/korvanteth 4000 1 >/tmp/h1.out 2>&1 &
h1=$!
"$KVVM_TOOL" kmod-hostile /dev/korvanteth 4000 2 >/tmp/h2.out 2>&1 &
h2=$!
wait "$h1"
s1=$?
wait "$h2"
s2=$?
cat /tmp/h1.out /tmp/h2.out
((s1 == 0 && s2 == 0)) || fail "a hostile run saw an answer it should not"
wait "$opener" || fail "the opener loop failed"
kill "$tapper" 2>/dev/null
wait "$tapper" 2>/dev/null
trig release $BTN_EXTRA
pass "boundaries judged right; random requests refused or accepted"

# No timer keeps running: with the node open again and disarmed, nothing fires.
exec 8<>/dev/korvanteth
nothing_held "$KBD" "$MOUSE"
start_record /tmp/rec.txt 60 "$KBD" "$MOUSE"
nap 0.5
stop_record
n="$(awk '$1 == "ev" { n++ } END { print n + 0 }' /tmp/rec.txt)"
((n == 0)) || { summarize /tmp/rec.txt; fail "$n events on the module's devices with nothing armed"; }
info="$("$KVVM_TOOL" kmod-info /dev/korvanteth)" || fail "KV_IOC_INFO failed"
echo "$info"
[[ $info == *" active=0 "* && $info == *"version=3" ]] || fail "the module reports itself active or not version 3"
exec 8>&-
devices_kept "after the hostile runs"
kernel_log_clean
unload_kmod
pass "nothing left running; clean unload"
