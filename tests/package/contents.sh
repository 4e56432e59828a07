#!/usr/bin/env bash
# What the .deb holds: its control fields, every file it must ship with the
# right owner and mode, the man page made from --help, and the icon sizes.
source "$(dirname "$0")/lib.sh"

listing="$(dpkg-deb -c "$deb")"
# "<mode> <owner> <path>" per entry, the path without its leading "."
entries="$(awk '{ p = $6; sub(/^\./, "", p); print $1, $2, p }' <<<"$listing")"

expect_file() { # <mode> <path>
  if grep -qxF -- "$1 root/root $2" <<<"$entries"; then pass "$2 ($1)"; else
    fail "missing $2 with mode $1 owned by root; found: $(grep -F -- " $2" <<<"$entries" || echo nothing)"
  fi
}
expect_file -rwxr-xr-x /usr/bin/korvanteth
expect_file -rw-r--r-- /usr/share/man/man1/korvanteth.1.gz
expect_file -rw-r--r-- /usr/lib/udev/rules.d/70-korvanteth-uaccess.rules
expect_file -rw-r--r-- /usr/lib/udev/rules.d/90-korvanteth-uinput.rules
expect_file -rw-r--r-- /usr/share/libinput/90-korvanteth.quirks
expect_file -rw-r--r-- /usr/lib/systemd/user/korvanteth-keeper.service
expect_file -rw-r--r-- "/usr/share/applications/$app_id.desktop"
expect_file -rw-r--r-- "/usr/share/metainfo/$app_id.metainfo.xml"
expect_file -rw-r--r-- "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
for size in 48 64 128 256; do
  expect_file -rw-r--r-- "/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
done
expect_file -rwxr-xr-x /usr/share/korvanteth/kmod/install_kmod.sh
for f in korvanteth.c korvanteth_ioctl.h Kbuild Makefile dkms.conf; do
  expect_file -rw-r--r-- "/usr/share/korvanteth/kmod/$f"
done
expect_file -rw-r--r-- /usr/share/doc/korvanteth/copyright
# The GNOME Shell extension, in the form of the release the package is built
# for (Debian 12: GNOME 43).
for f in extension.js metadata.json; do
  expect_file -rw-r--r-- "/usr/share/gnome-shell/extensions/focus@korvanteth.github.io/$f"
done
expect_file -rw-r--r-- /usr/share/doc/korvanteth/changelog.gz

if awk '$2 != "root/root"' <<<"$entries" | grep -q .; then
  fail "entries not owned by root: $(awk '$2 != "root/root"' <<<"$entries")"
fi
# Nothing a developer build leaves behind.
if grep -Eq '/(include|lib/cmake|lib/x86_64-linux-gnu)/|\.a$|\.o$' <<<"$entries"; then
  fail "build leftovers in the package: $(grep -E '/(include|lib/cmake|lib/x86_64-linux-gnu)/|\.a$|\.o$' <<<"$entries")"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == korvanteth ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the project's is $version"
[[ $(field Architecture) == amd64 ]] || fail "Architecture is '$(field Architecture)'"
[[ $(basename "$deb") == "korvanteth_${version}_amd64.deb" ]] || fail "file name $(basename "$deb")"
depends="$(field Depends)"
# dpkg-shlibdeps found the libraries the binary links (names without versions).
depends_names="$(sed 's/ ([^)]*)//g; s/, */\n/g' <<<"$depends")"
# Names as patterns: the ABI part differs between releases (libfmt9 on Debian
# 12, libfmt10 on 13; libpng16-16t64 after the 64-bit time_t transition).
for lib in libc6 'libstdc\+\+6' libglfw3 libepoxy0 'libfmt[0-9]+' 'libpng16-16(t64)?' libwebp7 libsystemd0 libwayland-client0 \
  'libfreetype6'; do
  grep -qxE -- "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
recommends="$(field Recommends)"
for prog in flatpak ffmpeg fontconfig iputils-ping iproute2 pkexec 'kdialog | zenity | xdg-desktop-portal'; do
  grep -qF -- "$prog" <<<"$recommends" || fail "Recommends lacks '$prog': $recommends"
done
grep -qw dkms <<<"$(field Suggests)" || fail "Suggests lacks dkms: $(field Suggests)"
pass "control: $(field Package) $(field Version) $(field Architecture)"

unpack
# The man page: generated from the program's own help text, so every option
# the program prints is documented there.
man_text="$(zcat "$tree/usr/share/man/man1/korvanteth.1.gz")"
grep -q '^\.TH KORVANTETH "1"' <<<"$man_text" || fail "man page has no korvanteth(1) title: $(head -n 3 <<<"$man_text")"
grep -q 'korvanteth \\- rapid-key engine and Sober launcher' <<<"$man_text" || fail "man page NAME line missing"
help_text="$(HOME="$tree" XDG_CONFIG_HOME="$tree/.config" "$tree/usr/bin/korvanteth" --help)"
while read -r option; do
  grep -qF -- "${option//-/\\-}" <<<"$man_text" || fail "man page lacks $option"
done < <(grep -oE '^  (-h, )?--[a-z-]+' <<<"$help_text" | sed 's/^  //; s/^-h, //')
pass "man page documents $(grep -cE '^  (-h, )?--' <<<"$help_text") options of --help"

# PNG width and height, big-endian at bytes 16..23 of the header.
for size in 48 64 128 256; do
  png="$tree/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
  [[ "$w x $h" == "$size x $size" ]] || fail "$size px icon is $w x $h"
done
pass "icons 48, 64, 128, 256 px"

# The udev rules: the seat user through uaccess, the input group kept.
grep -qE '^KERNEL=="uinput", SUBSYSTEM=="misc", TAG\+="uaccess", OPTIONS\+="static_node=uinput"$' \
  "$tree/usr/lib/udev/rules.d/70-korvanteth-uaccess.rules" || fail "uaccess rule missing"
grep -qE '^KERNEL=="uinput", SUBSYSTEM=="misc", GROUP="input", MODE="0660"' \
  "$tree/usr/lib/udev/rules.d/90-korvanteth-uinput.rules" || fail "input group rule missing"

# The libinput quirk: one section, matching the virtual mouse by its exact
# name (nothing else), with button debouncing off.
quirk="$tree/usr/share/libinput/90-korvanteth.quirks"
sections="$(grep -c '^\[' "$quirk")"
[[ $sections == 1 ]] || fail "the quirks file has $sections sections"
settings="$(grep -v -e '^#' -e '^$' -e '^\[' "$quirk" | sort)"
[[ $settings == $'MatchName=Korvanteth-Virtual-Mouse\nModelBouncingKeys=1' ]] ||
  fail "the quirks file sets: $settings"
pass "libinput quirk for Korvanteth-Virtual-Mouse"

# The extension's form follows the release: a script for GNOME 43-44
# (Debian 12), a module for 45 and later.
ext="$tree/usr/share/gnome-shell/extensions/focus@korvanteth.github.io"
release="$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")" || release=""
if [[ $release == bookworm ]]; then
  grep -q '"43"' "$ext/metadata.json" || fail "the extension's metadata does not name GNOME 43: $(cat "$ext/metadata.json")"
  grep -q '^function init()' "$ext/extension.js" || fail "the extension is not the script form GNOME 43 loads"
else
  grep -q '^export default class' "$ext/extension.js" || fail "the extension is not the module form GNOME 45+ loads"
fi
grep -q '"uuid": "focus@korvanteth.github.io"' "$ext/metadata.json" || fail "the extension's uuid is not its folder's"
pass "GNOME Shell extension for ${release:-this release}"

finish
