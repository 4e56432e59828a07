#!/usr/bin/env bash
# Builds the korvanteth kernel module with DKMS (so it is rebuilt on kernel
# updates), installs its udev rule and loads the module. Run as root with the
# desktop user's name as the only argument:
#   sudo bash kmod/install_kmod.sh "$USER"
# Exits 0 exactly when the module is built and loaded. Running it again
# rebuilds and reloads the module. The new build is made and installed
# before anything of an earlier one is removed (the same version again: after
# a trial build): a failed build leaves the earlier installation as it was.
#
# The udev rule tags /dev/korvanteth "uaccess": logind gives the user of the
# active local session read and write access to it, and nobody else. For a
# system without logind the rule file holds a fallback rule (input group).
#
# KV_OS_RELEASE overrides /etc/os-release, KV_EFIVARS the EFI variables
# folder /sys/firmware/efi/efivars (for tests).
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
sources=(korvanteth.c Kbuild Makefile dkms.conf)

# Root builds and loads what it finds here: anyone else able to change these
# files (or rename the folders above them) between the password prompt and
# the build would choose the code that runs in the kernel.
unsafe_path() { # <path>: prints why another user could change it, else nothing
  local p="$1" owner mode
  while :; do
    owner="$(stat -c %u -- "$p" 2>/dev/null)" || { echo "$p cannot be examined"; return; }
    mode="$(stat -c %a -- "$p")"
    if [[ $owner != 0 ]]; then
      echo "$p belongs to $(stat -c %U -- "$p"), not root"
      return
    fi
    # Group- or world-writable, unless a sticky folder (like /tmp), where
    # others cannot rename or remove what root owns.
    if (((8#$mode & 8#022) != 0)) && ! [[ -d $p && -k $p ]]; then
      echo "$p can be written by users other than root (mode $mode)"
      return
    fi
    [[ $p == / ]] && return
    p="$(dirname -- "$p")"
  done
}
for f in "${sources[@]}"; do
  [[ -f $here/$f ]] || die "Cannot build: $f is missing from $here."
  why="$(unsafe_path "$here/$f")"
  if [[ -n $why ]]; then
    echo "[kmod] Refusing to build as root: $why." >&2
    echo "[kmod] Another user could change the module's source between the password prompt and the build." >&2
    echo "[kmod] Copy the folder to a place only root can write and run that copy, for example:" >&2
    echo "[kmod]   sudo install -d -m 0755 /usr/local/src/korvanteth-kmod" >&2
    echo "[kmod]   sudo install -m 0644 -t /usr/local/src/korvanteth-kmod ${sources[*]/#/$here/}" >&2
    echo "[kmod]   sudo install -m 0755 -t /usr/local/src/korvanteth-kmod $here/install_kmod.sh" >&2
    echo "[kmod]   sudo bash /usr/local/src/korvanteth-kmod/install_kmod.sh $user" >&2
    exit 1
  fi
done

# Everything below works on a private copy, taken once.
stage="$(mktemp -d /tmp/korvanteth-kmod.XXXXXX)"
trap 'rm -rf -- "$stage"' EXIT
for f in "${sources[@]}"; do
  cp -- "$here/$f" "$stage/$f"
done

version="$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$stage/dkms.conf")"
[[ -n $version ]] || die "dkms.conf names no PACKAGE_VERSION"
# It names folders that are created and removed as root.
[[ $version =~ ^[0-9]{1,4}(\.[0-9]{1,4}){0,3}$ ]] ||
  die "dkms.conf's PACKAGE_VERSION \"$version\" is not a version such as 2.1"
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

# Captured, not piped into grep -q: with pipefail an early-exiting grep can
# turn a found registration into a missed one.
registered() { # <version>: DKMS knows that version
  [[ -n "$(dkms status -m "$name" -v "$1" 2>/dev/null)" ]]
}
# The other versions DKMS holds; removed only once this one is installed.
others=()
while IFS= read -r v; do
  [[ $v =~ ^[0-9.]+$ && $v != "$version" ]] && others+=("$v")
done < <(dkms status -m "$name" 2>/dev/null | sed -n "s|^$name/\([0-9.]*\)[,:].*|\1|p" | sort -u)

# DKMS builds from /usr/src/<name>-<version>.
src="/usr/src/$name-$version"
rebuild=false
if registered "$version"; then
  # DKMS cannot add a version twice, so its registration must go before the
  # new build: first a trial build of the private copy, so that sources that
  # do not build for this kernel cost the working installation nothing.
  rebuild=true
  say "Building $name $version for $release..."
  mkdir -- "$stage/trial"
  cp -- "$stage/korvanteth.c" "$stage/Kbuild" "$stage/trial/"
  make -s -C "/lib/modules/$release/build" M="$stage/trial" modules ||
    die "Building $name $version for $release failed; see the messages above. The installed $name $version is unchanged."
  say "Replacing the earlier DKMS registration of $name $version..."
  dkms remove -m "$name" -v "$version" --all >/dev/null 2>&1 || true
fi
rm -rf -- "$src"
mkdir -p -- "$src"
for f in "${sources[@]}"; do
  cp -- "$stage/$f" "$src/$f"
done

# A new version that fails goes again; the earlier ones stay as they were.
failed() { # <message>
  if ! $rebuild; then
    dkms remove -m "$name" -v "$version" --all >/dev/null 2>&1 || true
    rm -rf -- "$src"
    ((${#others[@]} == 0)) || die "$1 Any earlier installation is unchanged."
  fi
  die "$1"
}
say "Building $name $version for $release with DKMS..."
dkms add -m "$name" -v "$version" || failed "dkms add failed."
dkms build -m "$name" -v "$version" -k "$release" || failed "dkms build failed; see the messages above."
dkms install -m "$name" -v "$version" -k "$release" --force || failed "dkms install failed."
for v in "${others[@]}"; do
  say "Removing the earlier version $name $v..."
  dkms remove -m "$name" -v "$v" --all >/dev/null 2>&1 || true
  rm -rf -- "/usr/src/$name-$v"
done

# uaccess tags take effect in systemd's 73-seat-late.rules, so this rule comes before it.
rules=/etc/udev/rules.d/70-korvanteth-kmod.rules
say "Installing $rules..."
# Without udev installed its folder may not exist yet; the rule is kept
# for when it is.
mkdir -p -- "${rules%/*}"
cat >"$rules" <<'RULES'
# /dev/korvanteth: read and write for the user of the active local session
# (logind's uaccess), for nobody else.
KERNEL=="korvanteth", MODE="0600", TAG+="uaccess"
# Fallback for a system without logind (no uaccess): put a # before the rule
# above, remove the one before this one, and add the player to the input group.
#KERNEL=="korvanteth", GROUP="input", MODE="0660"
RULES
# The earlier rule gave the node to the whole input group.
rm -f -- /etc/udev/rules.d/90-korvanteth-kmod.rules
if command -v udevadm >/dev/null 2>&1; then
  udevadm control --reload-rules || true
fi

# A loaded module is replaced by the one just built.
if [[ -d /sys/module/$name ]]; then
  say "Unloading the running $name module..."
  modprobe -r "$name" || die "The running $name module is in use; stop the engine and run this again."
fi
# Secure Boot (or module.sig_enforce) lets only signed modules in.
efivars="${KV_EFIVARS:-/sys/firmware/efi/efivars}"
secure_boot() {
  local var="$efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
  # Four bytes of attributes, then the value.
  [[ -r $var && "$(od -An -tu1 -j4 -N1 -- "$var" 2>/dev/null | tr -d ' ')" == 1 ]] && return 0
  [[ "$(cat /sys/module/module/parameters/sig_enforce 2>/dev/null)" == Y ]]
}
if ! modprobe "$name"; then
  if secure_boot; then
    echo "[kmod] modprobe $name failed: Secure Boot is on, and the kernel loads only modules signed with a key it trusts." >&2
    echo "[kmod] DKMS signs the module with its own key (/var/lib/dkms/mok.pub); enroll that key once:" >&2
    echo "[kmod]   sudo mokutil --import /var/lib/dkms/mok.pub   (it asks for a one-time password)" >&2
    echo "[kmod]   reboot, choose \"Enroll MOK\" in the MokManager screen and enter that password," >&2
    echo "[kmod]   then run this installer again." >&2
    echo "[kmod] (Ubuntu keeps the key in /var/lib/shim-signed/mok/MOK.der.) Or turn Secure Boot off in the firmware settings." >&2
    exit 1
  fi
  die "modprobe $name failed"
fi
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

say "korvanteth $version built and loaded for $release; /dev/$name is read-write for the active session's user."
exit 0
