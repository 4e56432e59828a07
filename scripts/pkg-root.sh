#!/usr/bin/env bash
# Keeps a minimal Debian 12 root in a cache folder for the installed-package
# test (tests/package): the .deb is installed into a throw-away copy of it.
#
#   pkg-root.sh            build the root when it is missing (silent when present)
#   pkg-root.sh --locate   print the cached root's folder; build nothing, exit 1 when absent
#
# The cache lives in $KV_PKG_ROOT_CACHE, else /var/cache/korvanteth-pkgroot
# (root only: debootstrap and chroot need it). Beside the root, archives/
# keeps the .debs that installing the package into a copy pulled in, so that
# later runs install from there without the network.
set -euo pipefail

cache="${KV_PKG_ROOT_CACHE:-/var/cache/korvanteth-pkgroot}"
root="$cache/bookworm"
stamp="$root/.korvanteth-root-complete"

if [[ "${1:-}" == --locate ]]; then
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

echo "pkg-root: building a minimal Debian 12 root in $root (once)"
mkdir -p "$cache/archives"
tmp="$cache/bookworm.tmp"
rm -rf "$tmp"
if ! timeout 1200 debootstrap --variant=minbase bookworm "$tmp" "$mirror" >"$cache/debootstrap.log" 2>&1; then
  echo "pkg-root: debootstrap failed (see $cache/debootstrap.log)" >&2
  tail -n 5 "$cache/debootstrap.log" >&2 || true
  rm -rf "$tmp"
  exit 1
fi
printf 'deb %s bookworm main\n' "$mirror" >"$tmp/etc/apt/sources.list"
rm -rf "$tmp/var/cache/apt/archives/"*.deb
mv "$tmp" "$root"
touch "$stamp"
