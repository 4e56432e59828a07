# kmod/install_kmod.sh for real, as a user runs it, with the headers of two
# kernels installed (the running one and another): DKMS registers, builds and
# installs the module for both, the udev rule gives the node to the input
# group and the module is loaded; a newer version is built and installed
# before the earlier one leaves a kernel, and a kernel it does not build for
# keeps the earlier one; a newer version that does not load leaves the
# earlier module loaded.
# Refused before anything is built: sources another user could change, and a
# version that is not one. A build of the same version that fails leaves the
# installation as it was, also when only DKMS's build fails after the trial
# build passed (the module file is put back, and the next run installs over
# it), and a module the kernel rejects under Secure Boot gets the steps to
# sign it.
#
# The host's root is read-only here, so the script runs chrooted in a
# writable overlay of it (a tmpfs upper layer), where /lib/modules/<release>
# holds the kernel's module lists and a build link to the cached headers, as
# an installed linux-headers package would leave it; every other kernel the
# host has (and two planted ones that stand for them) is hidden. No udevd
# runs in the guest: the rule file is checked by its content.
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
  # (Debian 13's modules are compressed with xz; kmod's insmod reads both.)
  overlay_ko="$KV_KMOD_TREE/kernel/fs/overlayfs/overlay.ko"
  [[ -f $overlay_ko ]] || overlay_ko+=.xz
  insmod "$overlay_ko" || fail "insmod $overlay_ko failed"
fi
# A real host may hold the headers of kernels this scenario did not put there
# (the rt flavours, say): a lower layer of its own plants two such kernels,
# /lib/modules/<v>/build linked to /usr/src/linux-headers-<v>, with headers
# that build.
[[ -n ${KV_KMOD_HEADERS_OTHER:-} && -f $KV_KMOD_HEADERS_OTHER/Makefile ]] ||
  harness_fail "no second kernel's headers (KV_KMOD_HEADERS_OTHER)"
# (Where /lib/modules really is: /usr/lib/modules on a merged /usr, where a
# folder /lib in a layer above would hide the link /lib.)
lib_modules="$(realpath -m /lib/modules)"
planted=(0.0.1-planted-amd64 9.9.9-planted-rt-amd64)
for v in "${planted[@]}"; do
  mkdir -p "/tmp/foreign$lib_modules/$v" /tmp/foreign/usr/src
  ln -s "$KV_KMOD_HEADERS_OTHER" "/tmp/foreign/usr/src/linux-headers-$v"
  ln -s "/usr/src/linux-headers-$v" "/tmp/foreign$lib_modules/$v/build"
done
# The overlay hides every kernel that the lower layers hold (the planted ones
# and whatever the host has installed, the guest's own release included):
# the installer must see the two this scenario puts there and no others. A
# character device 0/0 in the upper layer is overlayfs's whiteout.
mkdir -p /tmp/ovl/upper /tmp/ovl/work "$root"
for entry in "/tmp/foreign$lib_modules"/* "$lib_modules"/* /tmp/foreign/usr/src/linux-headers-* /usr/src/linux-headers-*; do
  [[ -e $entry || -L $entry ]] || continue
  path="${entry#/tmp/foreign}"
  [[ -e /tmp/ovl/upper$path ]] && continue
  mkdir -p "/tmp/ovl/upper${path%/*}"
  mknod "/tmp/ovl/upper$path" c 0 0 || fail "cannot hide $path from the installer"
done
mount -t overlay overlay -o lowerdir=/tmp/foreign:/,upperdir=/tmp/ovl/upper,workdir=/tmp/ovl/work "$root" ||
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
# The second kernel: installed, with headers, not running.
other="${KV_KMOD_HEADERS_OTHER##*/linux-headers-}"
other_modules="$root/lib/modules/$other"
mkdir -p "$other_modules"
ln -s "$KV_KMOD_HEADERS_OTHER" "$other_modules/build"
# The module index an installed kernel has (DKMS 3.2, Debian 13's, runs
# depmod only for a kernel that has one).
for k in "$release" "$other"; do
  in_root depmod -a "$k" || fail "depmod -a $k failed"
