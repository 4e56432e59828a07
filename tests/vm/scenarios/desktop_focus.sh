# Keys only into the game, end to end through a real desktop: sway on the
# guest's display (DRM on a virtio GPU: Debian 12's wlroots 0.15 refuses a
# device without PRIME import, such as the bochs display of the other desktop
# scenarios), the devices through udev and libinput, a seat from Debian's
# seatd, run by an unprivileged user as sway demands, with two recording Wayland clients
# in one tabbed workspace, one with Sober's app_id and one other. The engine
# fires both channels (--profile clash --dual-channel, 60 per channel) with
# the trigger held throughout while swaymsg moves the keyboard focus between
# the two, Sober first and last. Then:
#   - Sober's client received at least 98 % of the presses written (the
#     kernel's time stamps of the program's devices) while it had the focus;
#   - the other client received no press written more than 20 ms after it
#     took the focus; presses already on their way at the switch may arrive:
#     they are counted and listed;
#   - the program wrote no press on either channel from 20 ms after the other
#     client took the focus until the move back.
# Two runs: the profile's trigger, a mouse side button (whose press keeps the
# pointer, and so the clicks, on Sober's surface until its release), and a
# key as the trigger, with which the pointer follows the focus and the other
# client would get the clicks too.
# The clients stamp what they receive on CLOCK_MONOTONIC, the clock of the
# recorder's kernel time stamps and of the focus moves (kvvm_stamp).
# KV_FOCUS_POLICY (auto unless given) is written to the program's
# configuration: "off" shows the check fails without the focus watch.
# With the user-space engine, or with the kernel module when the harness
# passes one (KV_KMOD).
source "$KV_VM_HELPERS/scenarios/lib.sh"
source "$KV_VM_HELPERS/scenarios/desktop_lib.sh"

SOBER=org.vinegarhq.Sober
OTHER=org.korvanteth.Other
policy="${KV_FOCUS_POLICY:-auto}"
# Seconds per focus phase; Sober has the focus in phases 1, 3, 5 and 7.
PHASE=1.5
PHASES=7
LATE_US=20000
KEY_F13=183
USER_ID=65534 # nobody, nogroup

[[ -x ${KV_WL_CLIENT:-} ]] || harness_fail "no recording Wayland client given (KV_WL_CLIENT)"

start_desktop_devices
libinput_data with

as_user() { setpriv --reuid=$USER_ID --regid=$USER_ID --clear-groups "$@"; }

step "seatd and sway on the display, as user $USER_ID"
# seatd opens the display and the input devices for the compositor, which
# reaches it through its socket (owned by that user).
seatd -u nobody -g nogroup -l info >/tmp/seatd.log 2>&1 &
kv_pids+=($!)
wait_socket() { # <path> <seconds>
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [[ -S $1 ]] && return 0
    nap 0.05
  done
  return 1
}
wait_socket /run/seatd.sock 30 || { sed 's/^/  | /' /tmp/seatd.log; harness_fail "seatd did not come up"; }

SWAY_RT=/tmp/sway-runtime
mkdir -p "$SWAY_RT" /tmp/sway-home
chown "$USER_ID:$USER_ID" "$SWAY_RT" /tmp/sway-home
chmod 0700 "$SWAY_RT"
# Tabbed: each window fills the workspace, and the pointer, warped to the
# focused window, is over the client that has the keyboard too. The pointer's
# moves never take the focus.
cat >/tmp/sway.config <<'CONF'
workspace_layout tabbed
mouse_warping container
focus_follows_mouse no
focus_on_window_activation none
CONF
as_user env -i PATH="$PATH" HOME=/tmp/sway-home XDG_RUNTIME_DIR="$SWAY_RT" LIBSEAT_BACKEND=seatd \
  WLR_RENDERER=pixman WLR_BACKENDS=drm,libinput sway -c /tmp/sway.config >/tmp/sway.log 2>&1 &
