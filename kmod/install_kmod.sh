#!/usr/bin/env bash
# Builds the korvanteth kernel module with DKMS (so it is rebuilt on kernel
# updates) for every installed kernel that has its headers, installs its udev
# rule and loads the module. Run as root with the desktop user's name as the
# only argument:
#   sudo bash kmod/install_kmod.sh "$USER"
# Exits 0 exactly when the module is built and loaded for the running kernel.
# Running it again rebuilds and reloads the module.
#
# Nothing of what works is given up before its replacement does: an earlier
# version is removed from a kernel only once the new one is built and
# installed for that kernel (the same version again: only once a trial build
# passed for every kernel, and the module file of each kernel is kept aside
# and put back where the DKMS build or install then fails), and the running module is unloaded only once the
# new one is installed and made for the running kernel; when the new one does
# not load, the one that ran before is loaded again. A kernel the new version
# does not build for keeps what it had, and the script says so.
#
# The udev rule gives /dev/korvanteth to the input group (mode 0660): the
# group that may read the keyboards and mice, which is what the node tells.
#
# KV_OS_RELEASE overrides /etc/os-release, KV_EFIVARS the EFI variables
# folder /sys/firmware/efi/efivars (for tests).
set -euo pipefail
# Whatever the caller's umask: root's files here are read by DKMS and udev,
# and a source or rule anyone could change would run as root.
umask 022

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
sources=(korvanteth.c korvanteth_ioctl.h Kbuild Makefile dkms.conf)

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
# The module files kept aside for a rebuild of the same version: kernel ->
# where the file was.
declare -A kept_ko=()
on_exit() {
  local k
  # Whatever ended the run, no kernel is left without the module it had.
  for k in "${!kept_ko[@]}"; do put_back "$k" && echo "[kmod] $k keeps the $name module it had." >&2 || true; done
  rm -rf -- "$stage"
}
trap on_exit EXIT
for f in "${sources[@]}"; do
  install -m 0644 -- "$here/$f" "$stage/$f"
done

version="$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$stage/dkms.conf")"
[[ -n $version ]] || die "dkms.conf names no PACKAGE_VERSION"
# It names folders that are created and removed as root.
[[ $version =~ ^[0-9]{1,4}(\.[0-9]{1,4}){0,3}$ ]] ||
  die "dkms.conf's PACKAGE_VERSION \"$version\" is not a version such as 2.2"
# The loaded module's /sys/module/korvanteth/version tells which one runs.
module_version="$(sed -n 's/^MODULE_VERSION("\(.*\)");$/\1/p' "$stage/korvanteth.c")"
[[ $module_version == "$version" ]] ||
  die "korvanteth.c says version \"$module_version\" but dkms.conf says \"$version\"; they must be the same."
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

apt_updated=false
install_packages() { # headers package, then other packages
  case "$family" in
    arch) pacman -S --needed --noconfirm "$@" ;;
    debian)
      # Package lists older than the running kernel do not know its headers.
      if ! $apt_updated; then
        DEBIAN_FRONTEND=noninteractive apt-get update || say "apt-get update failed; trying with the package lists as they are."
        apt_updated=true
      fi
      DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"
      ;;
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

# Every installed kernel with its headers gets the module, the running one
# first: Debian's DKMS builds for a kernel when its headers are installed,
# never at boot, so a kernel left out here would boot without the module.
kernels=("$release")
for dir in /lib/modules/*/; do
  k="${dir%/}"
  k="${k##*/}"
  if [[ $k != "$release" && -e /lib/modules/$k/build ]]; then kernels+=("$k"); fi
done
say "Kernels with headers: ${kernels[*]}"

# Captured, not piped into grep -q: with pipefail an early-exiting grep can
# turn a found registration into a missed one.
registered() { # <version>: DKMS knows that version
  [[ -n "$(dkms status -m "$name" -v "$1" 2>/dev/null)" ]]
}
installed_for() { # <version> <kernel>: DKMS has that version installed for the kernel
  local st
  st="$(dkms status -m "$name" -v "$1" -k "$2" 2>/dev/null)"
  [[ $st == *": installed"* ]]
}
# The other versions DKMS holds; each leaves a kernel once this one is installed there.
others=()
while IFS= read -r v; do
  [[ $v =~ ^[0-9.]+$ && $v != "$version" ]] && others+=("$v")
