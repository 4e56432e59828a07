# The desktop's input stack inside the test virtual machine, for scenarios
# that run on a guest with a display (KV_VM_DISPLAY=1): udevd, so that
# libinput finds the input devices with their ID_INPUT properties; Debian's
# Weston (DRM backend on the bochs driver, pixman renderer, kiosk shell) or
# Xorg (dummy video driver, libinput input driver); and a client that prints
# every key and button it receives (wev, xev), for the benchmark with its
# lines stamped with the time of receipt on the monotonic clock (kvvm_stamp).
# The package's quirks file goes where the package installs it,
# /usr/share/libinput (a copy of that folder bound over it). Source after lib.sh.

QUIRKS="$KV_VM_HELPERS/../../packaging/90-korvanteth.quirks"
KEY_F13=183
WL_SOCKET=wayland-kv

# start_udev: systemd-udevd with its runtime folder on a tmpfs (the host's
# root is read-only in the guest), every device present announced again.
start_udev() {
  mount -t tmpfs run /run || harness_fail "no tmpfs on /run"
  # Clients make their shared-memory buffers there.
  mkdir -p /dev/shm
  mountpoint -q /dev/shm || mount -t tmpfs shm /dev/shm || harness_fail "no tmpfs on /dev/shm"
  mkdir -p /run/udev
  /lib/systemd/systemd-udevd >/tmp/udevd.log 2>&1 &
  kv_pids+=($!)
  local i
  for ((i = 0; i < 600; i++)); do
    [[ -S /run/udev/control ]] && break
    nap 0.05
  done
  [[ -S /run/udev/control ]] || { cat /tmp/udevd.log; harness_fail "systemd-udevd did not come up"; }
  udevadm trigger --action=add --type=subsystems >/dev/null 2>&1
  udevadm trigger --action=add --type=devices >/dev/null 2>&1
  # (udevadm settle declines to run in a chroot; the waits below are per device.)
  [[ -e /dev/dri/card0 ]] || harness_fail "no /dev/dri/card0: the bochs driver did not load"
}

# start_desktop_devices: udev, the output devices (the kernel module's when
# the harness passes one, KV_KMOD, else those of the user-space engine's
# keeper) and the trigger, each settled in udev; sets $backend to kernel or
# native. The devices live for the whole run, so every compositor started
# after this finds them when it starts.
start_desktop_devices() {
  backend=native
  [[ -n ${KV_KMOD:-} ]] && backend=kernel
  start_udev
  if [[ $backend == kernel ]]; then
    load_kmod
  else
    start_keeper
  fi
  start_trigger
  input_settled "$KBD" "$MOUSE" "$TRIG"
}

# input_settled <name>...: udev has given each named device its ID_INPUT
# properties (what libinput looks at); waits up to 60 s.
input_settled() {
  local name node i
  for name in "$@"; do
    node="$("$KVVM_TOOL" wait "$name" 30)" || harness_fail "no event node for \"$name\""
    for ((i = 0; i < 600; i++)); do
      udevadm info --query=property --name="$node" 2>/dev/null | grep -q '^ID_INPUT=1' && break
      nap 0.1
    done
    udevadm info --query=property --name="$node" 2>/dev/null | grep -q '^ID_INPUT=1' ||
      harness_fail "udev gave \"$name\" ($node) no ID_INPUT"
  done
}

# libinput_data <with|without>: libinput's data folder as shipped, with or
# without the package's quirks file, in place for the next compositor or X
# server (libinput reads its quirks when it starts).
libinput_data() {
  mountpoint -q /usr/share/libinput && umount /usr/share/libinput
  rm -rf /tmp/libinput-data
  mkdir -p /tmp/libinput-data
  cp -a /usr/share/libinput/. /tmp/libinput-data/
  if [[ $1 == with ]]; then
    cp "$QUIRKS" /tmp/libinput-data/ || harness_fail "no quirks file at $QUIRKS"
  fi
  mount --bind /tmp/libinput-data /usr/share/libinput || harness_fail "could not bind libinput's data folder"
}