sway_pid=$!
kv_pids+=("$sway_pid")
sway_fail() {
  echo "seatd:"
  sed 's/^/  | /' /tmp/seatd.log
  echo "sway:"
  sed 's/^/  | /' /tmp/sway.log
  harness_fail "$1"
}
wl_socket=
for ((i = 0; i < 1200; i++)); do
  for s in "$SWAY_RT"/wayland-[0-9]; do
    [[ -S $s ]] && wl_socket=$s
  done
  [[ -n $wl_socket ]] && break
  kill -0 "$sway_pid" 2>/dev/null || sway_fail "sway ended"
  nap 0.05
done
[[ -n $wl_socket ]] || sway_fail "sway made no Wayland socket"
SWAYSOCK=
for ((i = 0; i < 200; i++)); do
  for s in "$SWAY_RT"/sway-ipc.*.sock; do
    [[ -S $s ]] && SWAYSOCK=$s
  done
  [[ -n $SWAYSOCK ]] && break
  nap 0.05
done
[[ -n $SWAYSOCK ]] || sway_fail "sway made no IPC socket"
export SWAYSOCK
for name in "$TRIG" "$KBD" "$MOUSE"; do
  for ((i = 0; i < 120; i++)); do
    swaymsg -t get_inputs 2>/dev/null | grep -qF "\"name\": \"$name\"" && break
    nap 0.5
  done
  ((i < 120)) || sway_fail "sway did not take \"$name\""
done
outputs="$(swaymsg -t get_outputs 2>/dev/null | sed -n 's/^ *"name": "\(.*\)",$/\1/p' | tr '\n' ' ' | sed 's/ $//')"
[[ -n $outputs && $outputs != *HEADLESS* ]] || sway_fail "sway shows no display output (outputs: ${outputs:-none})"
pass "sway on $wl_socket, output $outputs, with the trigger and the program's devices"

step "two recording clients: $SOBER and $OTHER"
# Each client ends when its standard input closes: a fifo held open here.
mkfifo /tmp/clients.hold
exec 6<>/tmp/clients.hold
start_recorder() { # <app_id> <out>
  as_user env XDG_RUNTIME_DIR="$SWAY_RT" WAYLAND_DISPLAY="$wl_socket" "$KV_WL_CLIENT" "$1" --record \
    <&6 >"$2" 2>"$2.err" &
  kv_pids+=($!)
  wait_line "$2" '^mapped$' 60 || { sed 's/^/  | /' "$2" "$2.err"; sway_fail "the client $1 did not map"; }
}
start_recorder "$SOBER" /tmp/recv.sober
start_recorder "$OTHER" /tmp/recv.other
# The focus moves, stamped on the monotonic clock as they are asked for.
mkfifo /tmp/moves.fifo
"$KVVM_STAMP" /tmp/moves <>/tmp/moves.fifo &
kv_pids+=($!)
exec 8>/tmp/moves.fifo
for ((i = 0; i < 200; i++)); do
  [[ -e /tmp/moves.ready ]] && break
  nap 0.05
done
[[ -e /tmp/moves.ready ]] || harness_fail "kvvm_stamp did not start"
focus_on() { # <app_id>
  echo "move $1" >&8
  swaymsg "[app_id=\"$1\"] focus" >/tmp/swaymsg.out 2>&1 || { cat /tmp/swaymsg.out; sway_fail "swaymsg could not focus $1"; }
}
focus_on "$SOBER"
wait_line /tmp/recv.sober '^focus [0-9]+ in$' 30 || sway_fail "$SOBER never got the keyboard focus"
nudge_until /tmp/recv.sober '^pointer [0-9]+ in$' "$SOBER never got the pointer"

mkdir -p "$XDG_CONFIG_HOME/glimmerhold"
printf '{"focus_policy": "%s"}\n' "$policy" >"$XDG_CONFIG_HOME/glimmerhold/config_v3.json"
export WAYLAND_DISPLAY="$wl_socket" XDG_CURRENT_DESKTOP=sway
unset DISPLAY

