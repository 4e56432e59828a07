# The emergency-stop key (default "pause") halts the output while the trigger
# is still held, and the engine stays halted. However a run ends in the middle
# of its presses (SIGTERM, SIGINT or SIGHUP; SIGKILL; a crash; RealtimeKit's
# SIGXCPU), every key and button is up within 100 ms (see LIMIT_US): on the
# devices borrowed from the keeper, which releases them when the borrower's
# connection closes, and on the run's own devices, which the run releases
# when it stops and the kernel when it removes them with a killed process.
source "$KV_VM_HELPERS/scenarios/lib.sh"

# Every key up within 100 ms: of the signal when the run stops (SIGTERM,
# SIGINT, SIGHUP: the program's own work from the signal to the release), of
# the process's end when it is killed outright (SIGKILL, a crash, SIGXCPU).
# Before that end the kernel takes the whole process down, its memory locked,
# and only then closes its files (the borrowed devices' connections, the
# run's own devices): 65 ms after the signal under emulation on an idle
# host, over 100 ms on a loaded one, and none of it the program's. Both
# figures are shown for every case.
LIMIT_US=100000

no_keys() { # <recording> <device>
  local k
  k="$(keys_at_end "$1" "$2")"
  [[ $k == "" || $k == absent ]] || fail "keys still down on \"$2\": $k"
}


# held_at <recording> <device> <monotonic-us>: the codes the recording shows
# down on <device> at that time, from the kernel's own time stamps. A device
# that is gone holds nothing, from the time the recorder read its removal
# (the kernel sends the releases as it removes a device, but a reader sees
# them only if it reads before the device is marked gone, which on one
# processor it rarely does).
held_at() {
  awk -v d="$2" -v t="$3" '
    $1 == "clock" { c = $2 }
    $1 == "ev" && $3 == d && c + $6 <= t { if ($5 != 0) down[$4] = 1; else delete down[$4] }
    $1 == "gone" && $3 == d && c + $2 * 1000 <= t { split("", down) }
    END { s = ""; for (k in down) s = s " " k; print substr(s, 2) }' "$1"
}

# timeline <recording> <device> <monotonic-us>: the device's events and its
# removal from 60 ms before that time on, in ms relative to it.
timeline() {
  awk -v d="$2" -v t="$3" '
    $1 == "clock" { c = $2 }
    $1 == "ev" && $3 == d && c + $6 >= t - 60000 { printf "    %+.1f ms: code %s value %s\n", (c + $6 - t) / 1000, $4, $5 }
    $1 == "gone" && $3 == d { printf "    %+.1f ms: gone (as read)\n", (c + $2 * 1000 - t) / 1000 }' "$1"
}

# all_up_after <recording> <device> <monotonic-us>: how long after that time
# (in ms) the device last went from holding keys to holding none; 0 when it
# held none from then on.
all_up_after() {
  awk -v d="$2" -v t="$3" '
    $1 == "clock" { c = $2 }
    $1 == "ev" && $3 == d {
      at = c + $6
      if ($5 != 0) down[$4] = 1; else delete down[$4]
      n = 0; for (k in down) n++
      if (at > t && n == 0 && was > 0) up = at - t
      was = n
    }
    $1 == "gone" && $3 == d { at = c + $2 * 1000; if (at > t && was > 0) up = at - t; split("", down); was = 0 }
    END { printf "%.1f\n", up / 1000 }' "$1"
}

# gone_in <recording> <device>: the device vanished while recording.
gone_in() {
  awk -v d="$2" '$1 == "gone" && $3 == d { found = 1 } END { exit !found }' "$1"
}

