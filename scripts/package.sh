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

# The changelog's date and the files' times follow the last commit, so the
# same commit packs the same way.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)"
fi
export SOURCE_DATE_EPOCH

# Every hardening feature Debian has (bindnow and PIE included). The binary
# is stripped and no debug package is made, so -g goes, and with it the
# source-path map: the compile commands then do not depend on where the tree
# lies, and ccache serves a rebuild from another checkout.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags=""
for flag in $(cd "$root" && dpkg-buildflags --get CXXFLAGS) $(cd "$root" && dpkg-buildflags --get CPPFLAGS); do
  [[ $flag == -g || $flag == -ffile-prefix-map=* ]] || cxxflags+="${cxxflags:+ }$flag"
done
ldflags="$(cd "$root" && dpkg-buildflags --get LDFLAGS)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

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
