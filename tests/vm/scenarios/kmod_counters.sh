# The module's counters: the --cli telemetry (KV_IOC_INFO, per read) and
# --probe agree with what arrived on evdev, and KernelInfo reports
# trigger-to-fire and jitter, while a second reader opens the node and reads
# the counters in a loop (each file reads its own deltas: it takes nothing
# from --cli). The figures are printed for the record.
source "$KV_VM_HELPERS/scenarios/lib.sh"

median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "" }'; }

load_kmod
start_trigger
start_cli --backend kernel --profile clash --kps 100 --dual-channel
start_record /tmp/rec.txt 60 "$KBD" "$MOUSE" "$TRIG"
nap 0.3
trig press $BTN_EXTRA
"$KVVM_TOOL" kmod-churn /dev/korvanteth 4 >/tmp/churn.out 2>&1 &
churn=$!
kv_pids+=($churn)
nap 0.5
timeout 60 "$KV_BINARY" --probe --duration 3.5 >/tmp/probe.out 2>/tmp/probe.err || { explain_output /tmp/probe.err; fail "--probe failed"; }
wait "$churn" || { cat /tmp/churn.out; fail "the second reader failed"; }
cat /tmp/churn.out
nap 0.3
trig release $BTN_EXTRA
nap 1
stop_record
stop_cli TERM
summarize /tmp/rec.txt

# What arrived: rising edges of both channels per second while firing.
arrived="$(awk -v k="$KBD" -v m="$MOUSE" '$1 == "ev" && $5 == 1 && (($3 == k && $4 == 33) || ($3 == m && $4 == 272)) {
    if (!n++) a = $6; b = $6 } END { if (b > a) printf "%.1f", (n - 1) * 1000000 / (b - a); else print 0 }' /tmp/rec.txt)"
echo "arrived on evdev: $arrived rising edges/s (both channels; set 2 x 100/s)"
awk -v r="$arrived" 'BEGIN { exit !(r >= 100 && r <= 204) }' || fail "$arrived rising edges/s arrived, expected up to 200"

sed 's/^/  | /' /tmp/probe.out
probe="$(sed -n 's/^\[probe\] delivered \([0-9.]*\) rising edges\/s$/\1/p' /tmp/probe.out | median)"
[[ -n $probe ]] || fail "no '[probe] delivered' line"
echo "--probe median: $probe rising edges/s"
awk -v p="$probe" -v r="$arrived" 'BEGIN { exit !(p >= 0.7 * r && p <= 1.3 * r) }' ||
  fail "--probe saw $probe rising edges/s against $arrived that arrived"

grep 'active=true' /tmp/cli.out >/tmp/firing.txt || { explain_output /tmp/cli.out; fail "no telemetry line while firing"; }
sed 's/^/  | /' /tmp/firing.txt
cli_rate="$(awk '{ print $2 }' /tmp/firing.txt | median)"
echo "--cli telemetry median: $cli_rate edges/s"
awk -v c="$cli_rate" -v r="$arrived" 'BEGIN { exit !(c >= 0.7 * r && c <= 1.3 * r) }' ||
  fail "--cli reported $cli_rate edges/s against $arrived that arrived"

# The figures of the last line while firing, from KV_IOC_INFO.
last="$(tail -n1 /tmp/firing.txt)"
t2f="$(sed -n 's/.*| t2f *\([0-9]*\) µs (min *\([0-9]*\)).*/\1 \2/p' <<<"$last")"
p50="$(sed -n 's/.*| p50 *\([0-9.]*\) µs.*/\1/p' <<<"$last")"
max="$(sed -n 's/.*| max *\([0-9.]*\) µs.*/\1/p' <<<"$last")"
read -r t2f_last t2f_min <<<"$t2f"
echo "KernelInfo: trigger-to-fire $t2f_last us (min $t2f_min us), jitter p50 $p50 us, max $max us"
[[ -n $t2f_last && -n $p50 ]] || fail "the telemetry line has no t2f or p50 figure: $last"
((t2f_last > 0 && t2f_last < 20000)) || fail "trigger-to-fire $t2f_last us, not a measured figure"
awk -v p="$p50" -v m="$max" 'BEGIN { exit !(p > 0 && m >= p) }' || fail "jitter p50 $p50 us, max $max us: not measured"
pass "counters agree with the arrivals"
kernel_log_clean
unload_kmod
