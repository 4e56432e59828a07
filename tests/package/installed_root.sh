#!/usr/bin/env bash
# Installs the .deb into a throw-away copy of a minimal Debian 12 root (an
# overlay over the cached root, in a private mount namespace) with apt, as a
# user would, and runs the installed program there as an ordinary user:
# --help, --audit (which must find the installed kernel-module installer) and
# the keeper started with its user unit's command line. Then removes it
# again, and purges it: the purge also clears what the kernel module
# installer set up.
#
#   installed_root.sh <deb> <version> <pkg-root.sh>
source "$(dirname "$0")/lib.sh"
pkg_root="$3"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: the installed-root test needs root (chroot, mounts)"
  exit 77
fi

# Builds the cached root on the first run only (bounded there).
"$pkg_root" || { echo "FAIL: no Debian root to install into" >&2; exit 1; }
base="$("$pkg_root" --locate)"
cache="$(dirname "$base")"
mkdir -p "$cache/archives/partial"

work="$(mktemp -d /var/tmp/kv-pkgtest.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
cp "$deb" "$work/"

# Everything below runs in its own mount namespace: the mounts vanish with it
# even when a step fails.
export KV_ROOT_PLAYER="$(cd "$(dirname "$0")/../support" && pwd)/root_player.sh"
export KV_BASE="$base" KV_CACHE="$cache" KV_WORK="$work" KV_DEB_NAME="$(basename "$deb")" KV_VERSION="$version"
unshare --mount --propagation private bash -euo pipefail <<'INNER'
r="$KV_WORK/root"
mount -t overlay overlay -o "lowerdir=$KV_BASE,upperdir=$KV_WORK/upper,workdir=$KV_WORK/overlay-work" "$r"
mount -t proc proc "$r/proc"
mount -t tmpfs -o mode=755 tmpfs "$r/run"
# Downloaded packages stay in the cache for the next run.
mount --bind "$KV_CACHE/archives" "$r/var/cache/apt/archives"
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
cp "$KV_WORK/$KV_DEB_NAME" "$r/tmp/"

in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }
# One user of the desktop, with a runtime folder as logind would make it.
source "$KV_ROOT_PLAYER"
add_player "$r"

# A stand-in for a running udev: its control socket and an udevadm that
# records its arguments. The package's scripts must reload and apply the rules
# when udev runs, and skip that quietly when it does not (checked at removal).
mkdir -p "$r/run/udev"
in_root perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "$!"; bind($s, pack_sockaddr_un($ARGV[0])) or die "$!"' \
  /run/udev/control
printf '#!/bin/sh\necho "$*" >>/var/log/udevadm.calls\n' >"$r/usr/bin/udevadm"
chmod 755 "$r/usr/bin/udevadm"
udev_calls_expected='control --reload-rules
trigger --action=change --subsystem-match=misc --sysname-match=uinput'

echo "== apt-get install ./$KV_DEB_NAME"
# Every run on this machine shares the cache's archives folder, and apt
# refuses to start while another holds its lock there: the runs take turns
# installing, and the shared folder is let go of before the removals.
install_deb() {
  flock -w 900 "$KV_CACHE/archives.lock" timeout 900 chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$KV_DEB_NAME" \
    >"$KV_WORK/apt.log" 2>&1
}
if ! install_deb; then
  # The cached package lists may name versions the mirror no longer has.
  echo "(first attempt failed; refreshing the package lists once)"
  tail -n 5 "$KV_WORK/apt.log"
  flock -w 900 "$KV_CACHE/archives.lock" timeout 300 chroot "$r" apt-get update -q >/dev/null
  install_deb || { cat "$KV_WORK/apt.log"; echo "FAIL: apt-get install"; exit 1; }
fi
umount "$r/var/cache/apt/archives"
grep -E '^(Setting up|Unpacking) korvanteth' "$KV_WORK/apt.log"
status="$(in_root dpkg-query -W -f='${Status} ${Version}' korvanteth)"
[[ $status == "install ok installed $KV_VERSION" ]] || { echo "FAIL: dpkg status '$status'"; exit 1; }
echo "ok: $status"

fails=0
check() { # <description> <command...>: the command's success is the check
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}

check "postinst reloaded and applied the udev rules" test "$(cat "$r/var/log/udevadm.calls" 2>&1)" == "$udev_calls_expected"

echo "== korvanteth --help"
set +e
help="$(as_player korvanteth --help 2>&1)"; help_status=$?
set -e
printf '%s\n' "$help" | head -n 4
check "--help exits 0 (status $help_status)" test "$help_status" -eq 0
check "--help starts with the banner" grep -q "^Korvanteth v$KV_VERSION — Pure " <<<"$help"
check "--help lists --keeper" grep -q '^  --keeper ' <<<"$help"

echo "== korvanteth --audit"
set +e
audit="$(cd / && as_player korvanteth --audit 2>&1)"; audit_status=$?
set -e
printf '%s\n' "$audit" | sed -n '1,4p'
check "--audit exits 0 (status $audit_status)" test "$audit_status" -eq 0
check "--audit prints its report" grep -q '^Korvanteth v3 Linux Latency Audit:$' <<<"$audit"
# Run from /, so only the installed layout can have given the script's path.
check "--audit names the installed kmod installer" \
  grep -qF "sudo bash '/usr/share/korvanteth/kmod/install_kmod.sh' \$USER" <<<"$audit"
# The minimal root has no libinput: the package's quirk alone does not make
# the audit think there is one.
check "--audit reports the desktop input item as without libinput" \
  grep -qE '^  \[ OK \] Desktop Input \(libinput\) +-> No libinput$' <<<"$audit"
check "the installer is executable in the root" test -x "$r/usr/share/korvanteth/kmod/install_kmod.sh"

