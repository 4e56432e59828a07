#!/usr/bin/env bash
# Keeps, per Debian release, the root the portable build is tried in: the
# cached minimal root of scripts/pkg-root.sh (left untouched) with only what a
# desktop's base system brings on top of it: Mesa's OpenGL, the X11 client
# libraries GLFW opens, fontconfig with one font, and Xvfb. None of the
# build's libraries is asked for; the few that fontconfig and Xvfb pull in
# themselves (FreeType, libpng, brotli) the tests hide from the program.
#
#   bundle_root.sh <release> <pkg-root.sh>    prints the layer's folder
#
# The packages are installed into an overlay over the minimal root, and the
# overlay's upper layer is what is kept: tests stack it over the minimal root
# again. It is keyed on the package list and the minimal root's stamp, under
# $KV_PKG_ROOT_CACHE/bundle-<release>/ (default /var/cache/korvanteth-pkgroot).
set -euo pipefail
release="$1"
pkg_root="$2"

PACKAGES=(
  libgl1 libglx-mesa0 libgl1-mesa-dri libegl1 libegl-mesa0
  libx11-6 libxrandr2 libxinerama1 libxcursor1 libxi6 libxxf86vm1 libxext6
  fontconfig fonts-dejavu-core
  xvfb
)

"$pkg_root" --release "$release" >&2 || { echo "bundle_root: no minimal $release root" >&2; exit 1; }
base="$("$pkg_root" --release "$release" --locate)"
cache="$(dirname "$base")/bundle-$release"
key="$(printf '%s\n' "$release" "${PACKAGES[@]}" "$(stat -c %Y "$base/.korvanteth-root-complete")" |
  sha256sum | cut -c1-16)"
dest="$cache/$key"
mkdir -p "$cache/archives/partial"

exec 9>"$cache/lock"
flock -w 1800 9 || { echo "bundle_root: another run holds $cache/lock" >&2; exit 1; }
if [[ -f $dest/.complete ]]; then
  printf '%s\n' "$dest/layer"
  exit 0
fi

echo "bundle_root: adding ${#PACKAGES[@]} packages to the $release root, once (into $dest)" >&2
started=$SECONDS
tmp="$cache/$key.tmp"
rm -rf "$tmp"
mkdir -p "$tmp/layer" "$tmp/work" "$tmp/mnt"
export KV_BASE="$base" KV_TMP="$tmp" KV_ARCHIVES="$cache/archives" KV_PACKAGES="${PACKAGES[*]}"
if ! unshare --mount --propagation private bash -euo pipefail <<'INNER' >"$tmp/apt.log" 2>&1; then
r="$KV_TMP/mnt"
mount -t overlay overlay -o "lowerdir=$KV_BASE,upperdir=$KV_TMP/layer,workdir=$KV_TMP/work" "$r"
mount -t proc proc "$r/proc"
mount --bind "$KV_ARCHIVES" "$r/var/cache/apt/archives"
mount --bind /etc/resolv.conf "$r/etc/resolv.conf"
read -r -a pkgs <<<"$KV_PACKAGES"
apt_in_root() {
  timeout 900 chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 \
    apt-get "$@"
}
if ! apt_in_root install -y -q --no-install-recommends "${pkgs[@]}"; then
  # The root's package lists may name versions the mirror no longer has.
  apt_in_root update -q
  apt_in_root install -y -q --no-install-recommends "${pkgs[@]}"
fi
umount "$r/etc/resolv.conf" "$r/var/cache/apt/archives" "$r/proc" "$r"
INNER
  tail -n 20 "$tmp/apt.log" >&2
  echo "bundle_root: installing into the $release root failed (log: $tmp/apt.log)" >&2
  exit 1
fi
rm -rf "${tmp:?}/work" "${tmp:?}/mnt"
mv "$tmp/apt.log" "$tmp/layer.log"
rm -rf "$dest"
mv "$tmp" "$dest"
echo "$((SECONDS - started))" >"$dest/seconds"
touch "$dest/.complete"
echo "bundle_root: the $release layer took $((SECONDS - started)) s" >&2
printf '%s\n' "$dest/layer"
