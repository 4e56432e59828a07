# Runs on the host, not in the virtual machine: a rebuild of the version
# already installed whose trial build passes but whose DKMS build then fails
# leaves each kernel it failed for with the module it had on disk. (DKMS
# cannot add a version twice, so the installer removes that version from
# every kernel before the new build, and DKMS's remove takes the installed
# module file with it.) Two kernels: the build fails for the running one
# only, then for both.
# It runs in a private mount namespace where tmpfs folders stand in for
# /usr/src, /etc/udev/rules.d, /etc/modules-load.d, /var/lib/dkms,
# /lib/modules, /sys/module and /dev, with stand-ins for dkms (which keeps
# its registrations in /var/lib/dkms and, like DKMS, deletes the module
# files of what it removes), modprobe, modinfo, depmod and udevadm on PATH,
# and kernel build folders whose Makefile builds nothing.
#   kmod_install_keep.sh <kmod source folder>
set -euo pipefail

kmod_dir="$(cd "$1" && pwd)"
if [[ ${KV_KEEP_NS:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
    echo "skipped: needs root and unshare (a private mount namespace)"
    exit 77
  fi
  exec env KV_KEEP_NS=1 unshare --mount --propagation private bash "$0" "$kmod_dir"
fi

fail() {
  echo "FAIL: $*"
  exit 1
}
# KV_KEEP_NS only marks the re-exec: the namespace must differ from the one
# of whoever ran this and from PID 1's before anything is mounted.
own_ns="$(readlink /proc/self/ns/mnt)" || fail "cannot read this process's mount namespace"
parent_ns="$(readlink "/proc/$PPID/ns/mnt")" || fail "cannot read the mount namespace of process $PPID"
init_ns="$(readlink /proc/1/ns/mnt 2>/dev/null)" || init_ns=""
[[ -n $own_ns && -n $parent_ns && $own_ns != "$parent_ns" && $own_ns != "$init_ns" ]] ||
  fail "not in a private mount namespace ($own_ns is also the one of process $PPID or PID 1); refusing to mount anything"
work="$(mktemp -d /tmp/kv-keep.XXXXXX)"
trap 'umount -l "$work" 2>/dev/null; rmdir "$work"' EXIT
mount -t tmpfs -o mode=0755 kvwork "$work" || fail "mounting a tmpfs on $work failed"
mkdir -p "$work/ovl/upper" "$work/ovl/work"
lib="$(readlink -f /lib)"
mount -t overlay -o "lowerdir=$lib,upperdir=$work/ovl/upper,workdir=$work/ovl/work" kvlib "$lib" ||
  fail "mounting an overlay on $lib failed"
mkdir -p -m 0755 /lib/modules
for d in /usr/src /etc/udev/rules.d /etc/modules-load.d /var/lib/dkms /sys/module /lib/modules; do
  mount -t tmpfs -o mode=0755 kvtest "$d" || fail "mounting a tmpfs on $d failed"
done
mount -t tmpfs -o mode=0755 kvdev /dev
mknod -m 0666 /dev/null c 1 3
mknod -m 0666 /dev/zero c 1 5
mknod -m 0666 /dev/urandom c 1 9
ln -s /proc/self/fd /dev/fd
release="$(uname -r)"
other="6.99.0-kvtest"
for k in "$release" "$other"; do
  mkdir -p "/lib/modules/$k/build"
  printf 'modules:\n\t@true\n' >"/lib/modules/$k/build/Makefile"
done

src=$work/kmod-src
install -d -m 0755 "$src"
for f in korvanteth.c korvanteth_ioctl.h Kbuild Makefile dkms.conf install_kmod.sh; do
  install -m 0644 "$kmod_dir/$f" "$src/$f"
done
version="$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$src/dkms.conf")"

stubs=$work/stubs
install -d -m 0755 "$stubs"
# dkms: a registration is /var/lib/dkms/<m>/<v>/source; a kernel it is
# installed for has /var/lib/dkms/<m>/<v>/<k>/installed. The builds named
# in KV_FAIL_BUILD (kernel releases, space-separated) fail. The module it
# installs reads "<v> build <n>", n counting every build.
cat >"$stubs/dkms" <<'STUB'
#!/bin/bash
cmd="$1"; shift
m="" v="" k="" all=false
while (($#)); do
  case "$1" in
    -m) m="$2"; shift 2 ;;
    -v) v="$2"; shift 2 ;;
    -k) k="$2"; shift 2 ;;
    --all) all=true; shift ;;
    *) shift ;;
  esac