done < <(dkms status -m "$name" 2>/dev/null | sed -n "s|^$name/\([0-9.]*\)[,:].*|\1|p" | sort -u)

# The module running now, kept aside: loaded again when the new one will not load.
previous=""
if [[ -d /sys/module/$name ]]; then
  loaded_src="$(cat "/sys/module/$name/srcversion" 2>/dev/null || true)"
  file="$(modinfo -k "$release" -n "$name" 2>/dev/null || true)"
  if [[ -n $loaded_src && -f $file && "$(modinfo -F srcversion "$file" 2>/dev/null)" == "$loaded_src" ]]; then
    previous="$stage/previous.ko"
    install -m 0600 -- "$file" "$previous"
  fi
fi

# keep_modules: a copy of each kernel's DKMS-installed module file, for
# put_back. DKMS's remove deletes the installed file, and the DKMS build that
# follows may still fail where the trial build passed.
keep_modules() {
  local k f
  for k in "${kernels[@]}"; do
    f="$(modinfo -k "$k" -n "$name" 2>/dev/null || true)"
    # Where DKMS installs (updates/, or extra/ on Fedora), under /lib or /usr/lib.
    [[ ($f == */modules/"$k"/updates/* || $f == */modules/"$k"/extra/*) && -f $f ]] || continue
    install -d -m 0700 -- "$stage/kept/$k"
    install -m 0600 -- "$f" "$stage/kept/$k/module"
    kept_ko[$k]="$f"
  done
}
# put_back <kernel>: true when the kept module file of a kernel that has no
# module any more is back where it was and known to modprobe again. Each
# kept file is put back once at most.
put_back() {
  local k="$1" f="${kept_ko[$1]:-}"
  [[ -n $f ]] || return 1
  unset "kept_ko[$k]"
  [[ ! -e $f && -z "$(modinfo -k "$k" -n "$name" 2>/dev/null || true)" ]] || return 1
  install -d -m 0755 -- "${f%/*}" && install -m 0644 -- "$stage/kept/$k/module" "$f" && depmod -a "$k" && return 0
  echo "[kmod] Putting the earlier $name module back for $k failed: $k has no $name module now." >&2
  return 1
}

# DKMS builds from /usr/src/<name>-<version>.
src="/usr/src/$name-$version"
rebuild=false
build_kernels=("${kernels[@]}")
if registered "$version"; then
  # DKMS cannot add a version twice, so its registration must go (from every
  # kernel at once) before the new build: first a trial build of the private
  # copy for each kernel, so that sources that do not build cost the working
  # installation nothing.
  rebuild=true
  while IFS= read -r k; do
    [[ " ${kernels[*]} " == *" $k "* ]] ||
      die "$name $version is installed for $k, which has no headers: rebuilding it would leave $k without the module. Install the headers for $k and run this again. Nothing was changed."
  done < <(dkms status -m "$name" -v "$version" 2>/dev/null | sed -n "s|^$name/$version, \([^,]*\), .*: installed.*|\1|p")
  build_kernels=()
  for k in "${kernels[@]}"; do
    say "Building $name $version for $k..."
    mkdir -- "$stage/trial-$k"
    install -m 0644 -- "$stage/korvanteth.c" "$stage/korvanteth_ioctl.h" "$stage/Kbuild" "$stage/trial-$k/"
    if make -s -C "/lib/modules/$k/build" M="$stage/trial-$k" modules; then
      build_kernels+=("$k")
    elif installed_for "$version" "$k" || [[ $k == "$release" ]]; then
      die "Building $name $version for $k failed; see the messages above. The installed $name $version is unchanged."
    else
      say "Building $name $version for $k failed; $k is left as it was."
    fi
  done
  say "Replacing the earlier DKMS registration of $name $version..."
  keep_modules
  dkms remove -m "$name" -v "$version" --all >/dev/null 2>&1 || true
  # A kept file that DKMS holds for no version (one an earlier run put back)
  # goes as well: DKMS would archive a module it finds where it installs and
  # bring it back whenever the new one is removed. It is put back should the
  # new build fail.
  for k in "${!kept_ko[@]}"; do
    [[ -e ${kept_ko[$k]} ]] || continue
    owned=false
    for v in "${others[@]}"; do
      if installed_for "$v" "$k"; then owned=true; fi
    done
    $owned || rm -f -- "${kept_ko[$k]}"
  done
fi
rm -rf -- "$src"
install -d -m 0755 -- "$src"
for f in "${sources[@]}"; do
  install -m 0644 -- "$stage/$f" "$src/$f"
done

# A new version that built nowhere goes again; the earlier ones stay as they were.
failed() { # <message>
  local k
  for k in "${!kept_ko[@]}"; do put_back "$k" && echo "[kmod] $k keeps the $name module it had." >&2 || true; done
  if ! $rebuild; then
    dkms remove -m "$name" -v "$version" --all >/dev/null 2>&1 || true
    rm -rf -- "$src"
    ((${#others[@]} == 0)) || die "$1 The earlier installation is unchanged."
  fi
  die "$1"
}
dkms add -m "$name" -v "$version" || failed "dkms add failed."
built=()
not_built=()
for k in "${build_kernels[@]}"; do
  say "Building $name $version for $k with DKMS..."
  if dkms build -m "$name" -v "$version" -k "$k" && dkms install -m "$name" -v "$version" -k "$k" --force; then
    built+=("$k")
    # This kernel has the new version: the earlier ones leave it.
    for v in "${others[@]}"; do
      if [[ -n "$(dkms status -m "$name" -v "$v" -k "$k" 2>/dev/null)" ]]; then
        dkms remove -m "$name" -v "$v" -k "$k" >/dev/null 2>&1 || true
      fi
    done
  else
    not_built+=("$k")
    # A half-done build is no installation.
    dkms remove -m "$name" -v "$version" -k "$k" >/dev/null 2>&1 || true
  fi
done
for k in "${not_built[@]}"; do
  kept=""
  for v in "${others[@]}"; do
    if installed_for "$v" "$k"; then kept=" and keeps $name $v"; fi
  done
  if put_back "$k"; then kept=" and keeps the $name module it had"; fi
  echo "[kmod] The DKMS build of $name $version for $k failed; see the messages above. $k is left as it was$kept." >&2
done
((${#built[@]} > 0)) || failed "The DKMS build failed for every kernel."
# An earlier version that no kernel has any more goes with its sources.
for v in "${others[@]}"; do
  if [[ -z "$(dkms status -m "$name" -v "$v" 2>/dev/null | grep -v ': added$' || true)" ]]; then
    say "Removing the earlier version $name $v..."
    dkms remove -m "$name" -v "$v" --all >/dev/null 2>&1 || true
    rm -rf -- "/usr/src/$name-$v"
  else
    say "Keeping $name $v for the kernels $name $version did not build for."
  fi
done
[[ " ${built[*]} " == *" $release "* ]] ||
  die "$name $version is installed for ${built[*]}, but not for the running kernel $release; the running module is unchanged."
say "$name $version is installed for: ${built[*]}"

# The node goes to the input group, like the keyboards and mice themselves:
# who may open it may choose a trigger key and learn from its counters when
# that key is pressed on any keyboard.
rules=/etc/udev/rules.d/70-korvanteth-kmod.rules
say "Installing $rules..."
# Without udev installed its folder may not exist yet; the rule is kept
# for when it is.
install -d -m 0755 -- "${rules%/*}"
cat >"$stage/rules" <<'RULES'
# /dev/korvanteth: read and write for the input group, for nobody else.
KERNEL=="korvanteth", GROUP="input", MODE="0660"
RULES
install -m 0644 -- "$stage/rules" "$rules"
# Installers before this one wrote the rule as 90-korvanteth-kmod.rules.
rm -f -- /etc/udev/rules.d/90-korvanteth-kmod.rules
if command -v udevadm >/dev/null 2>&1; then
  udevadm control --reload-rules || true
fi

# Secure Boot (or module.sig_enforce) lets only signed modules in.
efivars="${KV_EFIVARS:-/sys/firmware/efi/efivars}"
secure_boot() {
  local var="$efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
  # Four bytes of attributes, then the value.
  [[ -r $var && "$(od -An -tu1 -j4 -N1 -- "$var" 2>/dev/null | tr -d ' ')" == 1 ]] && return 0
  [[ "$(cat /sys/module/module/parameters/sig_enforce 2>/dev/null)" == Y ]]
}
new_ko="$(modinfo -k "$release" -n "$name" 2>/dev/null || true)"
[[ -n $new_ko && -f $new_ko ]] || die "modinfo finds no $name module for $release after the DKMS install."
magic="$(modinfo -F vermagic "$new_ko" 2>/dev/null || true)"
[[ ${magic%% *} == "$release" ]] ||
  die "The installed $new_ko is made for \"${magic%% *}\", not the running $release; the running module is unchanged."
new_src="$(modinfo -F srcversion "$new_ko" 2>/dev/null || true)"

# The earlier module: back in when the new one will not load.
restore() {
  if [[ -n $previous ]] && insmod "$previous" 2>/dev/null; then
    echo "[kmod] The module that ran before is loaded again; $name $version stays installed for the next boot." >&2
  elif [[ -n $previous ]]; then
    echo "[kmod] Loading the module that ran before failed as well: no $name module is loaded." >&2
  fi
}
if [[ -d /sys/module/$name ]]; then
  say "Unloading the running $name module..."
  modprobe -r "$name" || die "The running $name module is in use; stop the engine and run this again. $name $version is installed and loads at the next boot."
fi
if ! modprobe "$name"; then
  if secure_boot; then
    echo "[kmod] modprobe $name failed: Secure Boot is on, and the kernel loads only modules signed with a key it trusts." >&2
    echo "[kmod] DKMS signs the module with its own key (/var/lib/dkms/mok.pub); enroll that key once:" >&2
    echo "[kmod]   sudo mokutil --import /var/lib/dkms/mok.pub   (it asks for a one-time password)" >&2
    echo "[kmod]   reboot, choose \"Enroll MOK\" in the MokManager screen and enter that password," >&2
    echo "[kmod]   then run this installer again." >&2
    echo "[kmod] (Ubuntu keeps the key in /var/lib/shim-signed/mok/MOK.der.) Or turn Secure Boot off in the firmware settings." >&2
    restore
    exit 1
  fi
  echo "[kmod] modprobe $name failed" >&2
  restore
  exit 1
fi
[[ -d /sys/module/$name ]] || { echo "[kmod] $name did not load" >&2; restore; exit 1; }
loaded="$(cat "/sys/module/$name/version" 2>/dev/null || true)"
[[ $loaded == "$version" ]] || die "The loaded $name module says version \"$loaded\", not $version."
if [[ -n $new_src && "$(cat "/sys/module/$name/srcversion" 2>/dev/null || true)" != "$new_src" ]]; then
  die "The loaded $name module is not the one just built (its srcversion differs from $new_ko)."
fi

# Load at boot as well.
install -d -m 0755 /etc/modules-load.d
echo "$name" >"$stage/load"
install -m 0644 -- "$stage/load" /etc/modules-load.d/korvanteth.conf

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

say "korvanteth $version built and loaded for $release; /dev/$name is read-write for the input group."
if [[ " $(id -nG -- "$user" 2>/dev/null) " != *" input "* ]]; then
  say "$user is not in the input group; to use the module: sudo usermod -aG input $user, then log in again."
fi
exit 0