# focus_run <trigger-code> <trigger-name> <tag> [pointer]: one engine run with
# the trigger held on the trigger device while the focus moves; the records
# in /tmp/rec.<tag>, the figures in /tmp/focus.<tag>; sets ok=0 on a failed
# check. "pointer": the pointer follows the keyboard (a key as the trigger).
focus_run() {
  local code="$1" tname="$2" tag="$3" pointer="${4:-}" phase
  step "the engine (focus policy $policy), $tname held, the focus moved $((PHASES - 1)) times"
  if [[ $backend == kernel ]]; then
    start_kernel_cli --profile clash --dual-channel --kps 60 --trigger "$code"
  else
    start_cli --profile clash --dual-channel --kps 60 --trigger "$code"
  fi
  if [[ $policy != off ]]; then
    wait_line /tmp/cli.out 'Sober has the focus' 30 ||
      { explain_output /tmp/cli.out; explain_output /tmp/cli.err; fail "the engine never saw Sober's focus through sway"; }
  fi
  start_record "/tmp/rec.$tag" 120 "$KBD" "$MOUSE" "$TRIG"
  nap 0.3
  trig press "$code"
  for ((phase = 1; phase <= PHASES; phase++)); do
    if ((phase > 1)); then
      if ((phase % 2)); then focus_on "$SOBER"; else focus_on "$OTHER"; fi
      # The pointer enters the window now shown under it on its next
      # motion, as a player's mouse moves; not while a button is down (the
      # surface the press began on keeps the pointer until the release).
      trig move 2
      nap 0.03
      trig move -2
      nap 0.03
      trig move 2
      nap 0.03
      trig move -2
    fi
    nap "$PHASE"
  done
  trig release "$code"
  nap 1
  stop_record
  stop_cli TERM
  echo "end" >&8
  settle_file /tmp/recv.sober 1 30
  settle_file /tmp/recv.other 1 30
  settle_file /tmp/moves 1 10
  echo "the engine's focus lines:"
  grep -F '[focus]' /tmp/cli.out | sed 's/^/  | /' | head -n 40
  focus_figures "$tag" "$pointer"
}

