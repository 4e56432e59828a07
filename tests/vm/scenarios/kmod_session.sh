# --cli --backend kernel follows the desktop session through logind (a
# stand-in on a private bus, as the system bus): when the session is switched
# away from or its screen locks, the module lets go of every key and ignores
# the trigger, whoever presses it; when the session is back in front and
# unlocked, the player's next trigger press fires again. A pause lets go of
# every key on both channels at once and does not forget the trigger: in hold
# mode a trigger held all through the pause fires again at the resume; in
# toggle mode a run toggled on before the pause stays off after it until the
# player toggles again.
source "$KV_VM_HELPERS/scenarios/lib.sh"

MARK=88 # KEY_F11 on the trigger device: a point in time in the recording

load_kmod
start_trigger

start_logind

# session <active> <locked> <regex>: sets the session's state and waits until
# the engine says so on its output.
session() {
  echo "$1 $2" >&5
  wait_line /tmp/cli.out "$3" 10 && return 0
  explain_output /tmp/cli.out
  fail "no line matching \"$3\" within 10 s of the session becoming active=$1 locked=$2"
}
# away_and_back <active> <locked> <regex>: while the player holds the trigger
# the session leaves the front (a mark); there the trigger is let go and
# pressed once more; the session comes back (a mark).
away_and_back() {
  session "$1" "$2" "$3"
  trig tap $MARK
  nap 0.4
  trig release $BTN_EXTRA
  trig press $BTN_EXTRA
  nap 0.5
  trig release $BTN_EXTRA
  session 1 0 '^\[safety\] Resumed'
  trig tap $MARK
  nap 0.2
}
# us_of <device> <code> <value> <n>: the kernel time stamp of the n-th such event.
us_of() {
  awk -v d="$1" -v c="$2" -v v="$3" -v n="$4" '$1 == "ev" && $3 == d && $4 == c && $5 == v && ++k == n { print $6; exit }' /tmp/s.txt
}
# presses <from-us> <to-us>: KEY_F presses in between.
presses() {
  awk -v d="$KBD" -v a="$1" -v b="$2" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 && $6 > a && $6 < b { n++ } END { print n + 0 }' /tmp/s.txt
}
# down_at <us>: whether KEY_F was down at that time.
down_at() {
  awk -v d="$KBD" -v t="$1" '$1 == "ev" && $3 == d && $4 == 33 && $6 < t { v = $5 } END { print v + 0 }' /tmp/s.txt
}

step "start in an active, unlocked session"
start_kernel_cli --profile clash --kps 100
! has_line /tmp/cli.out 'Session state unknown' || { explain_output /tmp/cli.out; fail "the engine did not find the session"; }
start_record /tmp/s.txt 60 "$KBD" "$MOUSE" "$TRIG"

trig press $BTN_EXTRA # 1: the player fires
nap 1
# Marks 1 and 2: switched away (another user presses the trigger), and back.
away_and_back 0 0 '^\[safety\] Paused: this desktop session is not the one in front'
trig press $BTN_EXTRA # 3: the player fires again
nap 1
# Marks 3 and 4: locked (pressed at the lock screen), and unlocked.
away_and_back 1 1 '^\[safety\] Paused: the screen is locked'
trig press $BTN_EXTRA # 5: the player again
nap 0.6
trig release $BTN_EXTRA
nap 0.4
stop_record
summarize /tmp/s.txt

for n in 1 2 3 4 5; do
  eval "p$n=\$(us_of \"\$TRIG\" $BTN_EXTRA 1 $n)"
done
for n in 1 2 3 4; do
  eval "m$n=\$(us_of \"\$TRIG\" $MARK 1 $n)"
done
[[ -n $p5 && -n $m4 ]] || harness_fail "the recorder missed trigger presses or marks"

step "switched away while firing"
before="$(presses "$p1" "$m1")"
((before >= 20)) || fail "only $before presses in the second before the switch"
(($(down_at "$m1") == 0)) || fail "KEY_F was still down after the engine said it paused"
away="$(presses "$m1" "$p3")"
((away == 0)) || fail "$away presses while the session was switched away (the other user's trigger included)"
pass "$before presses before the switch, none while away, nothing held"

