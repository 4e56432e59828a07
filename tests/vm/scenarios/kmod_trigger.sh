# The module's trigger modes: toggle latches on the first press and off on
# the second; in hold mode an arm delay holds the first press back, and a
# press released before the delay runs out gives one 16 ms tap.
source "$KV_VM_HELPERS/scenarios/lib.sh"

load_kmod
start_trigger
# A file open all along: the configuring processes' closes are never the last.
exec 8<>/dev/korvanteth

# hold_start <field=value>...: a process that configures the module (one
# channel, KEY_F, clash at 100/s unless overridden) and keeps the node open.
# The recorder must already run: it must not inherit the fifo's writing end.
hold_start() {
  rm -f /tmp/hold.in
  mkfifo /tmp/hold.in
  # Emptied here: the background job's own redirection may come too late,
  # and the previous run's "set" would pass for this one.
  : >/tmp/hold.out
  "$KVVM_TOOL" kmod-hold /dev/korvanteth profile=1 rate=100 dual=0 secondary=0 flags=5 "$@" \
    </tmp/hold.in >>/tmp/hold.out 2>&1 &
  hold_pid=$!
  kv_pids+=($hold_pid)
  exec 6>/tmp/hold.in
  wait_line /tmp/hold.out '^set$' 5 && return 0
  cat /tmp/hold.out
  fail "kmod-hold $* did not configure the module"
}
hold_stop() {
  exec 6>&-
  wait "$hold_pid" || fail "kmod-hold failed"
}
# us_of <file> <device> <code> <value> <n>: the kernel time stamp of the n-th such event.
us_of() {
  awk -v d="$2" -v c="$3" -v v="$4" -v n="$5" '$1 == "ev" && $3 == d && $4 == c && $5 == v && ++k == n { print $6; exit }' "$1"
}
presses_between() { # <file> <from-us> <to-us>
  awk -v d="$KBD" -v a="$2" -v b="$3" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 && $6 > a && $6 < b { n++ } END { print n + 0 }' "$1"
}

step "toggle mode"
start_record /tmp/t.txt 60 "$KBD" "$TRIG"
hold_start mode=1
trig tap $BTN_EXTRA
nap 1
trig tap $BTN_EXTRA
nap 0.5
hold_stop
stop_record
summarize /tmp/t.txt
on="$(us_of /tmp/t.txt "$TRIG" $BTN_EXTRA 1 1)"
off="$(us_of /tmp/t.txt "$TRIG" $BTN_EXTRA 1 2)"
[[ -n $on && -n $off ]] || harness_fail "the recorder missed the trigger taps"
latched="$(presses_between /tmp/t.txt "$on" "$off")"
after="$(presses_between /tmp/t.txt "$((off + 20000))" 999999999999)"
((latched >= 50)) || fail "only $latched presses while toggled on (trigger released, about 1 s)"
((after == 0)) || fail "$after presses after the second tap toggled it off"
same_count /tmp/t.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ"
nothing_held "$KBD"
pass "$latched presses while latched on, none after toggling off"

step "hold mode with a 300 ms arm delay"
start_record /tmp/a.txt 60 "$KBD" "$TRIG"
hold_start arm_us=300000
trig press $BTN_EXTRA
nap 1
trig release $BTN_EXTRA
nap 0.3
hold_stop
stop_record
summarize /tmp/a.txt
down="$(us_of /tmp/a.txt "$TRIG" $BTN_EXTRA 1 1)"
up="$(us_of /tmp/a.txt "$TRIG" $BTN_EXTRA 0 1)"
first="$(us_of /tmp/a.txt "$KBD" $KEY_F 1 1)"
[[ -n $down && -n $up && -n $first ]] || fail "no trigger or no press recorded"
delay=$((first - down))
echo "first press $delay us after the trigger went down"
((delay >= 295000 && delay <= 450000)) || fail "the first press came $delay us after the trigger, expected about 300000"
after="$(presses_between /tmp/a.txt "$((up + 20000))" 999999999999)"
((after == 0)) || fail "$after presses after the trigger release"
same_count /tmp/a.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ"
nothing_held "$KBD"
pass "armed after $delay us, quiet after the release"

step "a press shorter than the arm delay gives one 16 ms tap"
start_record /tmp/p.txt 60 "$KBD" "$TRIG"
hold_start arm_us=300000 tap_us=16000
trig press $BTN_EXTRA
nap 0.05
trig release $BTN_EXTRA
nap 0.6
hold_stop
stop_record
summarize /tmp/p.txt
n="$(count_events /tmp/p.txt "$KBD" $KEY_F 1)"
((n == 1)) || fail "$n KEY_F presses for one short press, expected exactly 1"
up="$(us_of /tmp/p.txt "$TRIG" $BTN_EXTRA 0 1)"
tap_down="$(us_of /tmp/p.txt "$KBD" $KEY_F 1 1)"
tap_up="$(us_of /tmp/p.txt "$KBD" $KEY_F 0 1)"
[[ -n $tap_up ]] || fail "the tap was never released"
width=$((tap_up - tap_down))
echo "tap $((tap_down - up)) us after the release, $width us wide"
((tap_down >= up && tap_down - up <= 100000)) || fail "the tap came $((tap_down - up)) us after the release"
((width >= 15500 && width <= 60000)) || fail "the tap was $width us wide, expected 16000"
nothing_held "$KBD"
pass "one tap of $width us"

exec 8>&-
devices_kept "after the last close"
kernel_log_clean
unload_kmod