# focus_figures <tag> [pointer]: the time line of one run, its figures, its
# checks; with "pointer", the pointer must have entered the other client in
# each of its phases.
focus_figures() {
  # One time line on the monotonic clock, in microseconds:
  #   <us> W <ch>            a press written on channel K (KEY_F) or M (BTN_LEFT)
  #   <us> S|O in|out        Sober's or the other client's keyboard focus
  #   <us> SP|OP <ch>        a press received by Sober's or the other client
  #   <us> MV S|O            the focus asked for with swaymsg
  local clock_us
  clock_us="$(awk '$1 == "clock" { print $2 }' "/tmp/rec.$1")"
  [[ -n $clock_us ]] || harness_fail "the recorder wrote no clock line"
  has_line "/tmp/rec.$1" '^dropped ' && harness_fail "the recorder fell behind the kernel's buffer (SYN_DROPPED): the count written is short"
  {
    awk -v c="$clock_us" -v k="$KBD" -v m="$MOUSE" -v kf=$KEY_F -v bl=$BTN_LEFT '
      $1 == "ev" && $6 != "" && $5 == 1 && (($3 == k && $4 == kf) || ($3 == m && $4 == bl)) {
        print $6 + c, "W", ($3 == k ? "K" : "M") }' "/tmp/rec.$1"
    for who in S O; do
      f=/tmp/recv.other
      [[ $who == S ]] && f=/tmp/recv.sober
      awk -v w=$who -v kf=$KEY_F -v bl=$BTN_LEFT '
        $1 == "focus" { print $2, w, $3 }
        $1 == "pointer" { print $2, w "PTR", $3 }
        $1 == "key" && $3 == kf && $4 == 1 { print $2, w "P", "K" }
        $1 == "button" && $3 == bl && $4 == 1 { print $2, w "P", "M" }' "$f"
    done
    awk -v s="$SOBER" '$2 == "move" { print $1, "MV", ($3 == s ? "S" : "O") }' /tmp/moves
    awk -v w="$clock_us" '$2 == "end" && $1 > w { print $1, "END"; exit }' /tmp/moves
  } | sort -n -s -k1,1 >"/tmp/timeline.$1"

  # From the recorder's start, when Sober's client has the focus (waited for
  # above): the other client's mapping and the first move came before.
  awk -v late=$LATE_US -v start="$clock_us" '
    function ms(us) { return sprintf("%.1f", us / 1000) }
    BEGIN { s_on = 1; sp = 1 }
    $1 < start { next }
    $2 == "END" { exit }
    $2 == "MV" { move = $1; if ($3 == "O") { nmo++; to_o = 1 } else to_o = 0; next }
    $2 == "S" && $3 == "in" { s_on = 1; sp++; next }
    $2 == "S" && $3 == "out" { s_on = 0; next }
    $2 == "O" && $3 == "in" { o_on = 1; op++; t_in[op] = $1; t_move[op] = move; next }
    $2 == "O" && $3 == "out" { o_on = 0; next }
    $2 == "OPTR" && $3 == "in" && o_on { if (!optr[op]++) ptr_phases++; next }
    $2 == "W" {
      lastw[$3] = $1
      if (to_o) lastwm[nmo] = $1
      if (s_on) { sw[$3]++; psw[sp, $3]++ }
      # Up to the move back to Sober: the engine resumes then, before this
      # client hears it lost the focus.
      if (o_on && to_o) {
        if ($1 > t_in[op] + late) { owl[$3]++; powl[op, $3]++ } else { pow[op, $3]++ }
        if ($1 > lastw_o[op]) lastw_o[op] = $1
      }
      next
    }
    $2 == "SP" {
      if (s_on) { sr[$3]++; psr[sp, $3]++ } else sout[$3]++
      next
    }
    $2 == "OP" {
      if (!op) { early[$3]++; next }
      # The latest press written on that channel up to its arrival: the
      # press itself or a later one, so a bound on when it was written.
      w = lastw[$3]
      if (w > t_in[op] + late) {
        bad++
        printf "  LATE: the other client got a %s press %s ms after taking the focus, written at or after %s ms\n",
          ($3 == "K" ? "KEY_F" : "BTN_LEFT"), ms($1 - t_in[op]), ms(w - t_in[op])
      } else {
        strag[op, $3]++; stragglers++
        printf "  straggler: the other client got a %s press %s ms after taking the focus (written at %s ms or before)\n",
          ($3 == "K" ? "KEY_F" : "BTN_LEFT"), ms($1 - t_in[op]), ms(w - t_in[op])
      }
      last_o[op] = $1
      next
    }
    END {
      for (i = 1; i <= sp; i++)
        printf "Sober phase %d: written KEY_F %d BTN_LEFT %d, received KEY_F %d BTN_LEFT %d\n",
          i, psw[i, "K"], psw[i, "M"], psr[i, "K"], psr[i, "M"]
      for (i = 1; i <= op; i++) {
        lat = last_o[i] ? ms(last_o[i] - t_move[i]) " ms" : "none"
        wlat = lastwm[i] ? ms(lastwm[i] - t_move[i]) " ms" : "none"
        win = lastwm[i] ? ms(lastwm[i] - t_in[i]) " ms" : "none"
        printf "other phase %d: focus in %s ms after swaymsg, pointer in: %s; written while it had the focus, up to +20 ms: KEY_F %d BTN_LEFT %d, later: KEY_F %d BTN_LEFT %d; stragglers KEY_F %d BTN_LEFT %d; last press written: %s after swaymsg, %s after its focus in; last press it got: %s after swaymsg\n",
          i, ms(t_in[i] - t_move[i]), (optr[i] ? "yes" : "no"), pow[i, "K"], pow[i, "M"], powl[i, "K"], powl[i, "M"], strag[i, "K"], strag[i, "M"], wlat, win, lat
      }
      printf "summary sober_phases=%d other_phases=%d sober_written_K=%d sober_written_M=%d sober_got_K=%d sober_got_M=%d sober_outside_K=%d sober_outside_M=%d other_late=%d stragglers=%d written_late_K=%d written_late_M=%d early_K=%d early_M=%d other_pointer=%d\n",
        sp, op, sw["K"], sw["M"], sr["K"], sr["M"], sout["K"], sout["M"], bad, stragglers, owl["K"], owl["M"], early["K"], early["M"], ptr_phases
    }' "/tmp/timeline.$1" | tee "/tmp/focus.$1"

  local summary kv ch name written got late
  summary="$(grep '^summary ' "/tmp/focus.$1")"
  declare -A fig
  for kv in ${summary#summary }; do fig[${kv%%=*}]=${kv#*=}; done
  ((fig[sober_phases] == (PHASES + 1) / 2)) ||
    { sed 's/^/  | /' /tmp/recv.sober | grep focus; harness_fail "Sober's client saw ${fig[sober_phases]} focus phases, expected $(((PHASES + 1) / 2))"; }
  ((fig[other_phases] == PHASES / 2)) ||
    { sed 's/^/  | /' /tmp/recv.other | grep focus; harness_fail "the other client saw ${fig[other_phases]} focus phases, expected $((PHASES / 2))"; }
  ((fig[early_K] + fig[early_M] == 0)) || fail "the other client got presses before it ever had the focus"
  for ch in K M; do
    name=KEY_F
    [[ $ch == M ]] && name=BTN_LEFT
    written=${fig[sober_written_$ch]} got=${fig[sober_got_$ch]}
    ((written > 0)) || fail "no $name presses written while Sober had the focus"
    if ((got * 100 < written * 98)); then
      echo "FAIL: Sober's client received $got of the $written $name presses written while it had the focus (under 98 %)"
      ok=0
    else
      echo "ok: Sober's client received $got of the $written $name presses written while it had the focus"
    fi
  done
  # Clicks go to the surface that has the pointer, not to the one with the
  # keyboard. With a mouse button held as the trigger that stays Sober's
  # surface, where the press began, until the release, so the other client gets
  # no clicks whatever the engine does; with a key as the trigger the pointer
  # enters the other client at the nudge after the move (checked). The engine's
  # own record covers both channels either way: nothing written from 20 ms
  # after the other client took the focus up to the move back.
  if [[ $2 == pointer ]] && ((fig[other_pointer] != fig[other_phases])); then
    grep '^pointer' /tmp/recv.other | sed 's/^/  | /'
    harness_fail "the pointer entered the other client in ${fig[other_pointer]} of its ${fig[other_phases]} phases: its clicks would prove nothing"
  fi
  for ch in K M; do
    name=KEY_F
    [[ $ch == M ]] && name=BTN_LEFT
    late=${fig[written_late_$ch]}
    if ((late > 0)); then
      echo "FAIL: $late $name presses written more than $((LATE_US / 1000)) ms after the other client took the focus"
      ok=0
    else
      echo "ok: no $name press written more than $((LATE_US / 1000)) ms after the other client took the focus"
    fi
  done
  if ((fig[other_late] > 0)); then
    echo "FAIL: the other client received ${fig[other_late]} presses written more than $((LATE_US / 1000)) ms after it took the focus"
    ok=0
  else
    echo "ok: the other client received no press written more than $((LATE_US / 1000)) ms after it took the focus (${fig[stragglers]} stragglers already on their way)"
  fi
}

ok=1
# The profile's own trigger, a mouse side button; then a key, so that the
# clicks too follow the focus to the other client.
focus_run $BTN_EXTRA BTN_EXTRA side
focus_run $KEY_F13 KEY_F13 key pointer
((ok)) || fail "keys went where the game was not (focus policy $policy)"
nothing_held "$KBD" "$MOUSE"
if [[ $backend == kernel ]]; then
  kernel_log_clean
  unload_kmod
fi
pass "keys only while Sober had the focus ($backend backend)"
