# Benchmark, not a test: trigger to the Wayland client through libinput and
# Weston, beside trigger to evdev, for the same presses. 100 trigger holds of
# 60 ms (clash, 60/s, dual channel), with each backend; for each hold the
# first KEY_F press and the first BTN_LEFT press: the kernel's time stamp of
# the trigger's press and of the engine's press (read by the recorder), and
# the time wev's line for that press was read (kvvm_stamp), all on
# CLOCK_MONOTONIC. Software emulation inflates every figure; the ratio of the
# two columns is what it says. Run it with tests/vm/bench_desktop.sh.
source "$KV_VM_HELPERS/scenarios/lib.sh"
source "$KV_VM_HELPERS/scenarios/desktop_lib.sh"

pct() { # <percent>: that percentile of the numbers on standard input
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END { if (!NR) { print "-"; exit } i = int((NR * p + 99) / 100); if (i < 1) i = 1; print v[i] }'
}

measure() { # <backend>
  libinput_data with
  start_stack weston /tmp/client.bench stamp
  if [[ $1 == kernel ]]; then
    start_kernel_cli --profile clash --dual-channel --kps 60
  else
    start_cli --profile clash --dual-channel --kps 60
  fi
  start_record /tmp/rec.bench 120 "$KBD" "$MOUSE" "$TRIG"
  nap 0.5
  local k
  for ((k = 0; k < 100; k++)); do
    trig press $BTN_EXTRA
    nap 0.06
    trig release $BTN_EXTRA
    nap 0.14
  done
  nap 1
  stop_record
  stop_cli TERM
  settle_file /tmp/client.bench 1 60
  wev_edges </tmp/client.bench >/tmp/edges.bench
  stop_stack weston
  # The recorder writes each device's events as it reads them, not in the
  # order they happened: put them in the kernel's order first.
  { grep '^clock ' /tmp/rec.bench; grep '^ev ' /tmp/rec.bench | sort -n -k6,6; } >/tmp/rec.sorted
  # Per hold, the first press of each channel after the trigger's press:
  # trigger-to-evdev from the recorder, trigger-to-client from the receipt of
  # the client's press with the same compositor time (ms of the kernel's
  # time stamp) that follows it.
  awk -v kbd="$KBD" -v mouse="$MOUSE" -v trig="$TRIG" '
    FNR == NR && $1 == "clock" { base = $2; next }
    FNR == NR && $1 == "ev" && $3 == trig && $4 == 276 && $5 == 1 { t = base + $6; want[kbd] = want[mouse] = 1; next }
    FNR == NR && $1 == "ev" && $5 == 1 && ($3 == kbd && $4 == 33 || $3 == mouse && $4 == 272) && want[$3] {
      want[$3] = 0; e = base + $6; n++; tt[n] = t; ee[n] = e; code[n] = $4; next }
    FNR == NR { next }
    $2 == "press" { rc[++m] = $3; rt[m] = $1; rms[m] = $4 }
    END {
      j = 1
      for (i = 1; i <= n; i++) {
        while (j <= m && !(rc[j] == code[i] && rt[j] >= ee[i] && rms[j] >= int(ee[i] / 1000) - 1)) j++
        if (j > m) break
        print (code[i] == 33 ? "key" : "click"), ee[i] - tt[i], rt[j] - tt[i]
        j++
      }
    }' /tmp/rec.sorted /tmp/edges.bench >/tmp/bench.$1
  local what col
  for what in key click; do
    awk -v w="$what" '$1 == w { print $2 }' /tmp/bench.$1 >/tmp/b.evdev
    awk -v w="$what" '$1 == w { print $3 }' /tmp/bench.$1 >/tmp/b.client
    printf 'bench %-6s %-5s n=%3d | trigger-to-evdev p50 %6s p95 %6s p99 %6s µs | trigger-to-client p50 %6s p95 %6s p99 %6s µs\n' \
      "$1" "$what" "$(wc -l </tmp/b.evdev)" \
      "$(pct 50 </tmp/b.evdev)" "$(pct 95 </tmp/b.evdev)" "$(pct 99 </tmp/b.evdev)" \
      "$(pct 50 </tmp/b.client)" "$(pct 95 </tmp/b.client)" "$(pct 99 </tmp/b.client)"
  done
}

start_udev
load_kmod
start_trigger
input_settled "$KBD" "$MOUSE" "$TRIG"
backend=kernel
measure kernel
kernel_log_clean
# The module's devices carry the same names as the user-space engine's:
# unloaded first, so that the second run sees the user-space ones only.
unload_kmod
start_keeper
input_settled "$KBD" "$MOUSE"
backend=native
measure native
