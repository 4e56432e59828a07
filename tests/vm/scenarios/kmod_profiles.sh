# The module's cadence profiles, read from the kernel's time stamps of what
# arrives: ping wave pauses after every burst, ramp climbs from its start
# rate, auto sync locks to a divisor of the frame rate with its own hold.
source "$KV_VM_HELPERS/scenarios/lib.sh"

load_kmod
start_trigger
exec 8<>/dev/korvanteth

# fire_with <seconds> <field=value>...: one channel (KEY_F) with these fields,
# the trigger held for <seconds>; the recording lands in /tmp/p.txt.
fire_with() {
  local held="$1"
  shift
  start_record /tmp/p.txt 60 "$KBD"
  rm -f /tmp/hold.in
  mkfifo /tmp/hold.in
  : >/tmp/hold.out
  "$KVVM_TOOL" kmod-hold /dev/korvanteth dual=0 secondary=0 flags=5 "$@" </tmp/hold.in >>/tmp/hold.out 2>&1 &
  local pid=$!
  kv_pids+=($pid)
  exec 6>/tmp/hold.in
  wait_line /tmp/hold.out '^set$' 5 || { cat /tmp/hold.out; fail "kmod-hold $* did not configure the module"; }
  trig press $BTN_EXTRA
  nap "$held"
  trig release $BTN_EXTRA
  nap 0.2
  exec 6>&-
  wait "$pid" || fail "kmod-hold failed"
  stop_record
  same_count /tmp/p.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ"
}
# gaps: the µs between consecutive presses, in order.
gaps() { awk -v d="$KBD" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 { if (n++) print $6 - last; last = $6 }' /tmp/p.txt; }
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
# share <lo> <hi>: per cent of the gaps within [lo, hi] µs.
share() { gaps | awk -v a="$1" -v b="$2" '{ n++ } $1 >= a && $1 <= b { k++ } END { print n ? int(100 * k / n) : 0 }'; }

step "ping wave: bursts of 3 at 100/s, then a 5 ms breather"
# A short fixed hold: the automatic one (8.8 ms of the 10 ms period) makes a
# press more than 1.2 ms late skip its next slot, which an emulated processor
# on a busy host does often enough to blur the pattern under test.
fire_with 2 profile=6 rate=100 wave_burst=3 wave_flush=50 hold_us=2000
# Three gaps span one burst and its breather, 35 ms, however late single
# presses land; about one gap in three is the long one.
burst="$(awk -v d="$KBD" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 { t[++n] = $6 } END { for (i = 4; i <= n; i++) print t[i] - t[i - 3] }' /tmp/p.txt | median)"
long="$(share 12500 100000)"
echo "median span of three gaps $burst us; gaps over 12.5 ms: $long %"
((burst >= 33500 && burst <= 37000)) || fail "three gaps span $burst us, expected 35000"
((long >= 20 && long <= 45)) || fail "$long % of the gaps are long, expected about a third"
pass "every third gap carries the breather"

step "ramp: from 20/s to 200/s over one second"
fire_with 2 profile=3 rate=200 ramp_start=20 ramp_ms=1000 hold_us=1000
first="$(gaps | head -n1)"
late="$(awk -v d="$KBD" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 { if (!t0) t0 = $6; if ($6 - t0 > 1200000) { if (n++) print $6 - last; last = $6 } }' /tmp/p.txt | median)"
echo "first gap $first us, median gap after 1.2 s $late us"
((first >= 35000 && first <= 60000)) || fail "the ramp's first gap is $first us, expected about 50000"
((late >= 4700 && late <= 6500)) || fail "after the ramp the median gap is $late us, expected 5000"
pass "climbs from 20/s to 200/s"

step "auto sync: 60/s locked to a quarter of 240 fps, automatic hold"
fire_with 2 profile=5 rate=60 fps=240 edges_per_frame=1 hold_us=0
g="$(gaps | median)"
w="$(awk -v d="$KBD" '$1 == "ev" && $3 == d && $4 == 33 { if ($5 == 1) t = $6; else if (t) { print $6 - t; t = 0 } }' /tmp/p.txt | median)"
echo "median gap $g us, median hold $w us"
((g >= 16400 && g <= 17400)) || fail "auto sync's median gap is $g us, expected about 16700"
((w >= 4600 && w <= 6500)) || fail "auto sync's median hold is $w us, expected about 4792"
pass "frame-locked at 60/s with a 4.8 ms hold"

exec 8>&-
devices_kept "after the last close"
kernel_log_clean
unload_kmod
