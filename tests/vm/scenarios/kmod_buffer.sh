# A reader of the module's devices that stops reading for a while, as a
# compositor busy with a frame or a client descheduled on a loaded machine
# does, while the module fires both channels at 1000 presses a second: evdev
# keeps the events for that reader in a buffer sized from the device, and
# past its end throws them away with SYN_DROPPED. A stall of 150 ms (600
# events on each device) fits in what the module's devices ask for: the
# stalled reader gets every press a reader that never stalls gets.
source "$KV_VM_HELPERS/scenarios/lib.sh"

STALL_MS=150

load_kmod
start_trigger
mkfifo /tmp/hold.in
"$KVVM_TOOL" kmod-hold /dev/korvanteth rate=1000 </tmp/hold.in >/tmp/hold.out 2>&1 &
hold_pid=$!
kv_pids+=($hold_pid)
# The readers start before the fifo's writing end is opened: they must not
# inherit it, which would keep kmod-hold from seeing the end of its input.
start_record /tmp/ref.txt 60 "$KBD" "$MOUSE"
rm -f /tmp/stall.txt.ready
"$KVVM_TOOL" stall-read /tmp/stall.txt "$STALL_MS" 60 "$KBD" "$MOUSE" 2>/tmp/stall.err &
stall_pid=$!
kv_pids+=($stall_pid)
for ((i = 0; i < 200; i++)); do
  [[ -e /tmp/stall.txt.ready ]] && break
  nap 0.05
done
[[ -e /tmp/stall.txt.ready ]] || { cat /tmp/stall.err; harness_fail "the stalling reader did not start"; }
exec 6>/tmp/hold.in
wait_line /tmp/hold.out '^set$' 5 || { cat /tmp/hold.out; fail "kmod-hold did not configure the module"; }

trig press $BTN_EXTRA
nap 1
trig release $BTN_EXTRA
nap 0.5
exec 6>&-
wait "$hold_pid" || fail "kmod-hold failed"
nap 0.3
stop_record
kill -TERM "$stall_pid" 2>/dev/null
wait "$stall_pid" 2>/dev/null

stall_line="$(grep -m1 '^stall ' /tmp/stall.txt)"
read -r _ from to <<<"$stall_line"
[[ -n ${to:-} ]] || { cat /tmp/stall.err; harness_fail "the reader never stalled: no event reached it"; }
stalled=$((to - from))
echo "the reader stalled $stalled ms (asked for $STALL_MS ms)"
# At 4 events a millisecond per device, a stall far past the one asked for
# (a host that held up the guest) measures the host, not the buffer.
((stalled <= 400)) || harness_fail "the stall took $stalled ms, not about $STALL_MS ms"
grep '^dropped' /tmp/ref.txt && harness_fail "the reader that never stalls lost events itself"
faults=()
for dev in "$KBD:$KEY_F" "$MOUSE:$BTN_LEFT"; do
  name="${dev%:*}" code="${dev##*:}"
  ref="$(count_events /tmp/ref.txt "$name" "$code" 1)"
  got="$(count_events /tmp/stall.txt "$name" "$code" 1)"
  drops="$(grep -c "^dropped .* $name\$" /tmp/stall.txt)"
  echo "\"$name\": the stalled reader got $got of $ref presses, SYN_DROPPED $drops times"
  ((ref >= 300)) || faults+=("only $ref presses on \"$name\" in 1 s at 1000/s")
  ((drops == 0)) || faults+=("\"$name\" dropped events $drops times for a reader stalled $stalled ms")
  ((got == ref)) || faults+=("the stalled reader lost $((ref - got)) presses of \"$name\"")
done
((${#faults[@]} == 0)) || fail "$(printf '%s; ' "${faults[@]}")"
pass "a reader stalled $stalled ms lost nothing at 1000 presses a second per channel"
kernel_log_clean
unload_kmod
