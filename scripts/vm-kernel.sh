#!/usr/bin/env bash
# Keeps Debian's own amd64 kernels and their modules in a cache folder for the
# virtual-machine tests (tests/vm), without installing a kernel on this host.
#
#   vm-kernel.sh [--kernel K]            fetch the kernel when it is missing (silent when present)
#   vm-kernel.sh [--kernel K] --locate   print the cached kernel's folder; fetch nothing, exit 1 when absent
#   vm-kernel.sh [--kernel K] --headers  print the cached kernel's build folder (what
#                                        /lib/modules/<version>/build would be); fetch nothing, exit 1 when absent
#   vm-kernel.sh --extras                fetch every extra kernel; one the package lists
#                                        do not offer is skipped with a message
#   vm-kernel.sh --kernels               print this release's kernels, one a line, the default first
#
# K names a kernel by its series and flavour, and the kernels are those of the
# host's Debian release (/etc/os-release), so that the guest runs what the
# host's players run:
#   Debian 12: 6.1 (the default: what linux-image-amd64 points at), 6.1-rt
#              (linux-image-rt-amd64, PREEMPT_RT), 6.12 and 6.12-rt (the newest
#              linux-image-6.12.*+deb12-amd64-unsigned and -rt-amd64-unsigned of
#              the security archive);
#   Debian 13: 6.12 (the default, linux-image-amd64) and 6.12-rt
#              (linux-image-rt-amd64).
# A release newer than these takes Debian 13's names. The default kernel is
# the one given no --kernel; the extra kernels serve the module's scenarios
# of tests/vm.
#
# The folder printed by --locate holds boot/vmlinuz-<version>, the same kernel
# uncompressed as boot/vmlinux-<version> (qemu starts that one through its
# PVH entry, which spares the emulated decompression), lib/modules/<version>/
# (whether the package put it in /lib or /usr/lib), and headers/ with Debian's linux-headers-<version>
# packages and their kbuild tools unpacked (not installed) for building the
# module that the tests load. The cache lives in $KV_VM_CACHE, else
# /var/cache/korvanteth-vm for root, else ${XDG_CACHE_HOME:-~/.cache}/korvanteth-vm;
# the default kernel in its top folder, the extra kernels in its folder extra/<K>/.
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

# The host's Debian release number (12, 13); 12 when /etc/os-release does not say.
debian_release() {
  local id=""
  if [[ -r /etc/os-release ]]; then
    id="$(. /etc/os-release && printf '%s' "${VERSION_ID:-}")"
  fi
  printf '%s\n' "${id:-12}"
}

# The kernel package that Debian's metapackage (linux-image-amd64 or
# linux-image-rt-amd64) currently points at, e.g. linux-image-6.1.0-58-amd64;
# empty when the package lists do not know it.
meta_target() { # <metapackage> <flavour: amd64 or rt-amd64>
  apt-cache depends "$1" 2>/dev/null |
    sed -n "s/^ *Depends: \\(linux-image-[0-9][^ ]*-$2\\)\$/\\1/p" | head -n1
}

