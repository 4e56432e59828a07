# Runs on the host, not in the virtual machine: kmod/install_kmod.sh run as
# root under umask 000 leaves nothing it creates writable by anyone but root
# (a DKMS source folder or udev rule others could change would run as root).
# It runs in a private mount namespace where tmpfs folders stand in for
# /usr/src, /etc/udev/rules.d, /etc/modules-load.d, /var/lib/dkms,
# /lib/modules, /sys/module and /dev, with stand-ins for dkms, modprobe,
# modinfo and udevadm on PATH that create their files under the umask they
# are given, as the real ones do.
#   kmod_install_umask.sh <kmod source folder>
set -euo pipefail

kmod_dir="$(cd "$1" && pwd)"
if [[ ${KV_UMASK_NS:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
    echo "skipped: needs root and unshare (a private mount namespace)"
    exit 77
  fi
  exec env KV_UMASK_NS=1 unshare --mount --propagation private bash "$0" "$kmod_dir"
fi

fail() {
  echo "FAIL: $*"
  exit 1
}
# KV_UMASK_NS only marks the re-exec: inherited, or set by hand, it would
# send the mounts below over the host's own /dev, /usr/lib and more. So the
# namespace must differ from the one of the process that started this one
# (unshare execs this script in place, so that is whoever ran it) and from
# PID 1's, when PID 1's can be read (a container may hide it even from root).
own_ns="$(readlink /proc/self/ns/mnt)" || fail "cannot read this process's mount namespace"
parent_ns="$(readlink "/proc/$PPID/ns/mnt")" || fail "cannot read the mount namespace of process $PPID"
init_ns="$(readlink /proc/1/ns/mnt 2>/dev/null)" || init_ns=""
[[ -n $own_ns && -n $parent_ns && $own_ns != "$parent_ns" && $own_ns != "$init_ns" ]] ||
  fail "not in a private mount namespace ($own_ns is also the one of process $PPID or PID 1); refusing to mount anything"
# The test's own files, on a tmpfs of this namespace.
work="$(mktemp -d /tmp/kv-umask.XXXXXX)"
trap 'umount -l "$work" 2>/dev/null; rmdir "$work"' EXIT
mount -t tmpfs -o mode=0755 kvwork "$work" || fail "mounting a tmpfs on $work failed"
# /lib/modules may not exist on this host: an overlay of /usr/lib (where /lib
# points) takes it.
mkdir -p "$work/ovl/upper" "$work/ovl/work"
lib="$(readlink -f /lib)"
mount -t overlay -o "lowerdir=$lib,upperdir=$work/ovl/upper,workdir=$work/ovl/work" kvlib "$lib" ||
  fail "mounting an overlay on $lib failed"
mkdir -p -m 0755 /lib/modules
watched=(/usr/src /etc/udev/rules.d /etc/modules-load.d /var/lib/dkms /lib/modules)
for d in /usr/src /etc/udev/rules.d /etc/modules-load.d /var/lib/dkms /sys/module; do
  mount -t tmpfs -o mode=0755 kvtest "$d" || fail "mounting a tmpfs on $d failed"
done
mount -t tmpfs -o mode=0755 kvdev /dev
mknod -m 0666 /dev/null c 1 3
mknod -m 0666 /dev/zero c 1 5
mknod -m 0666 /dev/urandom c 1 9
ln -s /proc/self/fd /dev/fd
release="$(uname -r)"
mkdir -p "/lib/modules/$release/build"
touch "/lib/modules/$release/build/Makefile"

# The module's sources as a user would hand them over, in a folder only root can write.
src=$work/kmod-src
install -d -m 0755 "$src"
for f in korvanteth.c korvanteth_ioctl.h Kbuild Makefile dkms.conf install_kmod.sh; do
  install -m 0644 "$kmod_dir/$f" "$src/$f"
done
version="$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$src/dkms.conf")"

stubs=$work/stubs
install -d -m 0755 "$stubs"
# dkms: nothing registered; add copies the sources into its tree, install
# puts a module under /lib/modules/<kernel>/updates/dkms.
cat >"$stubs/dkms" <<'STUB'
#!/bin/bash
cmd="$1"; shift
m="" v="" k=""
while (($#)); do
  case "$1" in
    -m) m="$2"; shift 2 ;;
    -v) v="$2"; shift 2 ;;
    -k) k="$2"; shift 2 ;;
    *) shift ;;
  esac
done
case "$cmd" in
  status) exit 0 ;;
  add) mkdir -p "/var/lib/dkms/$m/$v" && cp -r "/usr/src/$m-$v" "/var/lib/dkms/$m/$v/source" ;;
  build) mkdir -p "/var/lib/dkms/$m/$v/$k/x86_64/module" && echo ko >"/var/lib/dkms/$m/$v/$k/x86_64/module/$m.ko" ;;
  install) mkdir -p "/lib/modules/$k/updates/dkms" && cp "/var/lib/dkms/$m/$v/$k/x86_64/module/$m.ko" "/lib/modules/$k/updates/dkms/" ;;
esac
STUB
cat >"$stubs/modprobe" <<STUB
#!/bin/bash
if [[ \$1 == -r ]]; then rm -rf /sys/module/korvanteth; exit 0; fi
mkdir -p /sys/module/korvanteth
echo "$version" >/sys/module/korvanteth/version
echo KVSTUB >/sys/module/korvanteth/srcversion
[[ -e /dev/korvanteth ]] || mknod /dev/korvanteth c 1 3
STUB
cat >"$stubs/modinfo" <<STUB
#!/bin/bash
case "\$*" in
  *-n*) ls /lib/modules/$release/updates/dkms/korvanteth.ko ;;
  *vermagic*) echo "$release SMP preempt mod_unload" ;;
  *srcversion*) echo KVSTUB ;;
esac
STUB
printf '#!/bin/bash\nexit 0\n' >"$stubs/udevadm"
chmod 0755 "$stubs"/*

echo "$ umask 000; bash $src/install_kmod.sh root"
set +e
(umask 000 && PATH="$stubs:$PATH" bash "$src/install_kmod.sh" root) >$work/install.out 2>&1
status=$?
set -e
sed 's/^/  | /' $work/install.out
((status == 0)) || fail "install_kmod.sh exited with status $status"
[[ -f /usr/src/korvanteth-$version/korvanteth.c && -f /etc/udev/rules.d/70-korvanteth-kmod.rules ]] ||
  fail "the run left no source copy or no udev rule to check"
# DKMS builds from that copy alone: the module's records header must be in it.
[[ -f /usr/src/korvanteth-$version/korvanteth_ioctl.h ]] || fail "the source copy lacks korvanteth_ioctl.h"

bad="$(find "${watched[@]}" ! -type l -perm /022 -printf '%m %p\n')"
if [[ -n $bad ]]; then
  echo "$bad"
  fail "writable by users other than root after a run under umask 000"
fi
for want in "755 /usr/src/korvanteth-$version" "644 /usr/src/korvanteth-$version/korvanteth.c" \
  "644 /usr/src/korvanteth-$version/korvanteth_ioctl.h" \
  "644 /etc/udev/rules.d/70-korvanteth-kmod.rules" "644 /etc/modules-load.d/korvanteth.conf"; do
  got="$(stat -c %a "${want#* }")"
  [[ $got == "${want%% *}" ]] || fail "${want#* } is mode $got, expected ${want%% *}"
done
echo "ok: everything the installer and DKMS wrote is root's alone"