done
hidden="$(cd "$root$lib_modules" && echo *)"
[[ " $hidden " == " $(printf '%s\n' "$release" "$other" | sort | tr '\n' ' ')" ]] ||
  fail "the overlay's /lib/modules holds $hidden, not only $release and $other"
in_root useradd --no-create-home --shell /usr/sbin/nologin "$user" || fail "useradd $user failed"
pass "overlay ready, headers at /lib/modules/$release/build and /lib/modules/$other/build"

# run_install <output-file> <user> [script]: the script's exit status, its output in the file.
run_install() {
  local status start=$SECONDS run="${3:-$script}"
  echo "$ bash $run $2"
  in_root /bin/bash "$run" "$2" >"$1" 2>&1
  status=$?
  sed 's/^/  | /' "$1"
  echo "(status $status after $((SECONDS - start)) s)"
  return "$status"
}

# checks_after <output-file>: what a successful run must leave behind.
checks_after() {
  [[ -d /sys/module/korvanteth ]] || fail "the module is not loaded after a successful run"
  [[ -c /dev/korvanteth ]] || fail "/dev/korvanteth is missing"
  [[ " $(in_root id -nG "$user") " != *" input "* ]] || fail "$user was added to the input group"
  local rule
  rule="$(grep -v '^#' "$root/etc/udev/rules.d/70-korvanteth-kmod.rules" 2>/dev/null)"
  [[ $rule == 'KERNEL=="korvanteth", GROUP="input", MODE="0660"' ]] ||
    fail "the udev rule reads \"$rule\""
  [[ $(stat -c %a "$root/etc/udev/rules.d/70-korvanteth-kmod.rules") == 644 ]] || fail "the udev rule is not mode 0644"
  [[ $(cat /sys/module/korvanteth/version) == "$version" ]] || fail "the loaded module is not version $version"
  [[ ! -e $root/etc/udev/rules.d/90-korvanteth-kmod.rules ]] || fail "the input-group rule is still installed"
  [[ $(cat "$root/etc/modules-load.d/korvanteth.conf" 2>/dev/null) == korvanteth ]] ||
    fail "the module is not listed for loading at boot"
  [[ -f $modules/updates/dkms/korvanteth.ko ]] || fail "DKMS installed no korvanteth.ko under /lib/modules/$release/updates/dkms"
  installed_in_dkms || fail "dkms status does not show the module installed for $release"
  # ("Building module:" from DKMS 3.0, Debian 12's; "Building module(s)..." from 3.2, Debian 13's)
  grep -q '^Building module\(:\|(s)\)' "$1" || fail "DKMS did not build the module"
}

# installed_in_dkms [version] [kernel]: DKMS lists that version (else $version)
# as installed for that kernel (else the running one).
installed_in_dkms() {
  local v="${1:-$version}" k="${2:-$release}"
  in_root dkms status -m korvanteth -v "$v" -k "$k" >/tmp/dkms.status 2>&1
  grep -q "korvanteth/$v, $k, .*: installed" /tmp/dkms.status ||
    { sed 's/^/  | /' /tmp/dkms.status; return 1; }
}
version="$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$KV_KMOD_DIR/dkms.conf")"

# copy_sources <folder> <owner> <mode>: the module's files in a new folder of the overlay.
copy_sources() {
  mkdir -p "$root$1"
  cp "$KV_KMOD_DIR"/{korvanteth.c,korvanteth_ioctl.h,Kbuild,Makefile,dkms.conf,install_kmod.sh} "$root$1/"
  chown -R "$2" "$root$1"
  chmod "$3" "$root$1"
}
# nothing_installed: no source copy, registration or loaded module.
nothing_installed() {
  [[ ! -e $root/usr/src/korvanteth-$version && ! -d /sys/module/korvanteth && ! -e $root/var/lib/dkms/korvanteth ]]
}

: >/tmp/dmesg.before
dmesg >/tmp/dmesg.before 2>/dev/null

