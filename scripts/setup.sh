#!/usr/bin/env bash
# Installs the Debian packages Korvanteth needs, in four sets:
#
#   setup.sh               building and running the program (what scripts/run.sh needs)
#   setup.sh --package     that, and the tools that make the Debian package (scripts/package.sh)
#   setup.sh --host-test   that, and the tools the tests on this machine run: everything
#                          scripts/release-test.sh needs in another release's root
#   setup.sh --test        everything: that, the fuzz targets' clang, the tools of the
#                          virtual-machine tests and their cached kernels (what
#                          scripts/test.sh needs)
#
#   setup.sh [set] --list  print the set's packages, one a line; install nothing
#
# Idempotent: when everything is present it prints nothing and touches nothing.
# On a system that is not Debian or a relative of it (from /etc/os-release) it
# names the system and points to the portable build instead. KV_OS_ROOT (default
# /) is the root whose etc/os-release is read, for the tests.
set -euo pipefail

usage() { echo "usage: setup.sh [--package | --host-test | --test] [--list]" >&2; exit 2; }
set_name=run
list=0
while (($#)); do
  case "$1" in
    --package) set_name=package ;;
    --host-test) set_name=host-test ;;
    --test) set_name=test ;;
    --list) list=1 ;;
    *) usage ;;
  esac
  shift
done

# Building and running. The window's OpenGL (libgl1, Mesa's drivers) and
# X11 libraries come in as dependencies of the -dev packages; the fonts and
# the programs the tool runs are listed.
RUN_PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  libfmt-dev nlohmann-json3-dev libimgui-dev libglfw3-dev libepoxy-dev libfreetype-dev libx11-dev
  libstb-dev libwebp-dev libpng-dev libsystemd-dev
  # the Wayland client of the focus watch (wayland-scanner comes with it)
  libwayland-dev
  # programs the tool runs, and the fonts it finds through fontconfig
  fontconfig fonts-dejavu-core fonts-vlgothic ffmpeg iproute2 iputils-ping procps xdg-utils flatpak
)

# The Debian package (scripts/package.sh): the build's flags and library
# dependencies (CPack finds the binaries for dpkg-shlibdeps with file), the
# man page from --help, the PNG icons from the SVG.
PACKAGE_PACKAGES=(
  git dpkg-dev file help2man librsvg2-bin
)

# The tests that run on this machine (every ctest label but vm).
HOST_TEST_PACKAGES=(
  # test and benchmark libraries, and the CA certificates
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates
  # GUI under Xvfb, screenshots
  xvfb xauth xdotool xclip x11-utils imagemagick libgl1-mesa-dri mesa-utils
  # a headless Weston beside Xvfb: the window stays on X11 where both are named
  weston
  # the stand-in Sober's runtime (static busybox) in the real-flatpak tests,
  # and a private bus for the stand-in desktop services (file-chooser portal,
  # RealtimeKit)
  busybox-static dbus-daemon
  # the telemetry against the real MangoHud: vkcube on Mesa's software Vulkan
  # (lavapipe) and glxgears under Xvfb
  mangohud vulkan-tools mesa-vulkan-drivers
  # the package's tests (tests/package): validating it, and installing it
  # into a debootstrapped root
  lintian appstream desktop-file-utils systemd man-db debootstrap
  # the kernel module's installer, run for real in the virtual machine and
  # under umask 000 on this machine (kmod.install_umask, which mounts over
  # the folders of udev and DKMS); only scripts, and without its recommended
  # headers it builds nothing for this host's kernel at install time
  dkms udev
  # the focus sources against the real compositors (tests/desktop): sway
  # headless with XWayland, xterm as an X client and xhost to let the tests'
  # own X connection in, KWin's virtual backend, and xdg-shell's description
  # for the test client
  sway kwin-wayland xterm x11-xserver-utils wayland-protocols
  # the focus watch against a real EWMH window manager under Xvfb
  openbox
  # GNOME Shell headless with Korvanteth's focus extension (tests/desktop),
  # and gjs to read the extension's module form, which Debian 12's shell
  # cannot load (Debian 13's loads only that one)
  gnome-shell gjs
)

# The fuzz targets' clang: Debian 12's clang 14; Debian 13 has none older
# than 17 and takes its default, 19 (scripts/fuzz.sh finds either).
fuzz_clang=14
if grep -qsE '^VERSION_ID="?13"?$' "${KV_OS_ROOT:-/}/etc/os-release"; then fuzz_clang=19; fi

# The rest of scripts/test.sh: the fuzz targets and the virtual machine.
TEST_PACKAGES=(
  # clang and its runtime for the fuzz targets
  "clang-$fuzz_clang" "libclang-rt-$fuzz_clang-dev"
  # the virtual machine harness
  qemu-system-x86 cpio kmod xz-utils
  # building the module against the 6.12 kernels' headers (module BTF)
  dwarves
  # devices coming and going in the virtual machine: another program's grab
  # of the trigger device (evtest --grab) and a real remapper in front of it
  # (interception-tools: a grab plus a clone device)
  evtest interception-tools
  # delivery through the desktop in the virtual machine (tests/vm desktop
  # scenarios): udevd and Weston (above), libinput's data, wev, Xorg with the
  # libinput driver and the dummy video driver, XWayland, and the key maps
  libinput-bin wev xserver-xorg-core xserver-xorg-input-libinput
  xserver-xorg-video-dummy xwayland xkb-data
  # sway on the virtual machine's display, run by an unprivileged user
  # (tests/vm focus scenario): the seat daemon in place of logind
  seatd
)

