#!/usr/bin/env bash
# The desktop metadata the package ships, checked by the tools desktops use:
# the AppStream metainfo, the desktop entry and the keeper's user unit.
source "$(dirname "$0")/lib.sh"
unpack

# Any line the validators print beyond their success note is a finding; the
# AppStream pedantic note about the capitalised reverse-DNS id is the
# common form (org.gnome.Nautilus) and stays.
# AppStream 1.0 (Debian 13) also asks for a homepage and a developer block;
# Korvanteth has no homepage yet, and 0.16 (Debian 12) refuses the <developer>
# tag, so those two findings alone are accepted there.
metainfo="$tree/usr/share/metainfo/$app_id.metainfo.xml"
if out="$(appstreamcli validate --no-net --strict "$metainfo" 2>&1)"; then
  pass "appstreamcli validate: $(tail -n 1 <<<"$out")"
else
  findings="$(grep -E '^[EWI]: ' <<<"$out" | grep -vE '^[WI]: [^ ]+ (url-homepage-missing|developer-info-missing)$' || true)"
  if [[ -z $findings ]] && grep -qE '^[EWI]: ' <<<"$out"; then
    pass "appstreamcli validate: only the missing homepage and developer noted ($(tail -n 1 <<<"$out"))"
  else
    fail "appstreamcli validate: $out"
  fi
fi
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "metainfo does not launch $app_id.desktop"

# The licences: the copyright file gives the program and the kernel module
# theirs, each licence it names has its own paragraph, and the metainfo names
# the same two. A software centre shows the metainfo's; Debian reads the other.
copyright="$tree/usr/share/doc/korvanteth/copyright"
licence_of() {  # the License field of the paragraph with "Files: $1"
  awk -v files="$1" 'BEGIN { RS = "" } $0 ~ "(^|\n)Files: " files "(\n|$)" {
    if (match($0, /(^|\n)License: [^\n]*/)) { s = substr($0, RSTART, RLENGTH); sub(/^\n?License: /, "", s); print s } }' \
    "$copyright"
}
program_licence="$(licence_of usr/bin/korvanteth)"
module_licence="$(licence_of 'usr/share/korvanteth/kmod/\\*')"
[[ $program_licence == GPL-3.0-or-later* ]] || fail "copyright gives the program '$program_licence'"
[[ $module_licence == GPL-2.0-only ]] || fail "copyright gives the kernel module '$module_licence'"
# The records' header is built into the program as well, so its licence must
# allow that (GPL-2.0-only would not).
records_licence="$(licence_of 'usr/share/korvanteth/kmod/korvanteth_ioctl\\.h')"
[[ $records_licence == GPL-2.0-or-later ]] || fail "copyright gives the module's records header '$records_licence'"
# The licences whose texts stand in paragraphs of their own (no Files field).
texts="$(awk 'BEGIN { RS = "" } !/(^|\n)Files:/ && /^License: [^\n]+\n ./ { split($0, l, "\n"); sub(/^License: /, "", l[1]); print l[1] }' \
  "$copyright")"
for name in $(awk 'BEGIN { RS = "" } /(^|\n)Files:/' "$copyright" | sed -n 's/^License: //p' | sed 's/ and /\n/g' | sort -u); do
  grep -qx "$name" <<<"$texts" || fail "copyright has no text for the licence $name"
done
grep -q "<project_license>GPL-3.0-or-later AND GPL-2.0-only</project_license>" "$metainfo" ||
  fail "metainfo project_license: $(grep -o '<project_license>.*</project_license>' "$metainfo")"

desktop="$tree/usr/share/applications/$app_id.desktop"
if out="$(desktop-file-validate "$desktop" 2>&1)" && [[ -z $out ]]; then
  pass "desktop-file-validate"
else
  fail "desktop-file-validate: $out"
fi
grep -qx "Icon=$app_id" "$desktop" || fail "desktop entry does not name the icon $app_id"
grep -qx "Exec=korvanteth" "$desktop" || fail "desktop entry does not start korvanteth"

# systemd checks that ExecStart names an executable and that the man page in
# Documentation= exists; both are looked up in the unpacked package: the
# copy of the unit points at the unpacked binary, man searches its man pages.
unit="$tree/usr/lib/systemd/user/korvanteth-keeper.service"
exec_line="$(grep '^ExecStart=' "$unit")"
[[ $exec_line == "ExecStart=/usr/bin/korvanteth --keeper" ]] || fail "unexpected $exec_line"
mkdir -p "$tree/verify" "$tree/runtime"
chmod 700 "$tree/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$tree/usr/bin/|" "$unit" >"$tree/verify/korvanteth-keeper.service"
if out="$(cd "$tree/verify" && XDG_RUNTIME_DIR="$tree/runtime" MANPATH="$tree/usr/share/man" \
  systemd-analyze --user verify "$tree/verify/korvanteth-keeper.service" 2>&1)" && [[ -z $out ]]; then
  pass "systemd-analyze verify korvanteth-keeper.service"
else
  fail "systemd-analyze verify: $out"
fi
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit cannot be enabled for the user's session"

finish