step "an unknown user is refused before anything is built"
run_install /tmp/install0.out nosuchuser && fail "the script succeeded for a user that does not exist"
grep -qx '\[kmod\] No such user: nosuchuser' /tmp/install0.out || fail "no \"No such user\" message"
nothing_installed || fail "the refused run left a source copy or a loaded module behind"
pass "refused with status 1, nothing done"

step "sources the user owns are refused"
copy_sources /tmp/user-kmod "$(in_root id -u "$user")" 0755
run_install /tmp/install-owned.out "$user" /tmp/user-kmod/install_kmod.sh &&
  fail "the script built sources that $user owns"
grep -q '^\[kmod\] Refusing to build as root: /tmp/user-kmod/korvanteth.c belongs to kvplayer, not root\.$' /tmp/install-owned.out ||
  fail "no reason given for the refusal"
grep -q 'sudo bash /usr/local/src/korvanteth-kmod/install_kmod.sh' /tmp/install-owned.out || fail "no way out given"
copy_sources /tmp/open-kmod 0 0777
run_install /tmp/install-open.out "$user" /tmp/open-kmod/install_kmod.sh &&
  fail "the script built sources in a folder anyone can write"
grep -q '^\[kmod\] Refusing to build as root: /tmp/open-kmod can be written by users other than root (mode 777)\.$' /tmp/install-open.out ||
  fail "no reason given for the refusal of the open folder"
nothing_installed || fail "a refused run left something behind"
pass "refused with the reason and the way out"

step "a version that is not one is refused"
copy_sources /tmp/badver-kmod 0 0755
sed -i 's/^PACKAGE_VERSION=.*/PACKAGE_VERSION="..\/..\/etc"/' "$root/tmp/badver-kmod/dkms.conf"
run_install /tmp/install-badver.out "$user" /tmp/badver-kmod/install_kmod.sh &&
  fail "the script accepted the version ../../etc"
grep -q 'is not a version such as' /tmp/install-badver.out || fail "no message about the version"
nothing_installed || fail "the refused run left something behind"
pass "refused"

step "first run"
run_install /tmp/install1.out "$user" || fail "install_kmod.sh exited with status $?"
checks_after /tmp/install1.out
installed_in_dkms "$version" "$other" || fail "dkms status does not show the module installed for $other"
[[ -f $other_modules/updates/dkms/korvanteth.ko ]] || fail "DKMS installed no korvanteth.ko for $other"
grep -qx "\[kmod\] Kernels with headers: $release $other" /tmp/install1.out ||
  fail "the script does not find exactly the two kernels ($release $other)"
grep -q "installed for: $release $other\$" /tmp/install1.out || fail "the script does not name both kernels"
pass "built with DKMS for $release and $other and loaded; the node the input group's; $user in no new group"

step "a build that fails keeps the installation"
copy_sources /tmp/broken-kmod 0 0755
echo 'this does not compile;' >>"$root/tmp/broken-kmod/korvanteth.c"
run_install /tmp/install-broken.out "$user" /tmp/broken-kmod/install_kmod.sh &&
  fail "the script succeeded with sources that do not compile"
grep -q "The installed korvanteth $version is unchanged" /tmp/install-broken.out || fail "no message about the failed build"
installed_in_dkms || fail "the failed build unregistered the working module"
installed_in_dkms "$version" "$other" || fail "the failed build unregistered the module of $other"
[[ -f $modules/updates/dkms/korvanteth.ko ]] || fail "the failed build removed the installed korvanteth.ko"
[[ $(cat "$root/etc/modules-load.d/korvanteth.conf" 2>/dev/null) == korvanteth ]] ||
  fail "the failed build dropped the module from the boot list"
[[ -d /sys/module/korvanteth ]] || fail "the failed build unloaded the module"
pass "the earlier module stays registered, installed and loaded"

