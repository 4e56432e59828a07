#!/usr/bin/env bash
# Builds the korvanteth kernel module with DKMS, installs its udev rule and
# loads it. Run as root with the desktop user's name as the only argument:
#   sudo bash kmod/install_kmod.sh "$USER"
# Exits 0 exactly when the module is built and loaded.
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: install_kmod.sh <user>" >&2
  exit 2
fi

here="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"

if [[ ! -f "$here/korvanteth.c" ]]; then
  echo "[kmod] Cannot build: the korvanteth module source (korvanteth.c) is not in $here." >&2
  echo "[kmod] This release ships without the kernel module; use the native (uinput) backend." >&2
  exit 1
fi

echo "[kmod] Cannot build: this install script does not know how to build the module source yet." >&2
exit 1