packages=("${RUN_PACKAGES[@]}")
[[ $set_name == run ]] || packages+=("${PACKAGE_PACKAGES[@]}")
[[ $set_name == run || $set_name == package ]] || packages+=("${HOST_TEST_PACKAGES[@]}")
[[ $set_name != test ]] || packages+=("${TEST_PACKAGES[@]}")

if ((list)); then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# The portable build, for systems whose packages these are not.
bundle_hint() {
  cat >&2 <<'HINT'
setup: these scripts install Debian's packages with apt, which this system does not use.
setup: Use the portable build instead (x86-64, glibc 2.36 or newer): on a Debian 12 machine,
setup: ./scripts/bundle.sh writes
setup:   build-bundle/korvanteth-<version>-x86_64.tar.gz
setup: copy it here, unpack it and run its ./install.sh (installs for your user into ~/.local,
setup: and the udev rules and the libinput quirk into /etc after asking for your password).
setup: To build from source here instead, install your distribution's equivalents of the
setup: packages that ./scripts/setup.sh --list prints, then run KV_SKIP_SETUP=1 ./scripts/run.sh.
HINT
}

# Which system this is: ID, ID_LIKE and PRETTY_NAME of os-release, read as
# data (never sourced: a line there is not a command to run here).
os_field() {
  local file="$1" key="$2" line value
  line="$(grep -m1 -E "^$key=" "$file" 2>/dev/null || true)"
  value="${line#*=}"
  value="${value#[\"\']}"; value="${value%[\"\']}"
  printf '%s' "$value"
}
os_root="${KV_OS_ROOT:-/}"
os_file=""
for f in "$os_root/etc/os-release" "$os_root/usr/lib/os-release"; do
  if [[ -r $f ]]; then os_file="$f"; break; fi
done
os_id="" os_like="" os_name=""
if [[ -n $os_file ]]; then
  os_id="$(os_field "$os_file" ID)"
  os_like="$(os_field "$os_file" ID_LIKE)"
  os_name="$(os_field "$os_file" PRETTY_NAME)"
fi
if [[ -n $os_file ]]; then
  os_said="this system is ${os_name:-${os_id:-unnamed}}"
else
  os_said="this system has no /etc/os-release"
fi
debian_family=0
# Ubuntu's own relatives may name only it (ID_LIKE=ubuntu).
for word in $os_id $os_like; do
  [[ $word != debian && $word != ubuntu ]] || debian_family=1
done
if [[ -z $os_file ]] && command -v dpkg-query >/dev/null && command -v apt-get >/dev/null; then
  debian_family=1  # nothing to go by but apt, which is there
fi
if ((!debian_family)); then
  if [[ -n $os_file ]]; then
    echo "setup: $os_said (ID=${os_id:-unset}${os_like:+, ID_LIKE=$os_like}), not Debian or a relative of it." >&2
  else
    echo "setup: $os_said and no apt-get: not Debian or a relative of it." >&2
  fi
  bundle_hint
  exit 1
fi
for tool in dpkg-query apt-get; do
  if ! command -v "$tool" >/dev/null; then
    echo "setup: $os_said, a relative of Debian, but $tool is missing." >&2
    bundle_hint
    exit 1
  fi
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# apt's output goes to a log; when it fails, its own error lines are shown.
apt_log=""
run_apt() {
  [[ -n $apt_log ]] || { apt_log="$(mktemp)"; trap 'rm -f "$apt_log"' EXIT; }
  local rc=0
  apt-get "$@" >"$apt_log" 2>&1 || rc=$?
  if ((rc)); then
    echo "setup: apt-get $1 failed (exit $rc); apt's errors:" >&2
    if ! grep -E '^(E|W|Err):|^dpkg: |^ [^ ].* : (Pre)?Depends|unmet dependencies|[Ee]rror' "$apt_log" >&2; then
      tail -n 30 "$apt_log" >&2
    fi
    return "$rc"
  fi
}

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
  if [[ $os_id != debian ]]; then
    echo "setup: $os_said: trying Debian's package names with apt (made for Debian 12 and 13;" \
      "where a name differs here, apt says so below and the portable build is the way: see README.md)"
  fi
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  run_apt update -q
  run_apt install -y -q --no-install-recommends "${missing[@]}"
fi

[[ $set_name == test ]] || exit 0

# Debian's own kernel, its modules and its headers (unpacked, for building
# the kernel module against it) for the virtual-machine tests (tests/vm);
# silent when already cached. Package lists may be missing on a machine that
# already had every package: refresh them once and try again.
if ! "$(dirname "$0")/vm-kernel.sh" 2>/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then apt-get update -qq; fi
  "$(dirname "$0")/vm-kernel.sh"
fi
# The extra kernels the module's scenarios also run on, those of this
# release (Debian 12: PREEMPT_RT 6.1, and 6.12 and 6.12 PREEMPT_RT from the
# security archive; Debian 13: PREEMPT_RT 6.12); one the package lists do not
# offer is skipped with a message, and its scenarios with it.
"$(dirname "$0")/vm-kernel.sh" --extras
