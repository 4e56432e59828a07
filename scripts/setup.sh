#!/usr/bin/env bash
# Installs the Debian packages Korvanteth needs, in three sets:
#
#   setup.sh             building and running the program (what scripts/run.sh needs)
#   setup.sh --package   that, and the tools that make the Debian package (scripts/package.sh)
#   setup.sh --test      everything: that, the tools the tests run, and the cached
#                        kernels of the virtual-machine tests (what scripts/test.sh needs)
#
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

usage() { echo "usage: setup.sh [--package | --test]" >&2; exit 2; }
set_name=run
case "${1:-}" in
  "") ;;
  --package) set_name=package ;;
  --test) set_name=test ;;
  *) usage ;;
esac
(($# <= 1)) || usage

# Building and running. The window's OpenGL (libgl1, Mesa's drivers) and
# X11 libraries come in as dependencies of the -dev packages; the fonts and
# the programs the tool runs are listed.
RUN_PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  libfmt-dev nlohmann-json3-dev libimgui-dev libglfw3-dev libepoxy-dev libfreetype-dev libx11-dev
  libstb-dev libwebp-dev libpng-dev libsystemd-dev
  # programs the tool runs, and the fonts it finds through fontconfig
  fontconfig fonts-dejavu-core fonts-vlgothic ffmpeg iproute2 iputils-ping procps xdg-utils flatpak
)

# The Debian package (scripts/package.sh): the build's flags and library
# dependencies (CPack finds the binaries for dpkg-shlibdeps with file), the
# man page from --help, the PNG icons from the SVG.
PACKAGE_PACKAGES=(
  git dpkg-dev file help2man librsvg2-bin
)

TEST_PACKAGES=(
  # test and benchmark libraries; clang and its runtime for the fuzz targets
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev ca-certificates
  # GUI under Xvfb, screenshots
  xvfb xauth xdotool xclip x11-utils imagemagick libgl1-mesa-dri mesa-utils
  # the virtual machine harness
  qemu-system-x86 busybox-static cpio kmod xz-utils
  # building the module against the 6.12 kernels' headers (module BTF)
  dwarves
  # a private bus for the stand-in desktop services (file-chooser portal, RealtimeKit)
  dbus-daemon
  # the telemetry against the real MangoHud: vkcube on Mesa's software Vulkan
  # (lavapipe) and glxgears under Xvfb
  mangohud vulkan-tools mesa-vulkan-drivers
  # the kernel module's installer, run for real in the virtual machine; only
  # scripts, and without its recommended headers it builds nothing for this
  # host's kernel at install time
  dkms
  # the package's tests (tests/package): validating it, and installing it
  # into a debootstrapped root
  lintian appstream desktop-file-utils systemd man-db debootstrap
  # devices coming and going in the virtual machine: another program's grab
  # of the trigger device (evtest --grab) and a real remapper in front of it
  # (interception-tools: a grab plus a clone device)
  evtest interception-tools
  # delivery through the desktop in the virtual machine (tests/vm desktop
  # scenarios): udevd, libinput's data, Weston and wev, Xorg with the libinput
  # driver and the dummy video driver, XWayland, and the key maps
  udev libinput-bin weston wev xserver-xorg-core xserver-xorg-input-libinput
  xserver-xorg-video-dummy xwayland xkb-data
)

packages=("${RUN_PACKAGES[@]}")
[[ $set_name == run ]] || packages+=("${PACKAGE_PACKAGES[@]}")
[[ $set_name != test ]] || packages+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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
