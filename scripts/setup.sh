#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Korvanteth needs.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

PACKAGES=(
  # toolchain (clang and its runtime only for the fuzz targets)
  g++ cmake ninja-build pkg-config git ca-certificates clang-14 libclang-rt-14-dev
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev nlohmann-json3-dev
  libimgui-dev libglfw3-dev libepoxy-dev libfreetype-dev libstb-dev libwebp-dev libpng-dev
  libsystemd-dev
  # programs the tool runs
  fontconfig fonts-dejavu-core fonts-vlgothic ffmpeg iproute2 iputils-ping procps xdg-utils flatpak
  # tests: GUI under Xvfb, screenshots, the virtual machine harness
  xvfb xauth xdotool xclip x11-utils imagemagick libgl1-mesa-dri mesa-utils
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
  # devices coming and going in the virtual machine: another program's grab
  # of the trigger device (evtest --grab) and a real remapper in front of it
  # (interception-tools: a grab plus a clone device)
  evtest interception-tools
  # the Debian package (scripts/package.sh) and its tests (tests/package):
  # building, validating, and installing it into a debootstrapped root
  dpkg-dev help2man librsvg2-bin lintian appstream desktop-file-utils systemd man-db debootstrap
  # delivery through the desktop in the virtual machine (tests/vm desktop
  # scenarios): udevd, libinput's data, Weston and wev, Xorg with the libinput
  # driver and the dummy video driver, XWayland, and the key maps
  udev libinput-bin weston wev xserver-xorg-core xserver-xorg-input-libinput
  xserver-xorg-video-dummy xwayland xkb-data
)

missing=()
for p in "${PACKAGES[@]}"; do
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

# Debian's own kernel, its modules and its headers (unpacked, for building
# the kernel module against it) for the virtual-machine tests (tests/vm);
# silent when already cached. Package lists may be missing on a machine that
# already had every package: refresh them once and try again.
if ! "$(dirname "$0")/vm-kernel.sh" 2>/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then apt-get update -qq; fi
  "$(dirname "$0")/vm-kernel.sh"
fi
# The extra kernels the module's scenarios also run on (PREEMPT_RT 6.1, and
# 6.12 and 6.12 PREEMPT_RT from the security archive); one the package lists
# do not offer is skipped with a message, and its scenarios with it.
"$(dirname "$0")/vm-kernel.sh" --extras
