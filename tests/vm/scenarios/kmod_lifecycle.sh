# The kernel backend while devices come and go and other programs take them:
# a trigger device plugged in after the start fires; the trigger released
# while another program grabs its device (evtest --grab, as keyd, kmonad and
# input-remapper do) stops the run; the emergency-stop key pressed under such
# a grab halts it; the trigger behind interception-tools (a grab plus a clone
# device) fires and stops; a trigger device unplugged while held stops the
# run. Each stop comes within 100 ms, with nothing left held. Then: a
# disarming record is never refused, whatever its other fields, and records
# whose keys cannot be told apart are. First of all: the module opens
# keyboards, mice and a macro pad with F13 to F24 alone (its F13 fires as the
# trigger), no joystick, touchpad or hotkey device.
source "$KV_VM_HELPERS/scenarios/lib.sh"

MARK="kvvm-mark"
KEY_Q=16

load_kmod
# A file open all along: the engine's closes are never the node's last.
exec 8<>/dev/korvanteth

# A second device whose taps mark a moment in the recordings: the trigger's
# own events are hidden from the recorder while its device is grabbed.
mkfifo /tmp/mark.in
"$KVVM_TOOL" trigger "$MARK" </tmp/mark.in >/tmp/mark.out 2>&1 &
kv_pids+=($!)
exec 5>/tmp/mark.in
wait_line /tmp/mark.out '^ready$' 10 || harness_fail "the marker device did not come up"
mark() { echo "tap $KEY_Q" >&5; }
mark_us() { # <file>: the kernel time stamp of the marker's tap
  awk -v d="$MARK" -v c=$KEY_Q '$1 == "ev" && $3 == d && $4 == c && $5 == 1 { print $6; exit }' "$1"
}
presses_after_us() { # <file> <us>
  awk -v d="$KBD" -v t="$2" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 && $6 > t { n++ } END { print n + 0 }' "$1"
}
presses_in() { # <file>
  count_events "$1" "$KBD" $KEY_F 1
}
# stopped_after_mark <file> <what>: no press later than 100 ms after the marker.
stopped_after_mark() {
  local t late
  t="$(mark_us "$1")"
  [[ -n $t ]] || harness_fail "the recorder missed the marker"
  late="$(presses_after_us "$1" "$((t + 100000))")"
  ((late == 0)) || fail "$late presses more than 100 ms after $2"
}
# grab_trigger: evtest holds a grab on the trigger device until ungrab_trigger.
grab_trigger() {
  : >/tmp/evtest.out
  evtest --grab "$("$KVVM_TOOL" paths "$TRIG" | head -n1)" >/tmp/evtest.out 2>&1 &
  evtest_pid=$!
  kv_pids+=($evtest_pid)
  wait_line /tmp/evtest.out '^Testing' 10 || { cat /tmp/evtest.out; harness_fail "evtest --grab did not start"; }
  nap 0.3
}
ungrab_trigger() {
  kill -INT "$evtest_pid" 2>/dev/null
  wait "$evtest_pid" 2>/dev/null
  return 0
}
# fired_then_stopped <file> <before> <stop>: at least 30 presses before
# <before>, none later than 100 ms after the marker of <stop>, nothing held.
# Sets n, the number of presses.
fired_then_stopped() {
  summarize "$1"
  n="$(presses_in "$1")"
  ((n >= 30)) || fail "only $n presses before $2"
  stopped_after_mark "$1" "$3"
  nothing_held "$KBD"
}
# fires_and_stops <file> <what>: the trigger held 1 s fires at least 30
# presses, and none comes later than 100 ms after its release.
fires_and_stops() {
  start_record "$1" 60 "$KBD" "$TRIG" "$MARK"
  nap 0.3
  trig press $BTN_EXTRA
  nap 1
  trig release $BTN_EXTRA
  mark
  nap 0.5
  stop_record
  fired_then_stopped "$1" "the release of the trigger on $2" "the release"
}
# hidden <file> <code> <value>: the grab kept the event from the recorder.
hidden() {
  (($(count_events "$1" "$TRIG" "$2" "$3") == 0)) || harness_fail "the grab did not hide the trigger device's events"
}