# start_weston [-c <weston.ini>] [options]: the compositor on the guest's
# display (no configuration file unless given); returns once its
# socket is there and it has taken the trigger and the program's devices.
start_weston() {
  local config=(--no-config)
  if [[ ${1:-} == -c ]]; then
    config=(-c "$2")
    shift 2
  fi
  : >/tmp/weston.log
  rm -f "$XDG_RUNTIME_DIR/$WL_SOCKET"
  # Weston 10 (Debian 12) opens the tty itself as root and takes --tty;
  # Weston 14 (Debian 13) leaves that to libseat and refuses the option.
  local tty=()
  [[ $(weston --help 2>&1) == *--tty=* ]] && tty=(--tty=2)
  weston --backend=drm-backend.so --use-pixman --shell=kiosk-shell.so "${tty[@]}" \
    --continue-without-input "${config[@]}" --idle-time=0 --socket=$WL_SOCKET \
    --log=/tmp/weston.log "$@" >/tmp/weston.out 2>&1 &
  weston_pid=$!
  kv_pids+=($weston_pid)
  local i
  for ((i = 0; i < 1200; i++)); do
    [[ -S $XDG_RUNTIME_DIR/$WL_SOCKET ]] && break
    kill -0 "$weston_pid" 2>/dev/null || break
    nap 0.05
  done
  [[ -S $XDG_RUNTIME_DIR/$WL_SOCKET ]] || { sed 's/^/  | /' /tmp/weston.out /tmp/weston.log; harness_fail "Weston did not come up"; }
  local name
  for name in "$TRIG" "$KBD" "$MOUSE"; do
    wait_line /tmp/weston.log "configuring device \"$name\"" 60 ||
      { sed 's/^/  | /' /tmp/weston.log; harness_fail "Weston did not take \"$name\""; }
  done
}
stop_weston() {
  kill -TERM "$weston_pid" 2>/dev/null
  wait "$weston_pid" 2>/dev/null
  return 0
}

# start_client <out> <stamp|plain> <command...>: the client's standard output
# in <out>, line by line; with "stamp" each line led by its time of receipt
# (for the benchmark: a process and a pipe more per line, which an emulated
# machine feels at high rates), with "plain" as the client prints it. The caller waits for
# the client's focus lines.
start_client() {
  local out="$1" how="$2"
  shift 2
  rm -f /tmp/client.fifo "$out" "$out.ready"
  stamp_pid=
  if [[ $how == stamp ]]; then
    mkfifo /tmp/client.fifo
    "$KVVM_STAMP" "$out" </tmp/client.fifo &
    stamp_pid=$!
    kv_pids+=($stamp_pid)
    stdbuf -oL "$@" >/tmp/client.fifo 2>/tmp/client.err &
  else
    stdbuf -oL "$@" >"$out" 2>/tmp/client.err &
  fi
  client_pid=$!
  kv_pids+=($client_pid)
}
stop_client() {
  kill -TERM "$client_pid" 2>/dev/null
  wait "$client_pid" 2>/dev/null
  [[ -z $stamp_pid ]] || wait "$stamp_pid" 2>/dev/null
  return 0
}

# start_wev <out> [stamp|plain]: wev under Weston, returns once it has keyboard and pointer
# focus (kiosk shell gives the only window both, filling the output; the
# compositor picks the pointer's focus on motion, so the trigger device nudges
# the pointer until the client has it).
start_wev() {
  start_client "$1" "${2:-plain}" env WAYLAND_DISPLAY=$WL_SOCKET wev \
    -f wl_keyboard:key -f wl_keyboard:enter -f wl_keyboard:repeat_info \
    -f wl_pointer:button -f wl_pointer:enter -f wl_pointer:leave -f wl_keyboard:leave
  wait_line "$1" 'wl_keyboard\] enter' 60 || client_fail "$1" "wev got no keyboard focus"
  nudge_until "$1" 'wl_pointer\] enter' "wev got no pointer focus"
}

