# --cli --backend kernel: the module watches a physical (uinput-made) mouse,
# and while its trigger is held presses KEY_F on its own virtual keyboard and
# BTN_LEFT on its own virtual mouse at the set rate, half a period apart;
# releasing the trigger leaves every key up.
source "$KV_VM_HELPERS/scenarios/lib.sh"

load_kmod
start_trigger
start_kernel_cli --profile clash --kps 100 --dual-channel
# Opening the node made no devices of its own: the ones made at load serve.
devices_kept "while --cli holds the node"
# The keyboard offers the keys the program binds, nothing like power or sleep.
for code in $KEY_F $KEY_PAUSE 1 111; do
  advertises "$KBD" "$code" || fail "\"$KBD\" does not advertise key $code"
done
for code in 99 116 142 255; do # KEY_SYSRQ KEY_POWER KEY_SLEEP
  ! advertises "$KBD" "$code" || fail "\"$KBD\" advertises key $code"
done
advertises "$MOUSE" $BTN_LEFT || fail "\"$MOUSE\" does not advertise BTN_LEFT"

fire /tmp/rec.txt 3
summarize /tmp/rec.txt

t_press="$(first_event_ms /tmp/rec.txt "$TRIG" $BTN_EXTRA 1)"
t_release="$(first_event_ms /tmp/rec.txt "$TRIG" $BTN_EXTRA 0)"
[[ -n $t_press && -n $t_release ]] || harness_fail "the recorder missed the trigger"
f="$(count_events /tmp/rec.txt "$KBD" $KEY_F 1)"
m="$(count_events /tmp/rec.txt "$MOUSE" $BTN_LEFT 1)"
((f >= 100)) || fail "only $f KEY_F presses on \"$KBD\" in 3 s at 100/s"
((m >= 100)) || fail "only $m BTN_LEFT presses on \"$MOUSE\" in 3 s at 100/s"

# The rate, from the kernel's time stamps of the first and last press of each channel.
rate() { # <device> <code>
  awk -v d="$1" -v c="$2" '$1 == "ev" && $3 == d && $4 == c && $5 == 1 { if (!n++) a = $6; b = $6 }
    END { if (b > a) printf "%.1f", (n - 1) * 1000000 / (b - a); else print 0 }' /tmp/rec.txt
}
# The median gap between presses: the cadence itself, which a starved
# emulated CPU delays now and then but must not move.
median_gap_us() { # <device> <code>
  awk -v d="$1" -v c="$2" '$1 == "ev" && $3 == d && $4 == c && $5 == 1 { if (n++) print $6 - last; last = $6 }' /tmp/rec.txt |
    sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'
}
rf="$(rate "$KBD" $KEY_F)"
rm_="$(rate "$MOUSE" $BTN_LEFT)"
gf="$(median_gap_us "$KBD" $KEY_F)"
gm="$(median_gap_us "$MOUSE" $BTN_LEFT)"
echo "measured: KEY_F $rf/s (median gap $gf us), BTN_LEFT $rm_/s (median gap $gm us); set 100/s, 10000 us"
echo "the --cli telemetry while firing:"
grep 'active=true' /tmp/cli.out | tail -n 3 | sed 's/^/  | /'
# An emulated CPU on a busy host fires late now and then and loses slots; it
# never gains any. The bounds leave room for that and still catch a wrong
# period, a doubled rate or a stuck channel.
((gf >= 9800 && gf <= 13000)) || fail "KEY_F's median gap is $gf us, not near 10000 us"
((gm >= 9800 && gm <= 13000)) || fail "BTN_LEFT's median gap is $gm us, not near 10000 us"
awk -v r="$rf" 'BEGIN { exit !(r >= 50 && r <= 102) }' || fail "KEY_F at $rf/s overall, outside 50..102/s"
awk -v r="$rm_" 'BEGIN { exit !(r >= 50 && r <= 102) }' || fail "BTN_LEFT at $rm_/s overall, outside 50..102/s"

first_us() { # <device> <code>
  awk -v d="$1" -v c="$2" '$1 == "ev" && $3 == d && $4 == c && $5 == 1 { print $6; exit }' /tmp/rec.txt
}
trig_us="$(first_us "$TRIG" $BTN_EXTRA)"
first_f="$(first_us "$KBD" $KEY_F)"
first_m="$(first_us "$MOUSE" $BTN_LEFT)"
echo "trigger to first KEY_F press, by the kernel's time stamps: $((first_f - trig_us)) us"
((first_f - trig_us <= 100000)) || fail "the first KEY_F press came $((first_f - trig_us)) us after the trigger"
((first_m > first_f)) || fail "the first BTN_LEFT press ($first_m us) is not after the first KEY_F press ($first_f us)"
# Half a period (5 ms) apart: the BTN_LEFT presses sit half a period into the
# KEY_F grid. Both channels are read against their grids, not press against
# press: a timer held up on a busy host (the first press included) delays a
# press or two, while the median place of each channel's presses in the
# 10 ms period stays where the module put it.
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
# The KEY_F grid's offset from the first KEY_F press, within -5..5 ms.
kshift="$(awk -v k="$KBD" -v f0="$first_f" '$1 == "ev" && $3 == k && $4 == 33 && $5 == 1 {
  r = ($6 - f0 + 5000) % 10000; if (r < 0) r += 10000; print r - 5000 }' /tmp/rec.txt | median)"
offset="$(awk -v mo="$MOUSE" -v g="$((first_f + kshift))" '$1 == "ev" && $3 == mo && $4 == 272 && $5 == 1 {
  r = ($6 - g) % 10000; if (r < 0) r += 10000; print r }' /tmp/rec.txt | median)"
offset="$(awk -v o="$offset" 'BEGIN { printf "%.1f", o / 1000 }')"
echo "median BTN_LEFT press phase in the KEY_F grid: $offset ms (grid $kshift us off the first press)"
awk -v o="$offset" 'BEGIN { exit !(o >= 3 && o <= 7) }' || fail "the channels are not half a period apart (median phase $offset ms)"

edges_alternate /tmp/rec.txt "$KBD" $KEY_F || fail "KEY_F edges out of order"
edges_alternate /tmp/rec.txt "$MOUSE" $BTN_LEFT || fail "BTN_LEFT edges out of order"
same_count /tmp/rec.txt "$KBD" $KEY_F || fail "KEY_F presses and releases differ"
same_count /tmp/rec.txt "$MOUSE" $BTN_LEFT || fail "BTN_LEFT presses and releases differ"
last_f="$(last_event_ms /tmp/rec.txt "$KBD" $KEY_F 1)"
((last_f <= t_release + 20)) || fail "KEY_F pressed $((last_f - t_release)) ms after the trigger release"
[[ $(keys_at_end /tmp/rec.txt "$KBD") == "" ]] || fail "keys still down on \"$KBD\""
[[ $(keys_at_end /tmp/rec.txt "$MOUSE") == "" ]] || fail "buttons still down on \"$MOUSE\""
pass "$f KEY_F and $m BTN_LEFT presses, all released"

stop_cli TERM
devices_kept "after --cli closed the node"
kernel_log_clean
unload_kmod
pass "devices kept until rmmod; clean unload"