# Debian's 6.12 packages compress their modules with xz.
complete() { # <folder> <version>
  local uinput="$1/lib/modules/$2/kernel/drivers/input/misc/uinput.ko"
  [[ -f "$1/boot/vmlinuz-$2" && (-f $uinput || -f $uinput.xz) ]]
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
  local dir="$1" v="$2" pkgver stage link target
  pkgver="$(apt-cache policy "linux-headers-$v" 2>/dev/null | sed -n 's/^ *Candidate: \([^ (]*\)$/\1/p')"
  if [[ -z $pkgver || $pkgver == "(none)" ]]; then
    echo "vm-kernel: apt-cache does not know linux-headers-$v (run apt-get update)" >&2
    return 1
  fi
  # The flavour's headers, the common tree and the kbuild tools they name
  # (linux-headers-<v>-common or -common-rt, linux-kbuild-<series>).
  local -a pkgs=("linux-headers-$v=$pkgver")
  local dep
  while IFS= read -r dep; do
    pkgs+=("$dep=$pkgver")
  done < <(apt-cache depends "linux-headers-$v" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-\(headers\|kbuild\)-[^ ]*\)$/\1/p' | sort -u)
  stage="$(mktemp -d "$dir/.headers.XXXXXX")"
  if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chown _apt "$stage"
  fi
  echo "vm-kernel: fetching the headers of $v ($pkgver) into $dir/headers"
  if ! (cd "$stage" && apt-get download -qq "${pkgs[@]}" >/dev/null); then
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

# The image package of kernel K, e.g. linux-image-6.1.0-58-amd64; empty when
# the package lists do not offer one.
package_of() { # <K>
  local flavour=amd64 series="${1%-rt}"
  [[ $1 != *-rt ]] || flavour=rt-amd64
  if [[ $1 == "$DEFAULT" ]]; then
    meta_target linux-image-amd64 amd64
  elif [[ $1 == "$DEFAULT-rt" ]]; then
    meta_target linux-image-rt-amd64 rt-amd64
  else
    # Debian 12's security archive: the newer series, unsigned.
    apt-cache pkgnames "linux-image-$series." 2>/dev/null |
      grep -E "^linux-image-${series//./\\.}\.[0-9]+\+deb$RELEASE-$flavour-unsigned\$" | sort -V | tail -n1
  fi
}

RELEASE="$(debian_release)"
case "$RELEASE" in
  12) DEFAULT=6.1; EXTRAS=(6.1-rt 6.12 6.12-rt) ;;
  *) DEFAULT=6.12; EXTRAS=(6.12-rt) ;;
esac
kernel="$DEFAULT"
mode=fetch
while (($#)); do
  case "$1" in
    --kernel) kernel="${2:?--kernel needs a name}"; shift 2 ;;
    --locate | --headers | --extras | --kernels) mode="$1"; shift ;;
    *) echo "vm-kernel: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ $mode == --kernels ]]; then
  printf '%s\n' "$DEFAULT" "${EXTRAS[@]}"
  exit 0
fi
if [[ " $DEFAULT ${EXTRAS[*]} " != *" $kernel "* ]]; then
  echo "vm-kernel: unknown kernel $kernel (Debian $RELEASE's: $DEFAULT ${EXTRAS[*]})" >&2
  exit 2
fi

if [[ $mode == --extras ]]; then
  for k in "${EXTRAS[@]}"; do
    if [[ -z "$(package_of "$k")" ]] && ! "$0" --kernel "$k" --locate >/dev/null; then
      echo "vm-kernel: the package lists offer no $k kernel; its scenarios will be skipped (run apt-get update, or check that the security archive is a source)" >&2
      continue
    fi
    "$0" --kernel "$k" || echo "vm-kernel: fetching the $k kernel failed; its scenarios will be skipped" >&2
  done
  # A missing extra kernel is reported, not fatal: the default one is what
  # every other scenario needs.
  exit 0
fi

root="$(cache_root)"
[[ $kernel == "$DEFAULT" ]] || root="$root/extra/$kernel"

# The tests take whatever complete kernel is cached: the package lists may
# have moved on since the fetch, and any recent Debian kernel serves equally.
if [[ $mode == --locate ]]; then
  newest_cached "$root"
  exit
fi
if [[ $mode == --headers ]]; then
  cached="$(newest_cached "$root")" || exit 1
  headers_complete "$cached" "${cached##*/}" || exit 1
  headers_dir "$cached" "${cached##*/}"
  exit
fi

pkg="$(package_of "$kernel")"
ver="${pkg#linux-image-}"
ver="${ver%-unsigned}"

if [[ -z "$pkg" ]]; then
  if cached="$(newest_cached "$root")"; then
    extract_vmlinux "$cached" "${cached##*/}"
    headers_complete "$cached" "${cached##*/}" || fetch_headers "$cached" "${cached##*/}"
    exit
  fi
  echo "vm-kernel: the package lists offer no $kernel kernel (run apt-get update)" >&2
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
# Packages made for a merged /usr put the modules in /usr/lib/modules.
if [[ ! -d $stage/tree/lib/modules && -d $stage/tree/usr/lib/modules ]]; then
  mkdir -p "$stage/tree/lib"
  mv "$stage/tree/usr/lib/modules" "$stage/tree/lib/modules"
fi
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
  [[ "${old##*/}" == "$ver" || "${old##*/}" == extra ]] || rm -rf "$old"
done