# ended_run <mode> <signal>: a run held on the trigger, ended by <signal> in
# the middle of its presses; mode "keeper" (the devices borrowed) or "own"
# (the run's own devices, no keeper reachable).
# Keys are held 50 ms of every 52.6 ms: the signal almost always finds them down.
ended_run() {
  local mode="$1" sig="$2" rec="/tmp/rec-$1-$2.txt" sent t ended from what status i name held
  step "$mode devices: SIG$sig in the middle of a run"
  if [[ $mode == own ]]; then
    XDG_RUNTIME_DIR=/tmp/no-such-folder start_cli --profile clash --dual-channel --kps 19 --hold-us 50000
  else
    start_cli --profile clash --dual-channel --kps 19 --hold-us 50000
  fi
  start_record "$rec" 60 "$KBD" "$MOUSE"
  trig press $BTN_EXTRA
  nap 1.2
  kill -0 "$cli_pid" 2>/dev/null || fail "--cli ended by itself"
  sent="$("$KVVM_TOOL" signal "$cli_pid" "$sig")" || fail "could not send SIG$sig"
  read -r _ t _ ended <<<"$sent"
  [[ $ended =~ ^[0-9]+$ ]] || fail "korvanteth --cli did not end within 20 s of SIG$sig"
  wait "$cli_pid"
  status=$?
  nap 0.3
  trig release $BTN_EXTRA
  stop_record
  summarize "$rec"
  echo "held when the signal came: keyboard [$(held_at "$rec" "$KBD" "$t")], mouse [$(held_at "$rec" "$MOUSE" "$t")]"
  case $sig in
    TERM | INT | HUP)
      if ((status != 0)); then
        explain_output /tmp/cli.err
        fail "korvanteth --cli exited with status $status after SIG$sig, expected 0"
      fi
      ;;
  esac
  ((0 < $(count_events "$rec" "$KBD" $KEY_F 1))) || fail "the run fired nothing before SIG$sig"
  from=$t what="SIG$sig"
  case $sig in
    TERM | INT | HUP) ;;
    *) from=$ended what="the end of the process (killed by SIG$sig)" ;;
  esac
  echo "the process ended $(((ended - t) / 1000)) ms after SIG$sig"
  for name in "$KBD" "$MOUSE"; do
    held="$(held_at "$rec" "$name" $((from + LIMIT_US)))"
    if [[ -n $held ]]; then
      timeline "$rec" "$name" "$t"
      fail "\"$name\" still held [$held] $((LIMIT_US / 1000)) ms after $what ($mode devices)"
    fi
  done
  no_keys "$rec" "$KBD"
  no_keys "$rec" "$MOUSE"
  if [[ $mode == own ]]; then
    # The kernel destroyed them when the process's descriptors closed, which
    # released their keys.
    for name in "$KBD" "$MOUSE"; do
      gone_in "$rec" "$name" || fail "the run's own \"$name\" was not destroyed after SIG$sig"
    done
  else
    nothing_held "$KBD" "$MOUSE"
  fi
  pass "every key up within $((LIMIT_US / 1000)) ms of $what (from the signal: keyboard at +$(all_up_after "$rec" "$KBD" "$t") ms, mouse at +$(all_up_after "$rec" "$MOUSE" "$t") ms; exit status $status)"
}

start_trigger

# The run's own devices first: no keeper may exist yet, or its devices of the
# same names would be recorded in their place.
[[ "$("$KVVM_TOOL" count "$KBD")" == 0 ]] || fail "\"$KBD\" exists before the first run"
# Each case runs in a shell of its own, so that every case runs whatever the
# one before it did, and the summary names each result; what a case started
# ends with it.
results=()
status=0
run_case() { # <mode> <signal>
  (
    kv_pids=()
    trap cleanup EXIT
    ended_run "$1" "$2"
  )
  local result=$?
  if ((result == 0)); then
    results+=("$1 SIG$2: pass")
  else
    results+=("$1 SIG$2: FAIL")
    ((result == 3)) && status=3
    ((status == 0)) && status=1
  fi
}
for sig in KILL TERM SEGV XCPU; do run_case own "$sig"; done
# From here on the first start brings up the keeper, which lends its devices.
start_cli --dual-channel --kps 100

step "emergency stop while the trigger is held"
start_record /tmp/rec.txt 60 "$KBD" "$MOUSE" "$TRIG"
nap 0.5
trig press $BTN_EXTRA
nap 1.5
trig tap $KEY_PAUSE
nap 1.5
trig release $BTN_EXTRA
nap 0.3
# The engine is halted, not paused: a fresh trigger press fires nothing.
trig press $BTN_EXTRA
nap 1
trig release $BTN_EXTRA
nap 0.3
stop_record
summarize /tmp/rec.txt
halted_by_emergency_stop /tmp/rec.txt 0 1000
no_keys /tmp/rec.txt "$KBD"
no_keys /tmp/rec.txt "$MOUSE"
pass "$before presses before the stop, none after it, nothing held"
grep -q 'active=false' /tmp/cli.out || fail "no telemetry line with active=false after the emergency stop"
stop_cli TERM

for sig in KILL TERM INT HUP SEGV ABRT XCPU; do run_case keeper "$sig"; done
printf '%s\n' "${results[@]}"
((status == 0)) || { echo "FAIL: $(printf '%s\n' "${results[@]}" | grep -c FAIL) of ${#results[@]} cases failed"; exit "$status"; }
pass "every case"