step "back in front"
again="$(presses "$p3" "$m3")"
((again >= 20)) || fail "only $again presses after the session came back"
pass "$again presses after the player's next trigger press"

step "locked while firing"
(($(down_at "$m3") == 0)) || fail "KEY_F was still down after the engine said the screen locked"
locked="$(presses "$m3" "$p5")"
((locked == 0)) || fail "$locked presses while the screen was locked (a press at the lock screen included)"
after="$(presses "$p5" 999999999999)"
((after >= 10)) || fail "only $after presses after unlocking"
pass "none while locked, $after after unlocking"

same_count /tmp/s.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ"
nothing_held "$KBD" "$MOUSE"
stop_cli
pass "the session's switches and locks stopped the module's engine and it came back"

# In the recording <file>: output presses (KEY_F and BTN_LEFT) between two
# kernel time stamps, and whether either key was down at a time stamp.
out_presses() { # <file> <from-us> <to-us>
  awk -v k="$KBD" -v m="$MOUSE" -v a="$2" -v b="$3" '$1 == "ev" && (($3 == k && $4 == 33) || ($3 == m && $4 == 272)) && $5 == 1 && $6 > a && $6 < b { n++ } END { print n + 0 }' "$1"
}
out_down_at() { # <file> <us>: "F LEFT" as 0/1 each
  awk -v k="$KBD" -v m="$MOUSE" -v t="$2" '$1 == "ev" && $6 < t && $3 == k && $4 == 33 { f = $5 } $1 == "ev" && $6 < t && $3 == m && $4 == 272 { l = $5 } END { print (f + 0) " " (l + 0) }' "$1"
}
# nth_us <file> <device> <code> <value> <n>
nth_us() {
  awk -v d="$2" -v c="$3" -v v="$4" -v n="$5" '$1 == "ev" && $3 == d && $4 == c && $5 == v && ++k == n { print $6; exit }' "$1"
}
# pause_and_resume: the session leaves the front and comes back, each
# change right after a mark (the engine logs a change only at its next poll,
# up to half a second after it acted on it).
pause_and_resume() {
  : >/tmp/cli.out
  trig tap $MARK
  nap 0.05
  session 0 0 '^\[safety\] Paused: this desktop session is not the one in front'
  nap 0.6
  trig tap $MARK
  nap 0.05
  session 1 0 '^\[safety\] Resumed'
}
# PAUSE_BOUND_US: how soon after the session left the front every key is up
# and the presses have stopped. The module acts on the record at once; the
# time goes to the stand-in logind, the bus and the session watch, 60 to 90 ms
# under emulation on a busy host.
PAUSE_BOUND_US=250000
# released_at_pause <file> <pause-mark-us> <resume-mark-us> <what>: both
# channels fired before the pause; within PAUSE_BOUND_US of it neither key
# is down and no press comes until the resume.
released_at_pause() {
  local f l before last paused
  before="$(out_presses "$1" 0 "$2")"
  ((before >= 20)) || fail "$4: only $before presses before the pause"
  (($(count_events "$1" "$MOUSE" $BTN_LEFT 1) > 0)) || fail "$4: the secondary channel (BTN_LEFT) never fired"
  last="$(awk -v k="$KBD" -v m="$MOUSE" -v a="$2" -v b="$3" '$1 == "ev" && ($3 == k || $3 == m) && $6 > a && $6 < b { t = $6 } END { print t + 0 }' "$1")"
  ((last == 0)) || echo "  the last output event of the pause came $(((last - $2) / 1000)) ms after it was asked for"
  read -r f l <<<"$(out_down_at "$1" "$(($2 + PAUSE_BOUND_US))")"
  ((f == 0 && l == 0)) || fail "$4: keys still down $((PAUSE_BOUND_US / 1000)) ms after the pause (KEY_F $f, BTN_LEFT $l)"
  paused="$(out_presses "$1" "$(($2 + PAUSE_BOUND_US))" "$3")"
  ((paused == 0)) || fail "$4: $paused presses while paused"
}