step "only devices with keys or buttons the program binds are opened"
mkfifo /tmp/devs.in /tmp/pad.in
kinds=(joystick touchpad hotkeys keyboard macropad)
for kind in "${kinds[@]:0:4}"; do
  # Opened for reading and writing: no end of input until killed.
  "$KVVM_TOOL" device "kvvm-$kind" "$kind" <>/tmp/devs.in >"/tmp/dev-$kind.out" 2>&1 &
  dev_pids+=($!)
done
kv_pids+=("${dev_pids[@]}")
# A macro pad with F13 to F24 alone, kept for the next step.
PAD="kvvm-macropad"
KEY_F13=183
"$KVVM_TOOL" device "$PAD" macropad </tmp/pad.in >/tmp/dev-macropad.out 2>&1 &
kv_pids+=($!)
exec 6>/tmp/pad.in
for kind in "${kinds[@]}"; do
  wait_line "/tmp/dev-$kind.out" '^ready$' 10 || { cat "/tmp/dev-$kind.out"; harness_fail "no $kind device"; }
done
handlers_of() { # <device name>: its handlers line in /proc/bus/input/devices
  awk -v d="$1" '/^N: Name=/ { name = substr($0, 10); gsub(/"/, "", name) }
                 /^H: Handlers=/ && name == d { print substr($0, 13) }' /proc/bus/input/devices
}
for kind in "${kinds[@]}"; do
  h="$(handlers_of "kvvm-$kind")"
  echo "kvvm-$kind: $h"
  if [[ $kind == keyboard || $kind == macropad ]]; then
    [[ " $h " == *" korvanteth "* ]] || fail "the module did not open the $kind device"
  else
    [[ " $h " != *" korvanteth "* ]] || fail "the module opened the $kind device"
  fi
done
kill "${dev_pids[@]}" 2>/dev/null
wait "${dev_pids[@]}" 2>/dev/null
pass "the keyboard and the macro pad opened; the joystick, touchpad and hotkey device left alone"

step "a macro pad's F13 as the trigger"
start_kernel_cli --profile clash --kps 100 --single-channel --trigger $KEY_F13
start_record /tmp/pad.txt 60 "$KBD" "$PAD" "$MARK"
nap 0.3
echo "press $KEY_F13" >&6
nap 1
echo "release $KEY_F13" >&6
mark
nap 0.5
stop_record
fired_then_stopped /tmp/pad.txt "the release of F13 on the macro pad" "the release"
pass "$n presses, none after the release"
stop_cli TERM
exec 6>&-

step "a trigger device plugged in after the engine started"
start_kernel_cli --profile clash --kps 100 --single-channel
start_trigger
trigger_pid="${kv_pids[-1]}"
fires_and_stops /tmp/plug.txt "the new device"
pass "$n presses, none after the release"

step "a grab taken while the trigger is held, the release made under it"
start_record /tmp/grab.txt 60 "$KBD" "$TRIG" "$MARK"
nap 0.3
trig press $BTN_EXTRA
nap 0.7
grab_trigger
trig release $BTN_EXTRA
mark
nap 1
ungrab_trigger
nap 0.3
stop_record
hidden /tmp/grab.txt $BTN_EXTRA 0
fired_then_stopped /tmp/grab.txt "the grab" "the release under the grab"
pass "$n presses, none 100 ms after the hidden release"

step "the emergency-stop key pressed under a grab"
start_record /tmp/estop.txt 60 "$KBD" "$TRIG" "$MARK"
nap 0.3
trig press $BTN_EXTRA
nap 0.7
grab_trigger
trig press $KEY_PAUSE
mark
nap 1
trig release $KEY_PAUSE
trig release $BTN_EXTRA
ungrab_trigger
nap 0.3
# Halted, not paused: a fresh press, seen by everyone, fires nothing.
trig press $BTN_EXTRA
nap 0.7
trig release $BTN_EXTRA
nap 0.3
stop_record
hidden /tmp/estop.txt $KEY_PAUSE 1
fired_then_stopped /tmp/estop.txt "the emergency stop" "the emergency-stop key under the grab"
pass "$n presses, none after the hidden emergency stop, none at a later press"
stop_cli TERM