# nudge_until <client-output> <regex> <message>: moves the pointer back and
# forth with the trigger device, up to a minute, until the client's output
# holds a matching line.
nudge_until() {
  local i
  for ((i = 0; i < 60; i++)); do
    trig move $((i % 2 ? -3 : 3))
    wait_line "$1" "$2" 1 && return 0
  done
  client_fail "$1" "$3"
}

client_fail() { # <client-output> <message>
  echo "the client's output:"
  sed 's/^/  | /' "$1" /tmp/client.err
  echo "the compositor's log:"
  sed 's/^/  | /' /tmp/weston.log
  # Whether the desktop's processes still run or wait, and on what.
  echo "the desktop's processes (twice, 2 s apart):"
  ps -eo pid,stat,wchan:24,time,etime,args | grep -E 'weston|Xwayland|Xorg|xev|wev' | grep -v grep | sed 's/^/  | /'
  nap 2
  ps -eo pid,stat,wchan:24,time,etime,args | grep -E 'weston|Xwayland|Xorg|xev|wev' | grep -v grep | sed 's/^/  | /'
  harness_fail "$2"
}

# The client's records as "<receipt-us> <press|release> <code> <event-ms>"
# (receipt 0 when not stamped),
# keys and buttons alike (their codes do not overlap), from wev's lines on
# standard input. wev prints a key's XKB code, the evdev code plus 8. It binds
# a keyboard again whenever the seat's capabilities change, and each of its
# keyboards prints the same event with the same serial: one line per serial.
wev_edges() {
  awk '/wl_keyboard\] key:/ || /wl_pointer\] button:/ {
         code = ""; state = ""; t = ""; serial = ""
         for (i = 1; i <= NF; i++) {
           if ($i == "time:") t = $(i + 1)
           if ($i == "serial:") serial = $(i + 1)
           if ($i == "key:" || $i == "button:") code = $(i + 1)
           if ($i == "state:") state = $(i + 1)
         }
         gsub(/[;,]/, "", code); gsub(/[;,]/, "", state); gsub(/[;,]/, "", t); gsub(/[;,]/, "", serial)
         if (seen[serial]++) next
         if (/wl_keyboard/) code -= 8
         print ($1 ~ /^[0-9]+$/ ? $1 : 0), (state == 1 ? "press" : "release"), code, t
       }'
}

# client_report <edges-file> <code>: "presses releases still-down
# longest-press-ms" for one code in the client's records (the press's length
# from the compositor's event times).
client_report() {
  awk -v c="$2" '$3 == c && $2 == "press" { p++; if (!down) t0 = $4; down = 1 }
                 $3 == c && $2 == "release" { r++; if (down && $4 - t0 > held) held = $4 - t0; down = 0 }
                 END { printf "%d %d %d %d\n", p, r, down, held }' "$1"
}

# delivered <rec> <edges> <label> <device> <code> <min-percent>: the client got
# at least <min-percent> of the presses written on <device>, no more than
# were written, and every one released. Prints a line of counts either way.
delivered() {
  local rec="$1" edges="$2" label="$3" dev="$4" code="$5" min="$6"
  local written p r down held
  written="$(count_events "$rec" "$dev" "$code" 1)"
  read -r p r down held <<<"$(client_report "$edges" "$code")"
  echo "$label: $written presses written, $p reached the client, $r released; longest press $held ms"
  ((written > 0)) || fail "$label: no presses written"
  # The recorder's own count is short when the kernel dropped events for it.
  if has_line "$rec" "^dropped .* $dev\$"; then
    echo "  the recorder lost events of \"$dev\" (SYN_DROPPED): the count written is short"
    return 1
  fi
  if ((p == 0)); then
    echo "  nothing from this device reached the client; what it got:"
    awk '{ n[$2 " " $3]++ } END { for (k in n) print "    " n[k] " x " k }' "$edges"
  fi
  ((p * 100 >= written * min)) || return 1
  ((p <= written)) || fail "$label: the client got $p presses, more than the $written written (repeats?)"
  ((down == 0 && p == r)) || fail "$label: the client saw $p presses and $r releases; held at the end: $down"
  return 0
}