echo "== the keeper, as its user unit starts it"
unit="$r/usr/lib/systemd/user/korvanteth-keeper.service"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
echo "ExecStart=$exec_start"
read -r -a argv <<<"$exec_start"
check "ExecStart names an installed executable" test -x "$r${argv[0]}"
# No /dev/uinput in this root: the keeper must start, say why it cannot keep
# devices, and fail so that systemd restarts it (Restart=on-failure).
set +e
keeper="$(timeout 30 chroot --userspec=player:player "$r" env -i PATH=/usr/bin:/bin HOME=/home/player \
  USER=player XDG_RUNTIME_DIR=/run/user/1000 "${argv[@]}" 2>&1)"; keeper_status=$?
set -e
echo "keeper said: $keeper (status $keeper_status)"
check "the keeper ends with status 1 without /dev/uinput" test "$keeper_status" -eq 1
check "the keeper reports the missing /dev/uinput" grep -q '^\[keeper\] Cannot open /dev/uinput' <<<"$keeper"
check "the unit restarts a failed keeper" grep -qx 'Restart=on-failure' "$unit"
unit_section="$(sed -n '/^\[Unit\]/,/^\[/p' "$unit")"
check "the unit gives up restarting after a while (StartLimitIntervalSec in [Unit])" \
  grep -qx 'StartLimitIntervalSec=120' <<<"$unit_section"
check "the unit gives up restarting after a while (StartLimitBurst in [Unit])" \
  grep -qx 'StartLimitBurst=10' <<<"$unit_section"

# What install_kmod.sh leaves outside the package, as it would after a
# successful run, with a stand-in dkms that records its calls.
mkdir -p "$r/etc/modules-load.d" "$r/etc/udev/rules.d" "$r/usr/src/korvanteth-$KV_VERSION" "$r/usr/sbin"
echo korvanteth >"$r/etc/modules-load.d/korvanteth.conf"
echo 'KERNEL=="korvanteth", GROUP="input", MODE="0660"' >"$r/etc/udev/rules.d/70-korvanteth-kmod.rules"
# An earlier installer's group rule, left from before an upgrade.
echo 'KERNEL=="korvanteth", GROUP="input", MODE="0660"' >"$r/etc/udev/rules.d/90-korvanteth-kmod.rules"
touch "$r/usr/src/korvanteth-$KV_VERSION/dkms.conf" "$r/usr/src/korvanteth-$KV_VERSION/korvanteth.c"
cat >"$r/usr/sbin/dkms" <<DKMS
#!/bin/sh
echo "\$*" >>/var/log/dkms.calls
[ "\$1" = status ] && echo "korvanteth/$KV_VERSION, 6.1.0-28-amd64, x86_64: installed"
exit 0
DKMS
chmod 755 "$r/usr/sbin/dkms"
kmod_leftovers=("$r/etc/modules-load.d/korvanteth.conf" "$r/etc/udev/rules.d/70-korvanteth-kmod.rules"
  "$r/etc/udev/rules.d/90-korvanteth-kmod.rules"
  "$r/usr/src/korvanteth-$KV_VERSION")

echo "== apt-get remove korvanteth (no udev running)"
rm "$r/run/udev/control"
in_root apt-get remove -y -q korvanteth >"$KV_WORK/remove.log" 2>&1 || { cat "$KV_WORK/remove.log"; fails=$((fails + 1)); }
check "the program is gone after removal" test ! -e "$r/usr/bin/korvanteth"
check "the udev rules are gone after removal" test ! -e "$r/usr/lib/udev/rules.d/70-korvanteth-uaccess.rules"
check "the libinput quirk is gone after removal" test ! -e "$r/usr/share/libinput/90-korvanteth.quirks"
check "the module source is gone after removal" test ! -e "$r/usr/share/korvanteth/kmod/install_kmod.sh"
check "postrm left udev alone without its control socket" \
  test "$(cat "$r/var/log/udevadm.calls" 2>&1)" == "$udev_calls_expected"
for f in "${kmod_leftovers[@]}"; do
  check "removal (not purge) keeps ${f#"$r"}" test -e "$f"
done

echo "== apt-get purge korvanteth"
in_root apt-get purge -y -q korvanteth >"$KV_WORK/purge.log" 2>&1 || { cat "$KV_WORK/purge.log"; fails=$((fails + 1)); }
grep '^korvanteth: ' "$KV_WORK/purge.log" || true
for f in "${kmod_leftovers[@]}"; do
  check "purge removed ${f#"$r"}" test ! -e "$f"
done
check "purge removed the DKMS registration" \
  grep -qx "remove -m korvanteth -v $KV_VERSION --all" "$r/var/log/dkms.calls"
check "purge says the module no longer loads at boot" \
  grep -q '^korvanteth: removed /etc/modules-load.d/korvanteth.conf: the kernel module no longer loads at boot' \
  "$KV_WORK/purge.log"
check "purge says it removed the DKMS registration" \
  grep -qx "korvanteth: removed the DKMS registration of korvanteth $KV_VERSION." "$KV_WORK/purge.log"
for rule in 70 90; do
  check "purge says it removed the $rule- udev rule" \
    grep -qx "korvanteth: removed the kernel module.s udev rule /etc/udev/rules.d/$rule-korvanteth-kmod.rules." \
    "$KV_WORK/purge.log"
done
check "dpkg forgot the package after purge" \
  test -z "$(in_root dpkg-query -W -f='${Status}' korvanteth 2>/dev/null | grep -v 'not-installed' || true)"

umount "$r/run" "$r/proc" "$r"
if ((fails)); then echo "$fails check(s) failed"; exit 1; fi
INNER
echo "installed-root test passed"
