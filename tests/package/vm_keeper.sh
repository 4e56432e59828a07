# Inside the test virtual machine (real uinput): the packaged program, started
# with its user unit's command line, keeps the keyboard and mouse and serves
# them on its socket until it is stopped. KV_DEB is the package.
source "$KV_VM_HELPERS/scenarios/lib.sh"

step "unpack the package"
pkg=/tmp/pkg
mkdir -p "$pkg"
dpkg-deb -x "$KV_DEB" "$pkg" || fail "dpkg-deb -x $KV_DEB"
unit="$pkg/usr/lib/systemd/user/korvanteth-keeper.service"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[[ -n $exec_start ]] || fail "no ExecStart in $unit"
read -r -a argv <<<"$exec_start"
# The unit names the installed path; here the package lies under $pkg.
argv[0]="$pkg${argv[0]}"
[[ -x ${argv[0]} ]] || fail "ExecStart names ${argv[0]#"$pkg"}, which the package does not hold"
pass "ExecStart=$exec_start"

step "the keeper as the unit starts it"
: >/tmp/keeper.out
"${argv[@]}" >>/tmp/keeper.out 2>&1 &
keeper_pid=$!
kv_pids+=($keeper_pid)
wait_for_device "$KBD" "$keeper_pid" /tmp/keeper.out "$exec_start"
wait_for_device "$MOUSE" "$keeper_pid" /tmp/keeper.out "$exec_start"
socket="$XDG_RUNTIME_DIR/korvanteth-v3-keeper.sock"
[[ -S $socket ]] || fail "no keeper socket at $socket"
pass "\"$KBD\" and \"$MOUSE\" exist; socket $socket"

step "a second start (a restart racing the first) leaves it alone"
timeout 20 "${argv[@]}" >/tmp/keeper2.out 2>&1
status=$?
((status == 0)) || { explain_output /tmp/keeper2.out; fail "second start exited with status $status, expected 0"; }
kill -0 "$keeper_pid" 2>/dev/null || fail "the first keeper ended when a second one started"
pass "second start exited 0"

step "systemctl stop (SIGTERM) removes the devices"
kill -TERM "$keeper_pid"
wait "$keeper_pid" 2>/dev/null
"$KVVM_TOOL" gone "$KBD" 10 || fail "\"$KBD\" outlived the keeper"
"$KVVM_TOOL" gone "$MOUSE" 10 || fail "\"$MOUSE\" outlived the keeper"
pass "devices removed when the keeper was stopped"
