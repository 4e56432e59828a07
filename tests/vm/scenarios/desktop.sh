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

# The devices live for the whole run (the module's from load, the user-space
# engine's in its keeper, which an engine run would start too).
start_desktop_devices

step "Weston without the quirks file: libinput debounces the mouse"
collapses_without_quirk weston

step "Weston with the quirks file"
delivered_at weston 60 240 1000
if [[ $backend == kernel ]]; then
  kernel_log_clean
  unload_kmod
fi
end_desktop_scenario
