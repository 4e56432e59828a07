# The kernel backend when the trigger device goes away in the middle of a run:
# in toggle mode the run that device toggled on ends with it, whether the
# trigger was toggled on and released (the kernel has nothing to release) or
# is still held at the unplug (the kernel releases it before it disconnects
# the handlers); in hold mode a held trigger's run ends too. Each time no
# press comes more than 100 ms after the device went, and nothing is held.
source "$KV_VM_HELPERS/scenarios/lib.sh"

load_kmod

presses_after_us() { # <file> <us>: KEY_F presses with a kernel time stamp past <us>
  awk -v d="$KBD" -v t="$2" '$1 == "ev" && $3 == d && $4 == 33 && $5 == 1 && $6 > t { n++ } END { print n + 0 }' "$1"
}

# unplug <file> <mode> <held|released>: starts a run with a fresh trigger
# device, removes the device a second later and checks that the run ended.
unplug() {
  local out="$1" mode="$2" how="$3" trigger_pid n gone_ms late
  start_kernel_cli --profile clash --kps 100 --single-channel --mode "$mode"
  rm -f /tmp/trigger.in /tmp/trigger.out
  start_trigger
  trigger_pid="${kv_pids[-1]}"
  start_record "$out" 60 "$KBD" "$TRIG"
  nap 0.3
  trig press $BTN_EXTRA
  if [[ $how == released ]]; then
    nap 0.1
    trig release $BTN_EXTRA
  fi
  nap 1
  # Killed: its uinput descriptor closes and the kernel removes the device.
  kill -KILL "$trigger_pid"
  wait "$trigger_pid" 2>/dev/null
  { exec 7>&-; } 2>/dev/null
  wait_line "$out" "^gone [0-9]+ $TRIG\$" 10 || harness_fail "the recorder did not see the trigger device go"
  nap 1
  stop_record
  summarize "$out"
  n="$(count_events "$out" "$KBD" $KEY_F 1)"
  ((n >= 30)) || fail "$mode mode, trigger $how: only $n presses before the unplug"
  gone_ms="$(awk -v d="$TRIG" '$1 == "gone" && $3 == d { print $2; exit }' "$out")"
  late="$(presses_after_us "$out" "$((gone_ms * 1000 + 100000))")"
  ((late == 0)) || fail "$mode mode, trigger $how: $late presses more than 100 ms after the trigger device went away"
  nothing_held "$KBD" "$MOUSE"
  pass "$mode mode, trigger $how: $n presses, none 100 ms after the device went, nothing held"
  stop_cli TERM
}

step "toggle mode: the trigger device unplugged after the toggle's release"
unplug /tmp/toggle-released.txt toggle released

step "toggle mode: the trigger device unplugged with the trigger held"
unplug /tmp/toggle-held.txt toggle held

step "hold mode: the trigger device unplugged with the trigger held"
unplug /tmp/hold-held.txt hold held

kernel_log_clean
cleanup
kv_pids=()
unload_kmod
pass "unloaded cleanly"