# settle_file <file> <quiet-seconds> <deadline-seconds>: returns once the file
# has not grown for <quiet-seconds>, or when the deadline passes.
settle_file() {
  local size last=-1 quiet=0 i
  for ((i = 0; i < $3 * 10; i++)); do
    size="$(stat -c %s "$1" 2>/dev/null || echo 0)"
    if ((size == last)); then
      ((++quiet >= $2 * 10)) && return 0
    else
      quiet=0
      last=$size
    fi
    nap 0.1
  done
  return 0
}

# mentions <file> <text>: how many lines of the file hold the text.
mentions() {
  local line n=0
  [[ -r $1 ]] || { echo 0; return; }
  while IFS= read -r line; do
    [[ $line == *"$2"* ]] && ((++n))
  done <"$1"
  echo "$n"
}

# start_xorg: Xorg on display :5 with the dummy video driver and the libinput
# input driver (Debian's own InputClass), devices from udev; returns once it
# has taken the trigger and the program's devices.
start_xorg() {
  cat >/tmp/xorg.conf <<'CONF'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 16384
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
  EndSubSection
EndSection
CONF
  : >/tmp/Xorg.log
  rm -f /tmp/.X11-unix/X5 /tmp/.X5-lock
  Xorg :5 -config /tmp/xorg.conf -logfile /tmp/Xorg.log -noreset -nolisten tcp vt3 >/tmp/xorg.out 2>&1 &
  xorg_pid=$!
  kv_pids+=($xorg_pid)
  local name
  for name in "$TRIG" "$KBD" "$MOUSE"; do
    wait_line /tmp/Xorg.log "Using input driver 'libinput' for '$name'" 120 ||
      { sed 's/^/  | /' /tmp/xorg.out /tmp/Xorg.log; harness_fail "Xorg did not take \"$name\""; }
  done
  X_DISPLAY=:5
}
stop_xorg() {
  kill -TERM "$xorg_pid" 2>/dev/null
  wait "$xorg_pid" 2>/dev/null
  return 0
}

# start_xev <out> [stamp|plain] [xwayland]: xev in a window filling the screen under the
# pointer (the X server's focus follows it), on $X_DISPLAY; returns once the
# window is mapped and the pointer is in it. Under XWayland the X server
# reports the pointer's entry as soon as the window maps under its own
# pointer, before the compositor has given its surface the pointer or the
# keyboard (an emulated Weston on a loaded host may take seconds): there it
# returns once the trigger device's motion and a key tapped on it have come
# through the compositor to the client.
start_xev() {
  start_client "$1" "${2:-plain}" xev -display "$X_DISPLAY" -geometry 1280x1024+0+0 \
    -event keyboard -event button -event mouse -event focus -event structure
  wait_line "$1" 'MapNotify' 120 || client_fail "$1" "xev's window was not mapped"
  if [[ ${3:-} != xwayland ]]; then
    nudge_until "$1" '^([0-9]+ )?(EnterNotify|MotionNotify)' "xev's window never had the pointer"
    return
  fi
  nudge_until "$1" '^([0-9]+ )?MotionNotify' "the trigger's motion never reached xev through Weston"
  # KEY_F13 (X key code 191): bound to nothing here, counted by no check.
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    trig tap $KEY_F13
    wait_line "$1" 'keycode 191 ' 2 && return 0
  done
  client_fail "$1" "a key tapped on the trigger device never reached xev through Weston"
}

