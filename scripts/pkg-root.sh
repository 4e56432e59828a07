#!/usr/bin/env bash
# Keeps a minimal Debian root in a cache folder: the installed-package test
# (tests/package) installs the .deb into a throw-away copy of it, and the
# other-release and bundle tests start from it too.
#
#   pkg-root.sh [--release R]            build the root when it is missing (silent when present)
#   pkg-root.sh [--release R] --locate   print the cached root's folder; build nothing, exit 1 when absent
#
# R is a Debian codename (bookworm, trixie); the default is this host's own
# release, so that a package built here is installed into the release it was
# built for. The cache lives in $KV_PKG_ROOT_CACHE, else
# /var/cache/korvanteth-pkgroot (root only: debootstrap and chroot need it).
# Beside the roots, archives/ keeps the .debs that installing into a copy
# pulled in, so that later runs install from there without the network.
set -euo pipefail

host_release() {
  local codename=""
  if [[ -r /etc/os-release ]]; then
    codename="$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")"
  fi
  printf '%s\n' "${codename:-bookworm}"
}

release="$(host_release)"
mode=build
while (($#)); do
  case "$1" in
    --release) release="${2:?--release needs a codename}"; shift 2 ;;
    --locate) mode=locate; shift ;;
    *) echo "pkg-root: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$release" in
  bookworm) number=12 ;;
  trixie) number=13 ;;
  *) echo "pkg-root: unsupported release $release (bookworm or trixie)" >&2; exit 2 ;;
esac

cache="${KV_PKG_ROOT_CACHE:-/var/cache/korvanteth-pkgroot}"
root="$cache/$release"
stamp="$root/.korvanteth-root-complete"

if [[ $mode == locate ]]; then
  [[ -f $stamp ]] || exit 1
  printf '%s\n' "$root"
  exit 0
fi
[[ -f $stamp ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "pkg-root: building the Debian root needs root (debootstrap, chroot)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "pkg-root: debootstrap is not installed" >&2; exit 1; }

# The host's own Debian mirror (deb822 or one-line sources), else Debian's.
mirror="$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1 || true)"
if [[ -z $mirror ]]; then
  mirror="$(sed -n 's/^deb \(\[[^]]*\] \)\?\(http[^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | grep -v security | head -n1 || true)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

echo "pkg-root: building a minimal Debian $number root in $root (once)"
mkdir -p "$cache/archives"
tmp="$cache/$release.tmp"
rm -rf "$tmp"
if ! timeout 1200 debootstrap --variant=minbase "$release" "$tmp" "$mirror" >"$cache/debootstrap-$release.log" 2>&1; then
  echo "pkg-root: debootstrap failed (see $cache/debootstrap-$release.log)" >&2
  tail -n 5 "$cache/debootstrap-$release.log" >&2 || true
  rm -rf "$tmp"
  exit 1
fi
printf 'deb %s %s main\n' "$mirror" "$release" >"$tmp/etc/apt/sources.list"
rm -rf "$tmp/var/cache/apt/archives/"*.deb
mv "$tmp" "$root"
touch "$stamp"
