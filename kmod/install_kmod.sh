#!/usr/bin/env bash
# Builds the korvanteth kernel module with DKMS (so it is rebuilt on kernel
# updates), installs its udev rule, adds the user to the input group and
# loads the module. Run as root with the desktop user's name as the only
# argument:
#   sudo bash kmod/install_kmod.sh "$USER"
# Exits 0 exactly when the module is built and loaded. Running it again
# rebuilds and reloads the module.
#
# KV_OS_RELEASE overrides /etc/os-release (for tests).
set -euo pipefail

say() { echo "[kmod] $*"; }
die() {
  echo "[kmod] $*" >&2
  exit 1
}

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: install_kmod.sh <user>" >&2
  exit 2
fi
user="$1"

here="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"

if [[ ! -f "$here/korvanteth.c" ]]; then
  echo "[kmod] Cannot build: the korvanteth module source (korvanteth.c) is not in $here." >&2
  echo "[kmod] This release ships without the kernel module; use the native (uinput) backend." >&2
  exit 1
fi

[[ $(id -u) -eq 0 ]] || die "Run as root: sudo bash $here/install_kmod.sh $user"
user_uid="$(id -u -- "$user" 2>/dev/null)" || die "No such user: $user"
# Under pkexec or sudo the name is only what the caller claimed; the account
# that asked is the one these set. Adding another account to the input group
# would hand it the keyboard.
caller_uid="${PKEXEC_UID:-${SUDO_UID:-}}"
if [[ -n $caller_uid && $caller_uid != 0 && $caller_uid != "$user_uid" ]]; then
  die "The user $user is not the account that asked for this (uid $caller_uid); run it for your own account."
fi

name=korvanteth
version="$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$here/dkms.conf")"
[[ -n $version ]] || die "dkms.conf names no PACKAGE_VERSION"
release="$(uname -r)"

# The distribution family decides how the headers are installed.
os_release="${KV_OS_RELEASE:-/etc/os-release}"
family=""
if [[ -r $os_release ]]; then
  # Read, not sourced: only the ID and ID_LIKE values matter.
  ids=" $(sed -n 's/^ID\(_LIKE\)\{0,1\}=//p' "$os_release" | tr -d '"'"'"'"' | tr '\n' ' ') "
  case "$ids" in
    *" arch "* | *" archarm "*) family=arch ;;
    *" debian "* | *" ubuntu "*) family=debian ;;
    *" fedora "* | *" rhel "* | *" centos "*) family=fedora ;;
  esac
fi

install_packages() { # headers package, then other packages
  case "$family" in
    arch) pacman -S --needed --noconfirm "$@" ;;
    debian) DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" ;;
    fedora) dnf install -y "$@" ;;
    *) return 1 ;;
  esac
}

headers_package() {
  case "$family" in
    debian) echo "linux-headers-$release" ;;
    fedora) echo "kernel-devel-$release" ;;
    *)
      case "$release" in
        *-zen*) echo linux-zen-headers ;;
        *-lts*) echo linux-lts-headers ;;
        *-cachyos*) echo linux-cachyos-headers ;;
        *) echo linux-headers ;;
      esac
      ;;
  esac
}

if [[ ! -e /lib/modules/$release/build ]]; then
  pkg="$(headers_package)"
  say "Installing kernel headers ($pkg) for $release..."
  install_packages "$pkg" || die "Could not install $pkg; install the headers for $release by hand and run this again."
  [[ -e /lib/modules/$release/build ]] || die "$pkg is installed but /lib/modules/$release/build is still missing."
fi
if ! command -v dkms >/dev/null 2>&1; then
  say "Installing dkms..."
  install_packages dkms || die "Could not install dkms; install it by hand and run this again."
fi

# DKMS builds from /usr/src/<name>-<version>; a fresh copy each run, so a
# second run builds what is here now.
src="/usr/src/$name-$version"
# Captured, not piped into grep -q: with pipefail an early-exiting grep can
# turn a found registration into a missed one.
if [[ -n "$(dkms status -m "$name" -v "$version" 2>/dev/null)" ]]; then
  say "Removing the earlier DKMS registration of $name $version..."
  dkms remove -m "$name" -v "$version" --all >/dev/null 2>&1 || true
fi
rm -rf -- "$src"
mkdir -p -- "$src"
cp -- "$here/korvanteth.c" "$here/Kbuild" "$here/Makefile" "$here/dkms.conf" "$src/"

say "Building $name $version for $release with DKMS..."
dkms add -m "$name" -v "$version" || die "dkms add failed"
dkms build -m "$name" -v "$version" -k "$release" || die "dkms build failed; see the messages above"
dkms install -m "$name" -v "$version" -k "$release" --force || die "dkms install failed"

rules=/etc/udev/rules.d/90-korvanteth-kmod.rules
say "Installing $rules..."
# Without udev installed its folder may not exist yet; the rule is kept
# for when it is.
mkdir -p -- "${rules%/*}"
cat >"$rules" <<'EOF'
# /dev/korvanteth belongs to the input group, like the other input nodes.
KERNEL=="korvanteth", GROUP="input", MODE="0660"
EOF
if command -v udevadm >/dev/null 2>&1; then
  udevadm control --reload-rules || true
fi

getent group input >/dev/null || groupadd --system input || die "groupadd --system input failed"
if [[ " $(id -nG -- "$user") " != *" input "* ]]; then
  say "Adding $user to the input group (log out and in again for it to apply)..."
  usermod -aG input -- "$user" || die "usermod -aG input $user failed"
fi

# A loaded module is replaced by the one just built.
if [[ -d /sys/module/$name ]]; then
  say "Unloading the running $name module..."
  modprobe -r "$name" || die "The running $name module is in use; stop the engine and run this again."
fi
modprobe "$name" || die "modprobe $name failed"
[[ -d /sys/module/$name ]] || die "$name did not load"

# Load at boot as well.
mkdir -p /etc/modules-load.d
echo "$name" >/etc/modules-load.d/korvanteth.conf

# The rule applies to a node created before it was read, too.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  [[ -c /dev/$name ]] && break
  sleep 0.2
done
[[ -c /dev/$name ]] || die "$name loaded but /dev/$name did not appear"
if command -v udevadm >/dev/null 2>&1; then
  udevadm trigger --name-match="$name" >/dev/null 2>&1 || true
  udevadm settle >/dev/null 2>&1 || true
fi
chgrp input "/dev/$name" || die "chgrp input /dev/$name failed"
chmod 0660 "/dev/$name" || die "chmod 0660 /dev/$name failed"

say "korvanteth $version built and loaded for $release; /dev/$name is group input, mode 0660."
exit 0