# xev_edges: like wev_edges, from xev's lines on standard input (an event's
# name on one line, its time, key code or button on the next ones). X key
# codes are the evdev codes plus 8; X buttons 1, 2, 3, 8 and 9 are BTN_LEFT,
# BTN_MIDDLE, BTN_RIGHT, BTN_SIDE and BTN_EXTRA.
xev_edges() {
  awk 'BEGIN { b[1] = 272; b[2] = 274; b[3] = 273; b[8] = 275; b[9] = 276 }
       { stamp = ($1 ~ /^[0-9]+$/) ? $1 : 0; line = $0; if (stamp) sub(/^[0-9]+ /, "", line) }
       line ~ /^(KeyPress|KeyRelease|ButtonPress|ButtonRelease) event/ {
         kind = line; sub(/ event.*/, "", kind); at = stamp; t = ""; next }
       kind != "" && match(line, /time [0-9]+/) { t = substr(line, RSTART + 5, RLENGTH - 5) }
       kind ~ /^Key/ && match(line, /keycode [0-9]+/) {
         print at, (kind == "KeyPress" ? "press" : "release"), substr(line, RSTART + 8, RLENGTH - 8) - 8, t; kind = "" }
       kind ~ /^Button/ && match(line, /button [0-9]+/) {
         n = substr(line, RSTART + 7, RLENGTH - 7)
         print at, (kind == "ButtonPress" ? "press" : "release"), (n in b ? b[n] : 1000 + n), t; kind = "" }'
}

# The stack a session runs: weston (wev), xorg (xev) or xwayland (xev under
# Weston's X server).
start_stack() { # <stack> <client-output> [stamp|plain]
  case $1 in
    weston) start_weston && start_wev "$2" "${3:-plain}" ;;
    xorg) start_xorg && start_xev "$2" "${3:-plain}" ;;
    xwayland)
      # Xwayland with plain shared memory, not GL on the software renderer;
      # and a repeat delay past the emulated machine's backlog: XWayland
      # repeats a key itself when the release comes later than the delay,
      # which here it does now and then (the X client then counts repeats).
      printf '#!/bin/sh\nexec /usr/bin/Xwayland -shm "$@"\n' >/tmp/xwayland-shm
      chmod +x /tmp/xwayland-shm
      printf '[xwayland]\npath=/tmp/xwayland-shm\n[keyboard]\nrepeat-delay=5000\n' >/tmp/weston-xwayland.ini
      # Weston makes the X socket in this folder, but not the folder.
      mkdir -p /tmp/.X11-unix
      chmod 1777 /tmp/.X11-unix
      start_weston -c /tmp/weston-xwayland.ini --xwayland
      # Weston loads its X server module after its own socket is up: a client
      # that comes earlier finds no display.
      wait_line /tmp/weston.log 'xserver listening on display :[0-9]+' 60 ||
        { sed 's/^/  | /' /tmp/weston.log; harness_fail "Weston's X server did not come up"; }
      X_DISPLAY=":$(sed -n 's/.*xserver listening on display :\([0-9]*\).*/\1/p' /tmp/weston.log | tail -n1)"
      start_xev "$2" "${3:-plain}" xwayland ;;
  esac
}
stop_stack() { # <stack>
  stop_client
  if [[ $1 == xorg ]]; then stop_xorg; else stop_weston; fi
}
stack_edges() { # <stack>, the client's lines on standard input
  if [[ $1 == weston ]]; then wev_edges; else xev_edges; fi
}
stack_log() { # <stack>
  if [[ $1 == xorg ]]; then echo /tmp/Xorg.log; else echo /tmp/weston.log; fi
}

# saw_release <stack> <client-output> <code> <seconds>: waits until the
# client's records hold a release of the code; false when the seconds pass
# first (counted on the clock: a loaded guest takes long for each look).
saw_release() {
  local deadline=$((SECONDS + $4))
  while :; do
    stack_edges "$1" <"$2" | awk -v c="$3" '$2 == "release" && $3 == c { f = 1 } END { exit !f }' && return 0
    ((SECONDS < deadline)) || return 1
    nap 0.1
  done
}