step "the trigger behind interception-tools"
start_kernel_cli --profile clash --kps 100 --single-channel
dev="$("$KVVM_TOOL" paths "$TRIG" | head -n1)"
mkfifo /tmp/icpt
interception -g "$dev" >/tmp/icpt 2>/tmp/interception.err &
icpt_pids=($!)
uinput -d "$dev" </tmp/icpt >/tmp/uinput.out 2>&1 &
icpt_pids+=($!)
kv_pids+=("${icpt_pids[@]}")
for ((i = 0; i < 100; i++)); do
  (($("$KVVM_TOOL" count "$TRIG") == 2)) && break
  nap 0.1
done
(($("$KVVM_TOOL" count "$TRIG") == 2)) ||
  { cat /tmp/interception.err /tmp/uinput.out; harness_fail "uinput -d made no clone of the trigger device"; }
nap 0.3
# The press and the release reach the module through the clone only.
fires_and_stops /tmp/icpt.txt "interception-tools' clone"
pass "$n presses through the clone, none after the release"
kill "${icpt_pids[@]}" 2>/dev/null
wait "${icpt_pids[@]}" 2>/dev/null
for ((i = 0; i < 100; i++)); do
  (($("$KVVM_TOOL" count "$TRIG") == 1)) && break
  nap 0.1
done

step "the trigger device unplugged while held"
start_record /tmp/unplug.txt 60 "$KBD" "$TRIG" "$MARK"
nap 0.3
trig press $BTN_EXTRA
nap 1
# Killed: its uinput descriptor closes and the kernel removes the device
# (the fifo's writing end lives on in the processes started since).
kill -KILL "$trigger_pid"
wait_line /tmp/unplug.txt "^gone [0-9]+ $TRIG\$" 10 || harness_fail "the recorder did not see the trigger device go"
nap 1
stop_record
summarize /tmp/unplug.txt
n="$(presses_in /tmp/unplug.txt)"
((n >= 30)) || fail "only $n presses before the unplug"
gone_ms="$(awk -v d="$TRIG" '$1 == "gone" && $3 == d { print $2; exit }' /tmp/unplug.txt)"
late="$(presses_after_us /tmp/unplug.txt "$((gone_ms * 1000 + 100000))")"
((late == 0)) || fail "$late presses more than 100 ms after the trigger device went away"
nothing_held "$KBD"
pass "$n presses, none after the device went"
stop_cli TERM

step "a disarming record is never refused"
{ exec 7>&-; } 2>/dev/null
rm -f /tmp/trigger.in /tmp/trigger.out
start_trigger
mkfifo /tmp/disarm.in
"$KVVM_TOOL" kmod-disarm /dev/korvanteth </tmp/disarm.in >/tmp/disarm.out 2>&1 &
disarm_pid=$!
kv_pids+=($disarm_pid)
exec 4>/tmp/disarm.in
wait_line /tmp/disarm.out '^armed$' 5 || { cat /tmp/disarm.out; fail "kmod-disarm did not arm the module"; }
trig press $BTN_EXTRA
nap 0.5
echo go >&4
wait "$disarm_pid"
status=$?
trig release $BTN_EXTRA
cat /tmp/disarm.out
((status != 3)) || harness_fail "the module was not firing before the disarm"
((status == 0)) || fail "the disarming record with out-of-range fields was refused or did not stop the run"
nothing_held "$KBD" "$MOUSE"
pass "accepted, stopped at once, nothing held"

step "records whose keys cannot be told apart are refused"
for fields in "estop=$BTN_EXTRA" "primary=$KEY_F secondary=$KEY_F dual=1"; do
  # shellcheck disable=SC2086
  "$KVVM_TOOL" kmod-hold /dev/korvanteth $fields </dev/null >/tmp/clash.out 2>&1 &&
    fail "the module accepted $fields"
  grep -q 'Invalid argument' /tmp/clash.out || { cat /tmp/clash.out; fail "$fields refused without EINVAL"; }
done
: >/tmp/cli.out
"$KV_BINARY" --cli --backend kernel --trigger pause >/tmp/cli.out 2>&1 &&
  fail "the kernel backend started with the emergency-stop key as the trigger"
grep -q 'emergency-stop key is the trigger' /tmp/cli.out || { explain_output /tmp/cli.out; fail "no reason given"; }
pass "EINVAL from the module, the reason from the program"

kernel_log_clean
# The devices' processes inherited the node's descriptor 8.
exec 8>&-
cleanup
kv_pids=()
unload_kmod
pass "unloaded cleanly"