done
tree=/var/lib/dkms/$m
uninstall() { # <v> <k>
  [[ -e $tree/$1/$2/installed ]] && rm -f "/lib/modules/$2/updates/dkms/$m.ko"
  rm -rf "${tree:?}/$1/$2"
}
case "$cmd" in
  status)
    for dir in "$tree"/*/; do
      [[ -d $dir/source ]] || continue
      ver="${dir%/}"; ver="${ver##*/}"
      [[ -z $v || $v == "$ver" ]] || continue
      n=0
      for kd in "$dir"*/; do
        kk="${kd%/}"; kk="${kk##*/}"
        [[ $kk == source || ! -e $kd/installed ]] && continue
        [[ -z $k || $k == "$kk" ]] || continue
        echo "$m/$ver, $kk, x86_64: installed"
        n=$((n + 1))
      done
      ((n > 0)) || [[ -n $k ]] || echo "$m/$ver: added"
    done
    ;;
  add)
    [[ ! -e $tree/$v/source ]] || { echo "Error! DKMS tree already contains: $m-$v" >&2; exit 3; }
    mkdir -p "$tree/$v" && cp -r "/usr/src/$m-$v" "$tree/$v/source"
    ;;
  build)
    [[ " ${KV_FAIL_BUILD:-} " != *" $k "* ]] || { echo "Error! Bad return status for module build on kernel: $k" >&2; exit 10; }
    n=$(($(cat /var/lib/dkms/.builds 2>/dev/null || echo 0) + 1))
    echo "$n" >/var/lib/dkms/.builds
    mkdir -p "$tree/$v/$k/x86_64/module" && echo "$v build $n" >"$tree/$v/$k/x86_64/module/$m.ko"
    ;;
  install)
    mkdir -p "/lib/modules/$k/updates/dkms" &&
      cp "$tree/$v/$k/x86_64/module/$m.ko" "/lib/modules/$k/updates/dkms/" && touch "$tree/$v/$k/installed"
    ;;
  remove)
    if $all; then
      for kd in "$tree/$v"/*/; do
        kk="${kd%/}"; kk="${kk##*/}"
        [[ $kk == source ]] || uninstall "$v" "$kk"
      done
      rm -rf "${tree:?}/$v"
    else
      uninstall "$v" "$k"
    fi
    ;;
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
# modinfo -k <kernel> -n korvanteth: the module file of that kernel, when there is one.
cat >"$stubs/modinfo" <<STUB
#!/bin/bash
case "\$*" in
  -k\ *-n*) k="\$2"; f="/lib/modules/\$k/updates/dkms/korvanteth.ko"; [[ -f \$f ]] && echo "\$f" || exit 1 ;;
  *vermagic*) echo "$release SMP preempt mod_unload" ;;
  *srcversion*) echo KVSTUB ;;
esac
STUB
printf '#!/bin/bash\necho "$*" >>/var/lib/dkms/.depmod\n' >"$stubs/depmod"
printf '#!/bin/bash\nexit 0\n' >"$stubs/udevadm"
chmod 0755 "$stubs"/*

run() { # <output-file> [NAME=VALUE...]: the installer's exit status
  local out="$1" status
  shift
  echo "$ $* bash install_kmod.sh root"
  set +e
  env PATH="$stubs:$PATH" "$@" bash "$src/install_kmod.sh" root >"$out" 2>&1
  status=$?
  set -e
  sed 's/^/  | /' "$out"
  echo "(status $status)"
  return $status
}
module_of() { # <kernel>: the module file's content, or "none"
  cat "/lib/modules/$1/updates/dkms/korvanteth.ko" 2>/dev/null || echo none
}

echo "--- first installation, for $release and $other"
run $work/first.out || fail "the first installation failed"
first_release="$(module_of "$release")"
first_other="$(module_of "$other")"
[[ $first_release != none && $first_other != none ]] || fail "the first installation left a kernel without the module"
echo "ok: $release has \"$first_release\", $other \"$first_other\""

echo "--- the same version again: the DKMS build fails for $release"
run $work/second.out KV_FAIL_BUILD="$release" && fail "the installer succeeded though the DKMS build failed for the running kernel"
grep -q "Building korvanteth $version for $release\.\.\." $work/second.out || fail "no trial build: this is not the rebuild path"
[[ $(module_of "$release") == "$first_release" ]] ||
  fail "$release has \"$(module_of "$release")\" on disk after the failed rebuild, not the module it had (\"$first_release\")"
grep -qxF -- "-a $release" /var/lib/dkms/.depmod 2>/dev/null || fail "the module put back was not made known to modprobe (no depmod for $release)"
grep -q "$release is left as it was and keeps the korvanteth module it had" $work/second.out || fail "the installer does not say that $release keeps its module"
second_other="$(module_of "$other")"
[[ $second_other != none && $second_other != "$first_other" ]] || fail "$other has \"$second_other\", not the new build"
[[ -d /sys/module/korvanteth ]] || fail "the running module was unloaded"
echo "ok: $release keeps \"$first_release\", $other has the new \"$second_other\""

echo "--- the same version again: the DKMS build fails for both kernels"
: >/var/lib/dkms/.depmod
run $work/third.out KV_FAIL_BUILD="$release $other" && fail "the installer succeeded though no DKMS build did"
[[ $(module_of "$release") == "$first_release" ]] || fail "$release has \"$(module_of "$release")\", not \"$first_release\""
[[ $(module_of "$other") == "$second_other" ]] || fail "$other has \"$(module_of "$other")\", not \"$second_other\""
echo "ok: both kernels keep their modules"

echo "--- the same version again, built for both kernels"
run $work/fourth.out || fail "the installer failed where every build passed"
[[ $(module_of "$release") != "$first_release" && $(module_of "$release") != none ]] ||
  fail "$release has \"$(module_of "$release")\", not a new build"
[[ $(module_of "$other") != "$second_other" && $(module_of "$other") != none ]] ||
  fail "$other has \"$(module_of "$other")\", not a new build"
echo "ok: $release has \"$(module_of "$release")\", $other \"$(module_of "$other")\""
