# A keeper running as another user holds the socket path (a shared /tmp makes
# that possible): the engine must not take its devices. Presses go to devices
# of the engine's own user, never to the foreign keeper's.
source "$KV_VM_HELPERS/scenarios/lib.sh"

chmod 0666 /dev/uinput
mkdir -m 1777 /tmp/shared-run
export XDG_RUNTIME_DIR=/tmp/shared-run
socket="$XDG_RUNTIME_DIR/korvanteth-v3-keeper.sock"

step "a keeper running as nobody"
setpriv --reuid=65534 --regid=65534 --clear-groups "$KV_BINARY" --keeper >/tmp/foreign.out 2>&1 &
kv_pids+=($!)
wait_for_device "$KBD" $! /tmp/foreign.out "the keeper running as nobody"
foreign="$("$KVVM_TOOL" wait "$KBD" 1)"
for ((i = 0; i < 100; i++)); do
  [[ -S $socket ]] && break
  nap 0.1
done
[[ "$(stat -c %u "$socket" 2>&1)" == 65534 ]] || fail "no socket of the foreign keeper at $socket"
pass "foreign keeper's keyboard is $foreign"

step "an engine run as root"
start_trigger
start_cli --single-channel --kps 100
start_record /tmp/rec.txt 60 "$TRIG" "$foreign"
others=()
for path in $("$KVVM_TOOL" paths "$KBD"); do
  [[ $path == "$foreign" ]] || others+=("$path")
done
((${#others[@]} > 0)) || fail "the engine runs without a keyboard of its own user (only $foreign exists)"
stop_record
start_record /tmp/rec.txt 60 "$TRIG" "$foreign" "${others[@]}"
nap 0.5
trig press $BTN_EXTRA
nap 1.5
trig release $BTN_EXTRA
nap 0.5
stop_record
summarize /tmp/rec.txt
((1 == $(count_events /tmp/rec.txt "$TRIG" $BTN_EXTRA 1))) || fail "the recorder missed the trigger press"
stolen="$(count_events /tmp/rec.txt "$foreign" $KEY_F 1)"
own=0
for path in "${others[@]}"; do
  own=$((own + $(count_events /tmp/rec.txt "$path" $KEY_F 1)))
done
((stolen == 0)) || fail "$stolen KEY_F presses went to the foreign keeper's keyboard $foreign"
((own > 0)) || fail "no KEY_F press reached the engine's own keyboard (${others[*]})"
pass "$own presses on ${others[*]}, none on the foreign keeper's $foreign"
stop_cli TERM