# session <stack> <with|without> <rate> <tag>: the stack started with or
# without the quirks file and a fresh client, one --cli run firing both
# channels (2 s, 0.5 s at 1000/s). The devices' records in /tmp/rec.<tag>, the
# client's in /tmp/edges.<tag>; overflow=1 when libinput or the recorder lost
# events to a full kernel buffer (SYN_DROPPED: it did not read for some
# milliseconds, as an emulated machine on a loaded host does now and then). Uses $backend
# (native or kernel).
session() {
  local stack="$1" quirk="$2" rate="$3" tag="$4" held=2 out="/tmp/client.$4"
  ((rate >= 1000)) && held=0.5
  libinput_data "$quirk"
  start_stack "$stack" "$out"
  if [[ $backend == kernel ]]; then
    start_kernel_cli --profile clash --dual-channel --kps "$rate"
  else
    start_cli --profile clash --dual-channel --kps "$rate"
  fi
  fire "/tmp/rec.$tag" "$held"
  stop_cli TERM
  # The client's lines come through the compositor or server: done once the
  # trigger's release is there and nothing more arrives for a second.
  saw_release "$stack" "$out" $BTN_EXTRA 120 || client_fail "$out" "the client never saw the trigger's release"
  settle_file "$out" 1 120
  stack_edges "$stack" <"$out" >"/tmp/edges.$tag"
  overflow=0
  has_line "$(stack_log "$stack")" 'SYN_DROPPED' && overflow=1
  has_line "/tmp/rec.$tag" '^dropped ' && overflow=1
  stop_stack "$stack"
}

# collapses_without_quirk <stack>: without the quirks file the keys arrive and
# the clicks at 60/s do not: the test sees the fault it guards against.
collapses_without_quirk() {
  session "$1" without 60 "$1-plain"
  delivered "/tmp/rec.$1-plain" "/tmp/edges.$1-plain" "KEY_F at 60/s" "$KBD" $KEY_F 98 || fail "$1: keys lost without the quirk"
  if delivered "/tmp/rec.$1-plain" "/tmp/edges.$1-plain" "BTN_LEFT at 60/s" "$MOUSE" $BTN_LEFT 98; then
    harness_fail "$1: the clicks did not collapse without the quirks file: this stack does not debounce, so the test proves nothing"
  fi
  pass "$1 without the quirks file: the mouse channel collapses, as libinput's debouncing does"
}

# delivered_at <stack> <rate>...: with the quirks file, at least 98 % of each
# channel's presses reach the client at each rate, no more than written, all
# released; prints "<stack> at <rate>/s" for each rate it proved. A run whose
# losses libinput put down to a full kernel buffer, or whose count written the
# recorder could not keep, is fired again, up to five times; a rate that
# overflowed all five times cannot be measured on this machine (the emulated
# compositor does not read often enough) and is listed in `unmeasured` for
# end_desktop_scenario.
unmeasured=()
delivered_at() {
  local stack="$1" rate try ok
  shift
  for rate in "$@"; do
    for try in 1 2 3 4 5; do
      session "$stack" with "$rate" "$stack-$rate"
      ok=1
      delivered "/tmp/rec.$stack-$rate" "/tmp/edges.$stack-$rate" "KEY_F at $rate/s" "$KBD" $KEY_F 98 || ok=0
      delivered "/tmp/rec.$stack-$rate" "/tmp/edges.$stack-$rate" "BTN_LEFT at $rate/s" "$MOUSE" $BTN_LEFT 98 || ok=0
      ((ok)) && break
      if ((!overflow)); then
        grep -v -E '^ |configuring|video modes' "$(stack_log "$stack")" | tail -n 20
        fail "$stack: presses lost between the devices and the client at $rate/s"
      fi
      echo "a reader fell behind the kernel's buffer (SYN_DROPPED); firing at $rate/s again"
    done
    if ((ok)); then
      pass "$stack at $rate/s: both channels delivered, every press released"
    else
      echo "not measured: $stack at $rate/s: $stack or the recorder fell behind the kernel's buffer in all five runs (SYN_DROPPED): this emulated machine is too slow for that rate"
      unmeasured+=("$stack at $rate/s")
    fi
  done
}

# end_desktop_scenario: every check above passed; a rate that could not be
# measured makes the scenario a skip (exit 77) rather than a pass, so that a
# slow machine never reports it as proved.
end_desktop_scenario() {
  if ((${#unmeasured[@]})); then
    echo "skipped: not measured on this machine: ${unmeasured[*]} (every other check passed)"
    exit 77
  fi
}
