# The user-space engine while devices come and go: a trigger device plugged
# in after the start fires; one unplugged while held stops the run; the
# trigger behind interception-tools (a grab plus a clone device) fires and
# stops; a grab taken while the trigger is held does not hide its release,
# nor the emergency-stop key; a suspend announced by logind lets go of
# everything and a device plugged in meanwhile fires after the wake-up.
# Every case runs even after one failed, so a single boot shows them all.
source "$KV_VM_HELPERS/scenarios/lib.sh"

command -v interception >/dev/null && command -v uinput >/dev/null ||
  harness_fail "interception and uinput are missing (package interception-tools)"

LATE="kvvm-late"
WAKE="kvvm-wake"
BOUND_US=100000 # the run ends within this of the release, on the guest's clock
MARK=88          # KEY_F11 on the trigger device: a point in time in the recording

failures=()
check() { # <condition-status> <message>: notes a failure and goes on
  if (($1 != 0)); then
    echo "FAIL: $2"
    failures+=("$2")
  fi
}

# start_device <name> <fd>: another uinput trigger device, driven through fd 8 or 6.
start_device() {
  mkfifo "/tmp/$1.in"
  "$KVVM_TOOL" trigger "$1" <"/tmp/$1.in" >"/tmp/$1.out" 2>&1 &
  kv_pids+=($!)
  eval "pid_$2=\$!"
  eval "exec $2>/tmp/$1.in"
  wait_line "/tmp/$1.out" '^ready$' 10 || { cat "/tmp/$1.out"; harness_fail "the device \"$1\" did not come up"; }
}
# start_grab_record <out> <grabbed> <name>...: start_record, holding a grab on <grabbed>.
start_grab_record() {
  local out="$1"
  shift
  rm -f "$out.ready"
  "$KVVM_TOOL" record-grab "$out" 60 "$@" &
  kv_pids+=($!)
  rec_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [[ -e $out.ready ]] && break
    nap 0.05
  done
  [[ -e $out.ready ]] || harness_fail "the grabbing recorder did not start"
  has_line "$out" "^grab " || harness_fail "the recorder could not grab \"$1\""
}
# us_of <file> <device> <code> <value>: the kernel time stamp of the first such event.
us_of() {
  awk -v d="$2" -v c="$3" -v v="$4" '$1 == "ev" && $3 == d && $4 == c && $5 == v { print $6; exit }' "$1"
}
# presses_between <file> <from-us> <to-us>: KEY_F and BTN_LEFT presses in between.
presses_between() {
  awk -v k="$KBD" -v m="$MOUSE" -v a="$2" -v b="$3" \
    '$1 == "ev" && ($3 == k || $3 == m) && ($4 == 33 || $4 == 272) && $5 == 1 && $6 > a && $6 < b { n++ } END { print n + 0 }' "$1"
}
# last_press_us <file>: the time stamp of the last press on either output device.
last_press_us() {
  awk -v k="$KBD" -v m="$MOUSE" '$1 == "ev" && ($3 == k || $3 == m) && $5 == 1 { t = $6 } END { print t + 0 }' "$1"
}
# stops_after <file> <what> <us>: at least one press before <us>, none later
# than BOUND_US after it, nothing held at the end.
stops_after() {
  local before late last
  before="$(presses_between "$1" 0 "$3")"
  late="$(presses_between "$1" "$(($3 + BOUND_US))" 999999999999)"
  last="$(last_press_us "$1")"
  echo "  $2: $before presses before, last press $((last - $3)) us after it, $late later than $((BOUND_US / 1000)) ms"
  check $((before > 0 ? 0 : 1)) "$2: nothing fired before it"
  check $((late == 0 ? 0 : 1)) "$2: $late presses more than $((BOUND_US / 1000)) ms after it"
  local k
  for k in "$KBD" "$MOUSE"; do
    k="$(keys_at_end "$1" "$k")"
    check $([[ $k == "" || $k == absent ]] && echo 0 || echo 1) "$2: keys still down at the end: $k"
  done
}

# judge <out> <device> <code> <value> <what>: shows the recording and checks
# the run ended by the first such event (stops_after).
judge() {
  summarize "$1"
  local t
  t="$(us_of "$1" "$2" "$3" "$4")"
  [[ -n $t ]] || harness_fail "$5: the recorder did not see it"
  stops_after "$1" "$5" "$t"
}
# held_run <out> <send> <released-on> <what> <name>...: records <name>... while
# <send> (trig or late) holds BTN_EXTRA for 1.5 s, then judges the release as
# seen on <released-on>.
held_run() {
  local out="$1" send="$2" on="$3" what="$4"
  shift 4
  start_record "$out" 60 "$@"
  nap 0.5
  "$send" press $BTN_EXTRA
  nap 1.5
  "$send" release $BTN_EXTRA
  nap 1
  stop_record
  judge "$out" "$on" $BTN_EXTRA 0 "$what"
}

start_logind
start_trigger
start_cli --dual-channel --kps 100

step "a trigger device plugged in after the start"
start_device "$LATE" 8
late() { echo "$1 $2" >&8; }
held_run /tmp/late.txt late "$LATE" "the late device's release" "$KBD" "$MOUSE" "$LATE"