step "a rebuild whose DKMS build fails after its trial build passed keeps the module on disk"
# DKMS itself, except that its build for the running kernel fails: the
# trial build passes, the registration is replaced, and only then it fails.
real_dkms="$(in_root /bin/bash -c 'command -v dkms')" || fail "no dkms in the root"
mkdir -p "$root/tmp/dkmsfail/bin"
cat >"$root/tmp/dkmsfail/bin/dkms" <<FAKE
#!/bin/bash
if [[ \$1 == build && " \$* " == *" -k $release "* ]]; then
  echo "Error! Bad return status for module build on kernel: $release (stand-in)" >&2
  exit 10
fi
exec $real_dkms "\$@"
FAKE
chmod 0755 "$root/tmp/dkmsfail/bin/dkms"
cp "$modules/updates/dkms/korvanteth.ko" /tmp/ko.before
echo "$ bash $script $user   (DKMS's build for $release fails)"
in_root env PATH="/tmp/dkmsfail/bin:$PATH" /bin/bash "$script" "$user" >/tmp/install-dkmsfail.out 2>&1 &&
  { sed 's/^/  | /' /tmp/install-dkmsfail.out; fail "the script succeeded though DKMS's build for $release failed"; }
sed 's/^/  | /' /tmp/install-dkmsfail.out
grep -q 'Replacing the earlier DKMS registration' /tmp/install-dkmsfail.out || fail "the run did not take the rebuild path"
cmp -s "$modules/updates/dkms/korvanteth.ko" /tmp/ko.before ||
  fail "the module of $release on disk is gone or changed after the failed rebuild"
grep -q "$release is left as it was and keeps the korvanteth module it had" /tmp/install-dkmsfail.out ||
  fail "the script does not say that $release keeps its module"
[[ "$(in_root modinfo -k "$release" -n korvanteth 2>/dev/null)" == */lib/modules/$release/updates/dkms/korvanteth.ko ]] ||
  fail "modprobe does not find the module put back for $release"
installed_in_dkms "$version" "$other" || fail "$other did not get the rebuild"
[[ -d /sys/module/korvanteth ]] || fail "the failed rebuild unloaded the module"
pass "$release keeps its module file, known to modprobe; $other rebuilt; the module stays loaded"
run_install /tmp/install-again.out "$user" || fail "the next run after the put-back failed with status $?"
checks_after /tmp/install-again.out
installed_in_dkms "$version" "$other" || fail "dkms status does not show the module installed for $other"
in_root dkms status -m korvanteth >/tmp/dkms.again 2>&1
! grep -qi 'original\|diff between' /tmp/dkms.again ||
  { sed 's/^/  | /' /tmp/dkms.again; fail "DKMS holds the module put back as an original or finds it differs"; }
[[ ! -e $root/var/lib/dkms/korvanteth/original_module ]] || fail "DKMS archived the module put back as an original module"
pass "the next run installs over it for both kernels, with nothing archived"

step "a newer version that builds for one kernel only, on a Secure Boot machine"
# One run serves all three: the newer version, which does not compile for
# the second kernel, is built and installed for the running one, where the
# earlier version leaves, while the second kernel keeps the earlier version;
# then a modprobe that refuses as a Secure Boot kernel does, with EFI
# variables saying it is on, must get the steps to sign it instead of a bare
# failure, and the earlier module is loaded again.
copy_sources /tmp/next-kmod 0 0755
old_version="$version"
version=2.99
sed -i "s/^PACKAGE_VERSION=.*/PACKAGE_VERSION=\"$version\"/" "$root/tmp/next-kmod/dkms.conf"
sed -i "s/^MODULE_VERSION(.*/MODULE_VERSION(\"$version\");/" "$root/tmp/next-kmod/korvanteth.c"
# What tells the second kernel from the running one: a newer series (Debian
# 12's 6.12 beside 6.1), else PREEMPT_RT (Debian 13's 6.12-rt beside 6.12).
series() { local major="${1%%.*}" minor="${1#*.}"; echo "$major, ${minor%%[!0-9]*}"; }
if [[ $(series "$other") != "$(series "$release")" ]]; then
  printf '#if LINUX_VERSION_CODE >= KERNEL_VERSION(%s, 0)\n' "$(series "$other")" >>"$root/tmp/next-kmod/korvanteth.c"
