# Delivery to X11 clients: Xorg with the libinput input driver (the dummy
# video driver, devices from udev) and XWayland under Weston, each between
# the user-space engine's devices and xev. Both channels fire (Xorg at 60,
# 240 and 1000 per channel, XWayland at 60); at least 98 %
# of each channel's presses must reach xev, no more than were written (the X
# server repeats held keys itself), every one released. Xorg's libinput
# debounces too: without the quirks file its clicks must collapse. Last, what
# a key held past the repeat delay gives an X client and a Wayland client.
source "$KV_VM_HELPERS/scenarios/lib.sh"
source "$KV_VM_HELPERS/scenarios/desktop_lib.sh"

backend=native
start_udev
start_keeper
start_trigger
input_settled "$KBD" "$MOUSE" "$TRIG"

step "Xorg without the quirks file: libinput debounces the mouse"
collapses_without_quirk xorg

step "Xorg with the quirks file"
delivered_at xorg 60 240 1000

# From 240/s per channel the emulated Weston, with XWayland as its client,
# falls behind the kernel's buffer on the keyboard again and again (a few
# per cent of the keys arrive at 1000/s), so XWayland is fired at the rate an
# emulated machine carries.
step "XWayland under Weston with the quirks file"
delivered_at xwayland 60

# held_key <stack>: presses the client counts for one KEY_F held 1.5 s on the
# trigger device (a keyboard too), past the repeat delay of every stack here.
held_key() {
  local out="/tmp/client.$1-held" p r down longest
  libinput_data with
  start_stack "$1" "$out"
  trig press $KEY_F
  nap 1.5
  trig release $KEY_F
  saw_release "$1" "$out" $KEY_F 120 || echo "$1: no release of the held key reached the client within 120 s"
  settle_file "$out" 1 60
  stack_edges "$1" <"$out" >"/tmp/edges.$1-held"
  read -r p r down longest <<<"$(client_report "/tmp/edges.$1-held" $KEY_F)"
  echo "$1: one KEY_F held 1.5 s reached the client as $p presses and $r releases"
  ((p >= 1 && down == 0)) || fail "$1: the held key did not arrive as pressed and released"
  held_presses=$p
  stop_stack "$1"
}
step "a key held past the repeat delay"
held_key xorg
((held_presses > 1)) || fail "Xorg sent no repeats of a key held 1.5 s: the check above would miss repeats"
held_key weston
((held_presses == 1)) || fail "Weston sent $held_presses presses for one held key; Wayland leaves repeating to the client"
pass "the X server repeats a held key as presses, Weston does not; the engine's presses are far shorter than any repeat delay"
end_desktop_scenario
