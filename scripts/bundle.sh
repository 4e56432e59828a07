#!/usr/bin/env bash
# Builds the portable build for distributions other than Debian:
# build-bundle/korvanteth-<version>-x86_64.tar.gz.
#
#   bundle.sh [build-dir]      default: build-bundle beside the sources
#
# The program is built as the Debian package builds it (Debian's hardening
# flags, no tests) in its own tree, with an RPATH of $ORIGIN/../lib/korvanteth.
# Every shared library it links that a desktop's base system may lack is
# copied there; the libraries every desktop has (glibc, libstdc++, libsystemd,
# the OpenGL drivers, the X11 client libraries) are the system's own. Each
# library ldd shows is listed (packaging/bundle/libraries.sh) as carried or as the system's: one that is
# neither stops the build, so a new dependency is never shipped (or left out)
# unnoticed. Built on Debian 12, the result needs glibc 2.36 or newer.
#
# The tarball's layout (korvanteth-<version>-x86_64/):
#   install.sh                      installs it for the current user (see there)
#   bin/korvanteth                  the program
#   bin/korvanteth.portable         marks the portable build (the audit reads it)
#   lib/korvanteth/*.so.*           the carried libraries
#   licenses/                       Korvanteth's licence, and each carried library's
#                                   Debian copyright file
#   share/korvanteth/...            what install.sh installs: desktop entry, icon,
#                                   user unit, udev rules, libinput quirk, and the
#                                   GNOME Shell extension in both its forms
#                                   (gnome-shell/{legacy,module}/<uuid>)
# Prints the path of the tarball as its last line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-bundle}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

die() { echo "bundle: $*" >&2; exit 1; }

# The build links against this system's glibc: made anywhere newer, it would
# not run where Debian 12's glibc 2.36 does.
release="$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")" || release=""
[[ $release == bookworm ]] ||
  die "the portable build is made on Debian 12 (bookworm), not on '${release:-an unknown system}': its glibc is the oldest it runs with"

for tool in dpkg-buildflags dpkg ldd readelf objdump strip tar; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/setup.sh --package)"
done

# Which libraries are carried and which are the system's: one list each,
# shared with the tests (tests/bundle).
source "$root/packaging/bundle/libraries.sh"
# The newest glibc symbol version the portable build may need.
GLIBC_MAX=2.36

in_list() { # <word> <list...>
  local word="$1" item; shift
  for item in "$@"; do [[ $item == "$word" ]] && return 0; done
  return 1
}

# The Debian package's settings (scripts/release-flags.sh), and an RPATH
# rather than a RUNPATH (--disable-new-dtags): the loader then also finds the
# carried libraries' own dependencies (FreeType's brotli) there, not only the
# program's.
source "$root/scripts/release-flags.sh"
ldflags+=" -Wl,--disable-new-dtags"
jobs="$(nproc)"
((jobs <= 8)) || jobs=8

cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
  '-DCMAKE_INSTALL_RPATH=$ORIGIN/../lib/korvanteth' \
  -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF -DKV_BUILD_FUZZ=OFF >"$dir/configure.log" 2>&1 || {
  tail -n 40 "$dir/configure.log" >&2
  die "cmake failed (log: $dir/configure.log)"
}
cmake --build "$dir" --parallel "$jobs" --target korvanteth >"$dir/build.log" 2>&1 || {
  grep -E 'error|Error' "$dir/build.log" | head -n 20 >&2 || true
  tail -n 20 "$dir/build.log" >&2
  die "the build failed (log: $dir/build.log)"
}

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")"
[[ -n $version ]] || die "no project version in $dir/CMakeCache.txt"
name="korvanteth-$version-x86_64"
stage="$dir/stage"
top="$stage/$name"
rm -rf "$stage"
mkdir -p "$top/bin" "$top/lib/korvanteth" "$top/share/korvanteth" "$top/licenses"

cp "$dir/korvanteth" "$top/bin/korvanteth"
strip --strip-all --remove-section=.comment "$top/bin/korvanteth"
rpath="$(readelf -d "$top/bin/korvanteth" | sed -n 's/.*(RPATH).*\[\(.*\)\]$/\1/p')"
[[ $rpath == '$ORIGIN/../lib/korvanteth' ]] || die "the program's RPATH is '$rpath', not \$ORIGIN/../lib/korvanteth"
printf 'Korvanteth %s portable build\n' "$version" >"$top/bin/korvanteth.portable"

