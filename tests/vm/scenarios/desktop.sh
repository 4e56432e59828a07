# Delivery through the desktop's real input stack: Debian's udev, libinput
# and Weston (DRM backend, kiosk shell) between the engine and a Wayland
# client (wev) that records every key and button it receives. Both channels
# (--profile clash --dual-channel) fire at 60, 240 and 1000 per channel; at
# least 98 % of each channel's presses must reach the client, every one
# released. First, as a check that the test sees the fault it guards
# against, one run without the package's libinput quirks file: libinput's
# button debouncing then merges the fast clicks and the mouse channel must
# collapse. With the user-space engine, or with the kernel module when the
# harness passes one (KV_KMOD).
source "$KV_VM_HELPERS/scenarios/lib.sh"
source "$KV_VM_HELPERS/scenarios/desktop_lib.sh"

backend=native
[[ -n ${KV_KMOD:-} ]] && backend=kernel
start_udev
# The devices live for the whole run (the module's from load, the user-space
# engine's in its keeper, which an engine run would start too), so every
# compositor below finds them when it starts.
if [[ $backend == kernel ]]; then
  load_kmod
else
  start_keeper
fi
start_trigger
input_settled "$KBD" "$MOUSE" "$TRIG"

# session <with|without> <rate> <tag>: a compositor started with or without
# the quirks file and a fresh client, one --cli run firing both channels (2 s,
# 1 s at 1000/s). The devices' records in /tmp/rec.<tag>, the client's in
# /tmp/edges.<tag>; overflow=1 when the compositor's libinput lost events to
# a full kernel buffer (SYN_DROPPED: it did not read for some milliseconds, as
# an emulated machine on a loaded host does now and then).
session() {
  local quirk="$1" rate="$2" tag="$3" held=2
  ((rate >= 1000)) && held=1
  libinput_data "$quirk"
  start_weston
  start_wev "/tmp/wev.$tag"
  if [[ $backend == kernel ]]; then
    start_kernel_cli --profile clash --dual-channel --kps "$rate"
  else
    start_cli --profile clash --dual-channel --kps "$rate"
  fi
  fire "/tmp/rec.$tag" "$held"
  stop_cli TERM
  # The client's lines come through the compositor: done once the trigger's
  # release is there and nothing more arrives for a second.
  wait_line "/tmp/wev.$tag" "button: $BTN_EXTRA .*state: 0" 120 || client_fail "/tmp/wev.$tag" "the client never saw the trigger's release"
  settle_file "/tmp/wev.$tag" 1 120
  stop_client
  wev_edges <"/tmp/wev.$tag" >"/tmp/edges.$tag"
  overflow=0
  has_line /tmp/weston.log 'SYN_DROPPED' && overflow=1
  stop_weston
}

step "without the quirks file: libinput debounces the mouse"
session without 60 plain
delivered /tmp/rec.plain /tmp/edges.plain "KEY_F at 60/s" "$KBD" $KEY_F 98 || fail "keys lost without the quirk"
if delivered /tmp/rec.plain /tmp/edges.plain "BTN_LEFT at 60/s" "$MOUSE" $BTN_LEFT 98; then
  harness_fail "the clicks did not collapse without the quirks file: this stack does not debounce, so the test proves nothing"
fi
pass "without the quirks file the mouse channel collapses, as libinput's debouncing does"

step "with the quirks file"
for rate in 60 240 1000; do
  for try in 1 2 3; do
    session with "$rate" "$rate"
    ok=1
    delivered "/tmp/rec.$rate" "/tmp/edges.$rate" "KEY_F at $rate/s" "$KBD" $KEY_F 98 || ok=0
    delivered "/tmp/rec.$rate" "/tmp/edges.$rate" "BTN_LEFT at $rate/s" "$MOUSE" $BTN_LEFT 98 || ok=0
    ((ok)) && break
    if ((!overflow)); then
      grep -v -E '^ |configuring|video modes' /tmp/weston.log | tail -n 20
      fail "presses lost between the devices and the client at $rate/s"
    fi
    echo "the compositor fell behind the kernel's buffer (libinput: SYN_DROPPED); firing at $rate/s again"
  done
  ((ok)) || harness_fail "the compositor fell behind the kernel's buffer in three runs at $rate/s: the emulated machine is too slow"
done
pass "both channels reach the Wayland client at 60, 240 and 1000/s, every press released"
if [[ $backend == kernel ]]; then
  kernel_log_clean
  unload_kmod
fi
