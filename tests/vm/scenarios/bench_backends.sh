# Benchmark, not a test: the kernel backend and the native backend on the
# same scenario (clash, 100/s, dual channel, the trigger held 3 s), side by
# side: rate error from the kernel's time stamps of what arrived, lateness
# (jitter) and trigger-to-fire from the --cli telemetry. Software emulation
# inflates every figure. Run it with tests/vm/bench_kmod.sh.
source "$KV_VM_HELPERS/scenarios/lib.sh"

median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }'; }

load_kmod
start_trigger

measure() { # <label> <--cli backend>
  start_cli --backend "$2" --profile clash --kps 100 --dual-channel
  start_record /tmp/rec.txt 60 "$KBD" "$MOUSE" "$TRIG"
  nap 0.3
  trig press $BTN_EXTRA
  nap 3
  trig release $BTN_EXTRA
  nap 0.5
  stop_record
  stop_cli TERM
  local rate err p50 p95 max t2f
  rate="$(awk -v k="$KBD" '$1 == "ev" && $3 == k && $4 == 33 && $5 == 1 { if (!n++) a = $6; b = $6 }
    END { if (b > a) printf "%.2f", (n - 1) * 1000000 / (b - a); else print 0 }' /tmp/rec.txt)"
  err="$(awk -v r="$rate" 'BEGIN { printf "%.2f", (r - 100) }')"
  grep 'active=true' /tmp/cli.out | tail -n +2 >/tmp/firing.txt
  p50="$(sed -n 's/.*| p50 *\([0-9.]*\) µs.*/\1/p' /tmp/firing.txt | median)"
  p95="$(sed -n 's/.*| p95 *\([0-9.]*\) µs.*/\1/p' /tmp/firing.txt | median)"
  max="$(sed -n 's/.*| max *\([0-9.]*\) µs.*/\1/p' /tmp/firing.txt | median)"
  t2f="$(sed -n 's/.*| t2f *\([0-9]*\) µs.*/\1/p' /tmp/firing.txt | tail -n1)"
  printf 'bench %-8s rate %7s/s (error %6s %%) | lateness p50 %7s µs p95 %7s µs max %7s µs (medians of the 500 ms lines) | t2f %6s µs\n' \
    "$1" "$rate" "$err" "$p50" "$p95" "$max" "$t2f"
}
measure kernel kernel
kernel_log_clean
# The module's devices, kept until unload, carry the same names as the
# native backend's: unloaded first, so the recording holds the native ones only.
unload_kmod
measure native native
