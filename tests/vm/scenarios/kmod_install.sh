# kmod/install_kmod.sh for real, as a user runs it: DKMS registers, builds
# and installs the module for the running kernel, the udev rule gives the node
# to the input group, the user joins that group and the module is loaded; a
# second run builds again and reloads.
#
# The host's root is read-only here, so the script runs chrooted in a
# writable overlay of it (a tmpfs upper layer), where /lib/modules/<release>
# holds the kernel's module lists and a build link to the cached headers, as
# an installed linux-headers package would leave it. No udevd runs in the
# guest: the rule file is checked by its content, and the node's group and
# mode are what the script itself applies.
source "$KV_VM_HELPERS/scenarios/lib.sh"

for var in KV_KMOD_DIR KV_KMOD_HEADERS KV_KMOD_TREE; do
  [[ -n ${!var:-} && -d ${!var} ]] || fail "no folder given in $var"
done
release="$(uname -r)"
user=kvplayer
script="$KV_KMOD_DIR/install_kmod.sh"
root=/tmp/sysroot
# inside the overlay
in_root() { chroot "$root" "$@"; }

step "a writable overlay of the root"
if ! grep -qw overlay /proc/filesystems; then
  insmod "$KV_KMOD_TREE/kernel/fs/overlayfs/overlay.ko" || fail "insmod overlay.ko failed"
fi
mkdir -p /tmp/ovl/upper /tmp/ovl/work "$root"
mount -t overlay overlay -o lowerdir=/,upperdir=/tmp/ovl/upper,workdir=/tmp/ovl/work "$root" ||
  fail "mounting the overlay failed"
mount -t proc proc "$root/proc" || fail "mounting proc failed"
mount -t sysfs sys "$root/sys" || fail "mounting sysfs failed"
mount --bind /dev "$root/dev" || fail "binding /dev failed"
# The guest's bare devtmpfs lacks the links udev would add; bash's <(...) needs this one.
[[ -e /dev/fd ]] || ln -s /proc/self/fd /dev/fd
mount -t tmpfs tmp "$root/tmp" || fail "mounting a tmpfs on /tmp failed"
mount -t tmpfs run "$root/run" || fail "mounting a tmpfs on /run failed"
modules="$root/lib/modules/$release"
mkdir -p "$modules" || fail "cannot create /lib/modules/$release in the overlay"
for f in modules.order modules.builtin modules.builtin.modinfo; do
  [[ -f $KV_KMOD_TREE/$f ]] && cp "$KV_KMOD_TREE/$f" "$modules/"
done
ln -s "$KV_KMOD_HEADERS" "$modules/build"
[[ -f $modules/build/Makefile ]] || fail "/lib/modules/$release/build does not reach the headers"
in_root useradd --no-create-home --shell /usr/sbin/nologin "$user" || fail "useradd $user failed"
if in_root getent group input >/dev/null; then
  echo "(the input group exists already)"
else
  echo "(no input group yet: the script creates it)"
fi
pass "overlay ready, headers at /lib/modules/$release/build"

# run_install <output-file> <user>: the script's exit status, its output in the file.
run_install() {
  local status start=$SECONDS
  echo "$ bash $script $2"
  in_root /bin/bash "$script" "$2" >"$1" 2>&1
  status=$?
  sed 's/^/  | /' "$1"
  echo "(status $status after $((SECONDS - start)) s)"
  return "$status"
}

# checks_after <output-file>: what a successful run must leave behind.
checks_after() {
  local gid node
  [[ -d /sys/module/korvanteth ]] || fail "the module is not loaded after a successful run"
  [[ -c /dev/korvanteth ]] || fail "/dev/korvanteth is missing"
  gid="$(in_root getent group input | cut -d: -f3)"
  [[ -n $gid ]] || fail "no input group after the run"
  node="$(stat -c '%g %a' /dev/korvanteth)"
  [[ $node == "$gid 660" ]] || fail "/dev/korvanteth is gid and mode \"$node\", expected \"$gid 660\" (input)"
  [[ " $(in_root id -nG "$user") " == *" input "* ]] || fail "$user is not in the input group: $(in_root id -nG "$user")"
  local rule
  rule="$(grep -v '^#' "$root/etc/udev/rules.d/90-korvanteth-kmod.rules" 2>/dev/null)"
  [[ $rule == 'KERNEL=="korvanteth", GROUP="input", MODE="0660"' ]] ||
    fail "the udev rule reads \"$rule\""
  [[ $(cat "$root/etc/modules-load.d/korvanteth.conf" 2>/dev/null) == korvanteth ]] ||
    fail "the module is not listed for loading at boot"
  [[ -f $modules/updates/dkms/korvanteth.ko ]] || fail "DKMS installed no korvanteth.ko under /lib/modules/$release/updates/dkms"
  in_root dkms status -m korvanteth -v 2.0 -k "$release" >/tmp/dkms.status 2>&1
  grep -q "korvanteth/2.0, $release, .*: installed" /tmp/dkms.status ||
    { sed 's/^/  | /' /tmp/dkms.status; fail "dkms status does not show the module installed for $release"; }
  grep -q '^Building module:' "$1" || fail "DKMS did not build the module"
}

: >/tmp/dmesg.before
dmesg >/tmp/dmesg.before 2>/dev/null

step "an unknown user is refused before anything is built"
run_install /tmp/install0.out nosuchuser && fail "the script succeeded for a user that does not exist"
grep -qx '\[kmod\] No such user: nosuchuser' /tmp/install0.out || fail "no \"No such user\" message"
[[ ! -e $root/usr/src/korvanteth-2.0 && ! -d /sys/module/korvanteth ]] ||
  fail "the refused run left a source copy or a loaded module behind"
pass "refused with status 1, nothing done"

step "first run"
run_install /tmp/install1.out "$user" || fail "install_kmod.sh exited with status $?"
checks_after /tmp/install1.out
first_load="$(stat -c %i /sys/module/korvanteth)"
pass "built with DKMS, loaded; /dev/korvanteth group input, mode 0660; $user in input"

step "second run"
touch /tmp/before-second
run_install /tmp/install2.out "$user" || fail "the second run of install_kmod.sh exited with status $?"
checks_after /tmp/install2.out
grep -q 'Unloading the running korvanteth module' /tmp/install2.out || fail "the second run did not unload the running module"
[[ $modules/updates/dkms/korvanteth.ko -nt /tmp/before-second ]] || fail "the second run did not install a fresh build"
# sysfs gives a module's folder a new inode on each load.
[[ $(stat -c %i /sys/module/korvanteth) != "$first_load" ]] || fail "the module was not reloaded"
pass "built again and reloaded"

kernel_log_clean
in_root modprobe -r korvanteth || fail "modprobe -r korvanteth failed"
[[ ! -e /sys/module/korvanteth && ! -e /dev/korvanteth ]] || fail "the module or its node outlived modprobe -r"
pass "clean unload"
