# --cli --backend kernel follows the desktop session through logind (a
# stand-in on a private bus, as the system bus): when the session is switched
# away from or its screen locks, the module lets go of every key and ignores
# the trigger, whoever presses it; when the session is back in front and
# unlocked, the player's next trigger press fires again.
source "$KV_VM_HELPERS/scenarios/lib.sh"

MARK=88 # KEY_F11 on the trigger device: a point in time in the recording

load_kmod
start_trigger

start_standin_logind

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
kernel_log_clean
pass "the session's switches and locks stopped the module's engine and it came back"