step "hold mode: a trigger held through the pause fires again at the resume"
start_kernel_cli --profile clash --kps 100 --dual-channel
start_record /tmp/h.txt 60 "$KBD" "$MOUSE" "$TRIG"
nap 0.3
trig press $BTN_EXTRA
nap 1
pause_and_resume
nap 1
trig release $BTN_EXTRA
nap 0.4
stop_record
summarize /tmp/h.txt
m1="$(nth_us /tmp/h.txt "$TRIG" $MARK 1 1)"
m2="$(nth_us /tmp/h.txt "$TRIG" $MARK 1 2)"
r="$(nth_us /tmp/h.txt "$TRIG" $BTN_EXTRA 0 1)"
[[ -n $m1 && -n $m2 && -n $r ]] || harness_fail "the recorder missed the marks or the trigger's release"
released_at_pause /tmp/h.txt "$m1" "$m2" "hold mode"
again="$(out_presses /tmp/h.txt "$m2" "$r")"
((again >= 20)) || fail "hold mode: only $again presses after the resume with the trigger still held"
late="$(out_presses /tmp/h.txt "$((r + 100000))" 999999999999)"
((late == 0)) || fail "hold mode: $late presses more than 100 ms after the release"
nothing_held "$KBD" "$MOUSE"
pass "every key up within $((PAUSE_BOUND_US / 1000)) ms of the pause, none while paused, $again presses after the resume with the trigger held"
stop_cli

step "toggle mode: a run toggled on stays off after the resume"
start_kernel_cli --profile clash --kps 100 --dual-channel --mode toggle
start_record /tmp/t.txt 60 "$KBD" "$MOUSE" "$TRIG"
nap 0.3
trig tap $BTN_EXTRA # on
nap 1
pause_and_resume
nap 1
trig tap $BTN_EXTRA # the player toggles again: on
nap 0.8
trig tap $BTN_EXTRA # off
nap 0.4
stop_record
summarize /tmp/t.txt
m1="$(nth_us /tmp/t.txt "$TRIG" $MARK 1 1)"
m2="$(nth_us /tmp/t.txt "$TRIG" $MARK 1 2)"
p2="$(nth_us /tmp/t.txt "$TRIG" $BTN_EXTRA 1 2)"
p3="$(nth_us /tmp/t.txt "$TRIG" $BTN_EXTRA 1 3)"
[[ -n $m1 && -n $m2 && -n $p3 ]] || harness_fail "the recorder missed the marks or the trigger's presses"
released_at_pause /tmp/t.txt "$m1" "$m2" "toggle mode"
off="$(out_presses /tmp/t.txt "$m2" "$p2")"
((off == 0)) || fail "toggle mode: $off presses between the pause and the player's next toggle (the run came back by itself)"
again="$(out_presses /tmp/t.txt "$p2" "$p3")"
((again >= 20)) || fail "toggle mode: only $again presses after the player toggled again"
late="$(out_presses /tmp/t.txt "$((p3 + 100000))" 999999999999)"
((late == 0)) || fail "toggle mode: $late presses more than 100 ms after toggling off"
nothing_held "$KBD" "$MOUSE"
pass "every key up within $((PAUSE_BOUND_US / 1000)) ms of the pause, off after the resume, $again presses once toggled again"
stop_cli

step "while paused the module is free for another session's program"
start_kernel_cli --profile clash --kps 100
: >/tmp/cli.out
session 0 0 '^\[safety\] Paused: this desktop session is not the one in front'
# Another session's program arms the module and closes its node again.
"$KVVM_TOOL" kmod-hold /dev/korvanteth </dev/null >/tmp/other.out 2>&1 ||
  { cat /tmp/other.out; fail "another program's arming record was refused while the engine was paused"; }
session 1 0 '^\[safety\] Resumed'
start_record /tmp/o.txt 60 "$KBD" "$TRIG"
nap 0.3
trig press $BTN_EXTRA
nap 0.8
trig release $BTN_EXTRA
nap 0.3
stop_record
n="$(count_events /tmp/o.txt "$KBD" $KEY_F 1)"
((n >= 20)) || { explain_output /tmp/cli.out; fail "only $n presses at the first trigger press after the other program let go"; }
nothing_held "$KBD" "$MOUSE"
pass "the other program armed it; once it let go, the resumed engine fired $n presses"
stop_cli

kernel_log_clean
pass "a pause releases every key and keeps the trigger; a toggled run stays off"
