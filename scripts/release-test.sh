#!/usr/bin/env bash
# Builds this tree and runs its host tests inside a minimal root of another
# Debian release, as CI does for Debian 13 beside the machine's own Debian 12:
#
#   release-test.sh <release> [ctest options...]     e.g. release-test.sh trixie
#   release-test.sh <release> --prepare              make the cached roots (steps 1, 2) only
#
# 1. The release's minimal root (scripts/pkg-root.sh, made once and cached).
# 2. A copy of it with what building and the host tests need, installed by
#    scripts/setup.sh --host-test inside it, made once and cached beside the
#    minimal roots, under a name keyed by that package list's hash: a changed
#    list makes a new one (and the old one goes).
# 3. A clean copy of the tree (the files git knows, untracked ones included,
#    nothing ignored) in build-<release>/src, built with that release's
#    compiler in build-<release>/build, which is kept, so that a second run
#    rebuilds only what changed.
# 4. ctest there, on every label but those that cannot run in a chroot (below);
#    extra options (such as -L core) go to ctest.
#
# Each run works on a throw-away overlay over the cached root, made the root
# of a private mount namespace (and process namespace), so nothing stays
# mounted or running when a step fails. Needs root (debootstrap, chroot, mounts). KV_PKG_ROOT_CACHE is where
# the roots are cached (default /var/cache/korvanteth-pkgroot).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/steps.sh"

(($# >= 1)) || { echo "usage: release-test.sh <release> [--prepare | ctest options...]" >&2; exit 2; }
release="$1"
shift
prepare=0
if [[ ${1:-} == --prepare ]]; then prepare=1; shift; fi
case "$release" in
  bookworm | trixie) ;;
  *) echo "release-test: unsupported release $release (bookworm or trixie)" >&2; exit 2 ;;
esac
if [[ $(id -u) -ne 0 ]]; then
  echo "release-test: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi

# Left out in the chroot:
#   vm        the virtual-machine scenarios (the kernels and the VM tools are
#             not installed there; CI runs them on the host);
#   package   the package test installs the .deb into a nested debootstrapped
#             root (another root inside this one) and shares its cache; the
#             package is built and checked on the host's release.
exclude='vm|package'

cache="${KV_PKG_ROOT_CACHE:-/var/cache/korvanteth-pkgroot}"
out="$root/build-$release"
now() { date +%s; }
t0=$(now)

# 1. The minimal root.
kv_step "minimal root" "$root/scripts/pkg-root.sh" --release "$release"
base="$("$root/scripts/pkg-root.sh" --release "$release" --locate)"

# 2. The root with the host tests' packages.
key="$("$root/scripts/setup.sh" --host-test --list | sha256sum | cut -c1-12)"
troot="$cache/$release-host-test-$key"
stamp="$troot/.korvanteth-root-complete"
mkdir -p "$cache"
# One run at a time makes it; another waits and then finds it made.
exec 9>"$cache/$release-host-test.lock"
flock 9
if [[ ! -f $stamp ]]; then
  echo "release-test: making the $release root with the host tests' packages in $troot (once per package list)"
  tmp="$troot.tmp"
  rm -rf "$tmp"
  cp -a "$base" "$tmp"
  rm -f "$tmp/.korvanteth-root-complete"
  mkdir -p "$cache/archives-$release/partial" "$tmp/tmp/kv-scripts"
  cp "$root/scripts/setup.sh" "$tmp/tmp/kv-scripts/"
  # No service starts inside the chroot while packages install.
  printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
  chmod 755 "$tmp/usr/sbin/policy-rc.d"
  export KV_TMP="$tmp" KV_ARCHIVES="$cache/archives-$release"
  rc=0
  unshare --mount --propagation private bash -euo pipefail <<'INNER' || rc=$?
r="$KV_TMP"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
# Downloaded packages stay in the cache for the next list.
mount --bind "$KV_ARCHIVES" "$r/var/cache/apt/archives"
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root bash /tmp/kv-scripts/setup.sh --host-test
INNER
  if ((rc)); then
    echo "release-test: step \"host-test root\" failed (exit $rc): setup.sh --host-test inside the $release root" >&2
    rm -rf "$tmp"
    exit "$rc"
  fi
  rm -rf "$tmp/tmp/kv-scripts" "$tmp/usr/sbin/policy-rc.d"
  touch "$tmp/.korvanteth-root-complete"
  # Roots of earlier package lists go.
  for old in "$cache/$release-host-test-"*; do
    [[ $old == "$troot.tmp" || ! -d $old ]] || rm -rf "$old"
  done
  mv "$tmp" "$troot"
  echo "release-test: the $release root with the host tests' packages took $(($(now) - t0)) s"
fi
exec 9>&-
t_root=$(now)
((!prepare)) || exit 0

# 3. A clean copy of the tree, its files' times kept.
rm -rf "$out/src"
mkdir -p "$out/src" "$out/build"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ ! -e $f ]] || printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$out/src"

work="$(mktemp -d /var/tmp/kv-release-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
export KV_TROOT="$troot" KV_WORK="$work" KV_OUT="$out" KV_EXCLUDE="$exclude" KV_RELEASE="$release"
export KV_JOBS="$(nproc)" KV_T0="$t0" KV_T_ROOT="$t_root"
rc=0
# Its own process namespace too: the tests there see (and a Kill there
# ends) only their own processes, and whatever is left running when the run
# ends goes with it.
unshare --mount --propagation private --pid --fork bash -euo pipefail -s -- "$@" <<'INNER' || rc=$?
r="$KV_WORK/root"
mount -t overlay overlay -o "lowerdir=$KV_TROOT,upperdir=$KV_WORK/upper,workdir=$KV_WORK/overlay-work" "$r"
mount -t proc proc "$r/proc"
mount -t sysfs -o ro sysfs "$r/sys"
mount --rbind /dev "$r/dev"
mount -t tmpfs -o mode=755 tmpfs "$r/run"
# /tmp as Debian 13 mounts it by default.
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mkdir -p "$r/kv" "$r/.old-root"
mount --bind "$KV_OUT" "$r/kv"
# The root becomes this namespace's own root (pivot_root, not chroot): the
# kernel refuses a new user namespace to a chrooted process, and flatpak's
# bwrap in the real-flatpak tests makes one.
cd "$r"
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
in_root() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 TERM=dumb "$@"
}
echo "== $KV_RELEASE: build (RelWithDebInfo, $(in_root g++ -dumpfullversion | sed 's/^/g++ /'))"
in_root KV_BUILD_QUIET=1 /kv/src/scripts/build.sh /kv/build RelWithDebInfo || {
  rc=$?
  echo "release-test: step \"build\" failed in the $KV_RELEASE root (exit $rc) after $(($(date +%s) - KV_T_ROOT)) s" >&2
  exit "$rc"
}
t_build=$(date +%s)
echo "release-test: $KV_RELEASE: built in $((t_build - KV_T_ROOT)) s"
echo "== $KV_RELEASE: tests (ctest -LE '$KV_EXCLUDE'${*:+ $*})"
rc=0
in_root ctest --test-dir /kv/build --output-on-failure -j "$KV_JOBS" -LE "$KV_EXCLUDE" "$@" || rc=$?
t_tests=$(date +%s)
echo "release-test: $KV_RELEASE: root $((KV_T_ROOT - KV_T0)) s, build $((t_build - KV_T_ROOT)) s, tests $((t_tests - t_build)) s"
if ((rc)); then
  echo "release-test: step \"tests\" failed in the $KV_RELEASE root (exit $rc)" >&2
  exit "$rc"
fi
INNER
exit "$rc"
