#!/usr/bin/env bash
# Keeps Debian's own amd64 kernel and its modules in a cache folder for the
# virtual-machine tests (tests/vm), without installing a kernel on this host.
#
#   vm-kernel.sh            fetch the kernel when it is missing (silent when present)
#   vm-kernel.sh --locate   print the cached kernel's folder; fetch nothing, exit 1 when absent
#   vm-kernel.sh --headers  print the cached kernel's build folder (what
#                           /lib/modules/<version>/build would be); fetch nothing, exit 1 when absent
#
# The folder printed by --locate holds boot/vmlinuz-<version>, the same kernel
# uncompressed as boot/vmlinux-<version> (qemu starts that one through its
# PVH entry, which spares the emulated decompression), lib/modules/<version>/, and headers/ with Debian's linux-headers-<version>
# packages and their kbuild tools unpacked (not installed) for building the
# module that the tests load. The cache lives in $KV_VM_CACHE, else
# /var/cache/korvanteth-vm for root, else ${XDG_CACHE_HOME:-~/.cache}/korvanteth-vm.
set -euo pipefail

cache_root() {
  if [[ -n "${KV_VM_CACHE:-}" ]]; then
    printf '%s\n' "$KV_VM_CACHE"
  elif [[ $(id -u) -eq 0 ]]; then
    printf '%s\n' /var/cache/korvanteth-vm
  else
    printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/korvanteth-vm"
  fi
}

# The kernel package that Debian's linux-image-amd64 currently points at,
# e.g. linux-image-6.1.0-58-amd64; empty when the package lists do not know it.
wanted_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}

complete() { # <folder> <version>
  [[ -f "$1/boot/vmlinuz-$2" && -f "$1/lib/modules/$2/kernel/drivers/input/misc/uinput.ko" ]]
}

# Newest complete kernel already in the cache, as "<folder>".
newest_cached() {
  local root="$1" ver best=""
  while IFS= read -r ver; do
    complete "$root/$ver" "$ver" && best="$root/$ver"
  done < <(ls -1 "$root" 2>/dev/null | sort -V)
  [[ -n "$best" ]] && printf "%s\n" "$best"
}

headers_dir() { # <folder> <version>
  printf '%s\n' "$1/headers/usr/src/linux-headers-$2"
}

headers_complete() { # <folder> <version>
  local dir
  dir="$(headers_dir "$1" "$2")"
  [[ -f $dir/Makefile && -f $dir/Module.symvers && -x $dir/scripts/mod/modpost ]]
}