# Every library ldd shows, one decision each.
ldd_out="$(ldd "$dir/korvanteth")" || die "ldd failed on the program"
carried=0
unknown=()
while read -r line; do
  [[ -n $line ]] || continue
  soname="${line%% *}"
  soname="${soname##*/}"
  path=""
  if [[ $line == *" => "* ]]; then
    path="${line#* => }"
    path="${path%% (*}"
  fi
  [[ $path != "not found" ]] || die "ldd: $soname not found on the build machine"
  if in_list "$soname" "${KV_SYSTEM_LIBRARIES[@]}"; then
    continue
  elif in_list "$soname" "${KV_CARRIED_LIBRARIES[@]}"; then
    [[ -f $path ]] || die "ldd names $soname at '$path', which is no file"
    cp -L "$path" "$top/lib/korvanteth/$soname"
    chmod 644 "$top/lib/korvanteth/$soname"
    # Each carried library's licence and copyright notices travel with it.
    real="$(readlink -f "$path")"
    pkg="$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null)" ||
      die "no Debian package owns $real (its copyright file must go with it)"
    pkg="${pkg%%:*}"
    [[ -f /usr/share/doc/$pkg/copyright ]] || die "$pkg has no /usr/share/doc/$pkg/copyright"
    install -m 644 "/usr/share/doc/$pkg/copyright" "$top/licenses/$pkg.copyright"
    carried=$((carried + 1))
  else
    unknown+=("$line")
  fi
done <<<"$ldd_out"
if ((${#unknown[@]})); then
  printf 'bundle:   %s\n' "${unknown[@]}" >&2
  die "ldd shows libraries that are neither carried nor allowed from the system (packaging/bundle/libraries.sh)"
fi
for soname in "${KV_CARRIED_LIBRARIES[@]}"; do
  [[ -f $top/lib/korvanteth/$soname ]] || die "$soname is listed as carried but the program no longer links it"
done

# No glibc symbol newer than Debian 12's.
newest="$(objdump -T "$top/bin/korvanteth" "$top"/lib/korvanteth/* | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
  sort -uV | tail -n1)"
if [[ $(printf '%s\n%s\n' "$newest" "$GLIBC_MAX" | sort -V | tail -n1) != "$GLIBC_MAX" ]]; then
  die "the build needs glibc $newest, newer than $GLIBC_MAX"
fi

# What install.sh installs.
pk="$root/packaging"
share="$top/share/korvanteth"
cp "$pk/bundle/install.sh" "$top/install.sh"
chmod 755 "$top/install.sh"
cp "$pk/io.github.korvanteth.Korvanteth.desktop" "$pk/icons/io.github.korvanteth.Korvanteth.svg" \
  "$pk/70-korvanteth-uaccess.rules" "$pk/90-korvanteth-uinput.rules" "$pk/90-korvanteth.quirks" \
  "$pk/systemd/korvanteth-keeper.service" "$share/"
cp "$root/LICENSE" "$top/licenses/LICENSE"
cp "$pk/debian/copyright" "$top/licenses/korvanteth.copyright"
printf '%s\n' "$version" >"$share/version"
# The extension as the configuration made it (cmake/gnome_extension.cmake).
for form in legacy module; do
  [[ -f $dir/gnome-shell/$form/focus@korvanteth.github.io/extension.js ]] ||
    die "the GNOME Shell extension's $form form is missing from $dir/gnome-shell"
  mkdir -p "$share/gnome-shell/$form"
  cp -r "$dir/gnome-shell/$form/focus@korvanteth.github.io" "$share/gnome-shell/$form/"
done

tarball="$dir/$name.tar.gz"
rm -f "$tarball"
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
  -C "$stage" -czf "$tarball" "$name"
size="$(du -k "$tarball" | cut -f1)"
echo "bundle: $name: the program and $carried libraries, ${size} KiB" >&2
printf '%s\n' "$tarball"