elif [[ $other == *-rt-* && $release != *-rt-* ]]; then
  printf '#ifdef CONFIG_PREEMPT_RT\n' >>"$root/tmp/next-kmod/korvanteth.c"
else
  harness_fail "nothing at compile time tells $other from $release"
fi
printf '#error "not for this kernel"\n#endif\n' >>"$root/tmp/next-kmod/korvanteth.c"
mkdir -p "$root/tmp/sb/bin" "$root/tmp/sb/efivars"
cat >"$root/tmp/sb/bin/modprobe" <<'FAKE'
#!/bin/bash
[[ $1 == -r ]] && exec /sbin/modprobe "$@"
echo "modprobe: ERROR: could not insert '$1': Key was rejected by service" >&2
exit 1
FAKE
chmod 0755 "$root/tmp/sb/bin/modprobe"
printf '\x06\x00\x00\x00\x01' >"$root/tmp/sb/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
touch /tmp/before-second
echo "$ bash /tmp/next-kmod/install_kmod.sh $user   (Secure Boot on)"
start=$SECONDS
in_root env PATH="/tmp/sb/bin:$PATH" KV_EFIVARS=/tmp/sb/efivars /bin/bash /tmp/next-kmod/install_kmod.sh "$user" \
  >/tmp/install2.out 2>&1 && { sed 's/^/  | /' /tmp/install2.out; fail "the script succeeded though modprobe failed"; }
sed 's/^/  | /' /tmp/install2.out
echo "(status 1 after $((SECONDS - start)) s)"
grep -q 'Secure Boot is on' /tmp/install2.out || fail "the failure does not name Secure Boot"
grep -q 'sudo mokutil --import /var/lib/dkms/mok.pub' /tmp/install2.out || fail "no signing steps (MOK)"
grep -q 'Unloading the running korvanteth module' /tmp/install2.out || fail "the new version's run did not unload the running module"
[[ $modules/updates/dkms/korvanteth.ko -nt /tmp/before-second ]] || fail "the new version's run did not install a fresh build"
installed_in_dkms || fail "dkms status does not show $version installed for $release"
grep -q "The DKMS build of korvanteth $version for $other failed.* $other is left as it was and keeps korvanteth $old_version\." \
  /tmp/install2.out || fail "the script does not say that $other keeps $old_version"
installed_in_dkms "$old_version" "$other" || fail "$other lost version $old_version"
[[ -f $other_modules/updates/dkms/korvanteth.ko ]] || fail "the korvanteth.ko of $other is gone"
# (It stays "added": its sources still serve the second kernel.)
in_root dkms status -m korvanteth -v "$old_version" >/tmp/dkms.old 2>&1
! grep -q "^korvanteth/$old_version, $release," /tmp/dkms.old ||
  { sed 's/^/  | /' /tmp/dkms.old; fail "version $old_version is still registered for $release"; }
[[ -e $root/usr/src/korvanteth-$old_version ]] || fail "the sources of $old_version, still used by $other, were removed"
grep -q 'The module that ran before is loaded again' /tmp/install2.out || fail "the script does not say it loaded the earlier module again"
[[ $(cat /sys/module/korvanteth/version 2>/dev/null) == "$old_version" ]] ||
  fail "version $old_version is not loaded again after the new one was refused"
pass "Secure Boot named with the steps; $version for $release, $old_version kept for $other and loaded again"

# Without Secure Boot the newly installed version loads.
in_root modprobe -r korvanteth || fail "modprobe -r korvanteth ($old_version) failed"
in_root modprobe korvanteth || fail "modprobe korvanteth ($version) failed"
[[ -c /dev/korvanteth ]] || fail "/dev/korvanteth is missing after loading $version"
[[ $(cat /sys/module/korvanteth/version) == "$version" ]] || fail "modprobe loaded $(cat /sys/module/korvanteth/version), not $version"
kernel_log_clean
in_root modprobe -r korvanteth || fail "modprobe -r korvanteth failed"
[[ ! -e /sys/module/korvanteth && ! -e /dev/korvanteth ]] || fail "the module or its node outlived modprobe -r"
pass "loads, then a clean unload"