# Unpacks the version's header packages and the kbuild tools they point at
# into <folder>/headers. The packages link into /usr/src and /usr/lib with
# absolute paths; those links are bent back into the unpacked tree.
fetch_headers() { # <folder> <version>
  local dir="$1" v="$2" pkgver kbuild stage link target
  pkgver="$(apt-cache policy "linux-headers-$v" 2>/dev/null | sed -n 's/^ *Candidate: \([^ (]*\)$/\1/p')"
  if [[ -z $pkgver || $pkgver == "(none)" ]]; then
    echo "vm-kernel: apt-cache does not know linux-headers-$v (run apt-get update)" >&2
    return 1
  fi
  kbuild="$(apt-cache depends "linux-headers-$v" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-kbuild-[0-9.]*\)$/\1/p' | head -n1)"
  [[ -n $kbuild ]] || kbuild="linux-kbuild-${v%%.0-*}"
  stage="$(mktemp -d "$dir/.headers.XXXXXX")"
  if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chown _apt "$stage"
  fi
  echo "vm-kernel: fetching the headers of $v ($pkgver) into $dir/headers"
  if ! (cd "$stage" && apt-get download -qq "linux-headers-$v=$pkgver" \
        "linux-headers-${v%-amd64}-common=$pkgver" "$kbuild=$pkgver" >/dev/null); then
    rm -rf "$stage"
    echo "vm-kernel: downloading the headers of $v failed" >&2
    return 1
  fi
  local deb
  for deb in "$stage"/*.deb; do
    dpkg -x "$deb" "$stage/headers"
  done
  while IFS= read -r link; do
    target="$(readlink "$link")"
    [[ $target == /usr/* ]] || continue
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$stage/headers$target")" "$link"
  done < <(find "$stage/headers" -type l)
  # The flavour's Makefile includes the common tree by its absolute path.
  sed -i 's|^include /usr/src/|include $(dir $(lastword $(MAKEFILE_LIST)))../|' \
    "$stage/headers/usr/src/linux-headers-$v/Makefile"
  if ! headers_complete "$stage" "$v"; then
    rm -rf "$stage"
    echo "vm-kernel: the header packages of $v lack a Makefile, Module.symvers or modpost" >&2
    return 1
  fi
  rm -rf "$dir/headers"
  mv "$stage/headers" "$dir/headers"
  rm -rf "$stage"
}

# Unpacks the xz-compressed kernel inside the bzImage as an ELF vmlinux.
extract_vmlinux() { # <folder> <version>
  local image="$1/boot/vmlinuz-$2" out="$1/boot/vmlinux-$2" offset
  [[ -s $out ]] && return 0
  command -v xz >/dev/null || return 0
  for offset in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" | cut -d: -f1); do
    # xz complains about the bytes after the stream; the stream itself is whole.
    tail -c +"$((offset + 1))" "$image" | xz -dc >"$out.tmp" 2>/dev/null || true
    if [[ "$(head -c 4 "$out.tmp" | od -An -c | tr -d ' ')" == '177ELF' ]]; then
      mv "$out.tmp" "$out"
      return 0
    fi
  done
  rm -f "$out.tmp"
}

root="$(cache_root)"

# The tests take whatever complete kernel is cached: the package lists may
# have moved on since the fetch, and any recent Debian kernel serves equally.
if [[ "${1:-}" == "--locate" ]]; then
  newest_cached "$root"
  exit
fi
if [[ "${1:-}" == "--headers" ]]; then
  cached="$(newest_cached "$root")" || exit 1
  headers_complete "$cached" "${cached##*/}" || exit 1
  headers_dir "$cached" "${cached##*/}"
  exit
fi

pkg="$(wanted_package)"
ver="${pkg#linux-image-}"

if [[ -z "$pkg" ]]; then
  if cached="$(newest_cached "$root")"; then
    extract_vmlinux "$cached" "${cached##*/}"
    headers_complete "$cached" "${cached##*/}" || fetch_headers "$cached" "${cached##*/}"
    exit
  fi
  echo "vm-kernel: apt-cache does not know linux-image-amd64 (run apt-get update)" >&2
  exit 1
fi

if complete "$root/$ver" "$ver"; then
  extract_vmlinux "$root/$ver" "$ver"
  headers_complete "$root/$ver" "$ver" || fetch_headers "$root/$ver" "$ver"
  exit
fi

mkdir -p "$root"
stage="$(mktemp -d "$root/.fetch.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
echo "vm-kernel: fetching $pkg into $root"
# apt-get download drops privileges to _apt when it can; a folder only root can
# write would make it warn, so hand the staging folder to that user when present.
if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
  chown _apt "$stage"
fi
(cd "$stage" && apt-get download -qq "$pkg" >/dev/null)
deb=("$stage"/*.deb)
dpkg -x "${deb[0]}" "$stage/tree"
if ! complete "$stage/tree" "$ver"; then
  echo "vm-kernel: $pkg does not hold boot/vmlinuz-$ver and the uinput module" >&2
  exit 1
fi
extract_vmlinux "$stage/tree" "$ver"
rm -rf "${root:?}/$ver"
mv "$stage/tree" "$root/$ver"
fetch_headers "$root/$ver" "$ver"
# Older kernels are of no further use.
for old in "$root"/*/; do
  old="${old%/}"
  [[ "${old##*/}" == "$ver" ]] || rm -rf "$old"
done
