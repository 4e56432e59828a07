# --audit with the module loaded: for a member of the node's group the kernel
# row reads Active and the pre-bind row is the kernel's; for anyone else the
# node is "Loaded (No RW Perm)"; after rmmod it is "Not loaded".
source "$KV_VM_HELPERS/scenarios/lib.sh"

load_kmod
release="$(uname -r)"
# The install script's udev rule gives the node to the input group (0660); no
# udevd runs here, so a group given by a bare number stands in for it.
chgrp 4243 /dev/korvanteth
chmod 0660 /dev/korvanteth
as_member() { setpriv --reuid=4242 --regid=4242 --groups=4243 "$@"; }
as_stranger() { setpriv --reuid=4242 --regid=4242 --clear-groups "$@"; }

# audit_line <file> <level> <title> <value>: the report holds that item.
audit_line() {
  local want
  want="$(printf '  [%s] %-28s -> %s' "$2" "$3" "$4")"
  grep -qxF -- "$want" "$1" || { sed 's/^/  | /' "$1"; fail "no line \"$want\""; }
}

step "a member of the node's group"
as_member "$KV_BINARY" --audit >/tmp/member.txt 2>&1 || { cat /tmp/member.txt; fail "--audit failed"; }
audit_line /tmp/member.txt " OK " "Kernel v2 Hard-IRQ Module" "Active ($release)"
audit_line /tmp/member.txt " OK " "/dev/uinput & Sober Pre-Bind" "Pre-Bound Ready"
grep -qxF "         Kernel v2 virtual keyboard + mouse pre-bound" /tmp/member.txt ||
  { sed 's/^/  | /' /tmp/member.txt; fail "the pre-bind row is not the kernel's"; }
pass "Active ($release), pre-bound through the kernel module"
# The probe opened the node and closed it again: no device came or went.
devices_kept "after the audit's probe"

step "a user outside the group"
as_stranger "$KV_BINARY" --audit >/tmp/stranger.txt 2>&1 || { cat /tmp/stranger.txt; fail "--audit failed"; }
audit_line /tmp/stranger.txt "WARN" "Kernel v2 Hard-IRQ Module" "Loaded (No RW Perm)"
if grep -qF "Kernel v2 virtual keyboard + mouse pre-bound" /tmp/stranger.txt; then
  fail "a user who cannot open the node is told it is pre-bound"
fi
pass "Loaded (No RW Perm)"

step "after rmmod"
kernel_log_clean
unload_kmod
"$KV_BINARY" --audit >/tmp/gone.txt 2>&1 || { cat /tmp/gone.txt; fail "--audit failed"; }
audit_line /tmp/gone.txt "WARN" "Kernel v2 Hard-IRQ Module" "Not loaded on $release"
pass "Not loaded on $release"