step "unplugged while held"
start_record /tmp/unplug.txt 60 "$KBD" "$MOUSE" "$LATE"
nap 0.5
late press $BTN_EXTRA
nap 1.5
# The device goes with its process (other processes hold copies of fd 8, so
# closing it here would not end the input).
kill -TERM "$pid_8"
wait "$pid_8"
nap 1
stop_record
summarize /tmp/unplug.txt
gone="$(awk -v d="$LATE" '$1 == "gone" && $3 == d { print $2; exit }' /tmp/unplug.txt)"
[[ -n $gone ]] || harness_fail "the recorder did not see the device go"
stops_after /tmp/unplug.txt "the unplug" "$((gone * 1000))"

step "the trigger behind interception-tools (grab plus clone)"
orig="$("$KVVM_TOOL" paths "$TRIG")"
mkfifo /tmp/icp
interception -g "$orig" >/tmp/icp 2>/tmp/icp.err &
icp_pid=$!
kv_pids+=($icp_pid)
uinput -d "$orig" </tmp/icp >/tmp/uinput.out 2>&1 &
uin_pid=$!
kv_pids+=($uin_pid)
clone=
for ((i = 0; i < 100; i++)); do
  for p in $("$KVVM_TOOL" paths "$TRIG"); do [[ $p != "$orig" ]] && clone="$p"; done
  [[ -n $clone ]] && break
  nap 0.1
done
[[ -n $clone ]] || { cat /tmp/icp.err /tmp/uinput.out; harness_fail "uinput made no clone of $orig"; }
echo "  $orig is grabbed by interception, its clone is $clone"
held_run /tmp/icp.txt trig "$clone" "the release through the clone" "$KBD" "$MOUSE" "$clone"
kill "$icp_pid" "$uin_pid"
wait "$icp_pid" "$uin_pid" 2>/dev/null
for ((i = 0; i < 100; i++)); do
  (($("$KVVM_TOOL" count "$TRIG") == 1)) && break
  nap 0.1
done

step "a grab taken while the trigger is held, the release made under it"
trig press $BTN_EXTRA
nap 1
start_grab_record /tmp/grab.txt "$TRIG" "$KBD" "$MOUSE"
nap 1
trig release $BTN_EXTRA
nap 1
stop_record
judge /tmp/grab.txt "$TRIG" $BTN_EXTRA 0 "the release under the grab"

step "suspend while firing, a device plugged in during the sleep"
start_record /tmp/sleep.txt 60 "$KBD" "$MOUSE" "$TRIG" "$WAKE"
nap 0.5
trig press $BTN_EXTRA
nap 1
echo "sleep 1" >&5
wait_line /tmp/logind.out '^slept 1$' 10 || harness_fail "the stand-in logind did not announce the sleep"
trig tap $MARK
wait_line /tmp/cli.out '^\[safety\] Paused: the machine is going to sleep' 10
check $? "no [safety] line for the sleep"
start_device "$WAKE" 6
nap 0.5
echo "sleep 0" >&5
wait_line /tmp/cli.out '^\[safety\] Resumed' 10
check $? "no [safety] Resumed line after the wake-up"
nap 0.5
echo "press $BTN_EXTRA" >&6
nap 1.5
echo "release $BTN_EXTRA" >&6
trig release $BTN_EXTRA
nap 1
stop_record
summarize /tmp/sleep.txt
p_wake="$(us_of /tmp/sleep.txt "$WAKE" $BTN_EXTRA 1)"
[[ -n $p_wake ]] || harness_fail "the recorder missed the new device's press"
m="$(us_of /tmp/sleep.txt "$TRIG" $MARK 1)"
[[ -n $m ]] || harness_fail "the recorder missed the mark"
asleep="$(presses_between /tmp/sleep.txt "$((m + BOUND_US))" "$p_wake")"
echo "  $asleep presses from the sleep to the new device's press"
check $((asleep == 0 ? 0 : 1)) "$asleep presses while asleep or from the trigger held into the sleep"
t="$(us_of /tmp/sleep.txt "$WAKE" $BTN_EXTRA 0)"
stops_after /tmp/sleep.txt "the new device's release after the wake-up" "$t"
woke="$(presses_between /tmp/sleep.txt "$p_wake" "$t")"
check $((woke > 0 ? 0 : 1)) "the device plugged in during the sleep fired nothing after the wake-up"

step "the emergency stop pressed under a grab"
trig press $BTN_EXTRA
nap 1
start_grab_record /tmp/estop.txt "$TRIG" "$KBD" "$MOUSE"
nap 0.5
trig press $KEY_PAUSE
nap 0.3
trig release $KEY_PAUSE
nap 0.5
trig release $BTN_EXTRA
nap 0.5
stop_record
judge /tmp/estop.txt "$TRIG" $KEY_PAUSE 1 "the emergency stop under the grab"
wait_line /tmp/cli.out 'Emergency Stop' 5
check $? "the engine did not say it was halted by the emergency stop"

stop_cli TERM
nothing_held "$KBD" "$MOUSE"
if ((${#failures[@]} > 0)); then
  explain_output /tmp/cli.out
  fail "${#failures[@]} of the lifecycle checks failed"
fi
pass "hotplug, unplug, interception, grab, suspend and the emergency stop under a grab"
