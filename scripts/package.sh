#!/usr/bin/env bash
# Builds the Debian package korvanteth_<version>_amd64.deb with CPack.
#
#   package.sh [build-dir]      default: build-deb beside the sources
#
# The program is built with Debian's hardening flags (dpkg-buildflags) in its
# own build tree, without tests and benchmarks; the man page and the PNG icons
# are generated there. Prints the path of the .deb as its last line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-deb}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

for tool in dpkg-buildflags dpkg-shlibdeps file help2man rsvg-convert; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (run scripts/setup.sh --package)" >&2; exit 1; }
done

source "$root/scripts/release-flags.sh"

cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKV_PACKAGE_DATA=ON \
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)" >"$dir/build.log" 2>&1 || {
  tail -n 40 "$dir/build.log" >&2
  echo "package: the build failed (log: $dir/build.log)" >&2
  exit 1
}

rm -f "$dir"/korvanteth_*.deb
(cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1) || {
  tail -n 40 "$dir/cpack.log" >&2
  echo "package: cpack failed (log: $dir/cpack.log)" >&2
  exit 1
}
debs=("$dir"/korvanteth_*_amd64.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "package: expected one korvanteth_*_amd64.deb in $dir" >&2
  exit 1
fi
printf '%s\n' "${debs[0]}"
