#!/usr/bin/env bash
# The portable build's install.sh, run as an ordinary user (nobody) with a
# temporary HOME and a temporary system root, and stand-ins on PATH for
# pkexec (or sudo), udevadm and systemctl that record how they were called
# and run the command as that same user. Two machines: one whose /etc already
# has a libinput quirk of its own, asked through pkexec; a bare one, asked
# through sudo. On each: install, install again, --uninstall (from the
# unpacked folder on one, from the installed copy on the other); afterwards the
# file lists of HOME and the root are what they were before, and the
# machine's own quirk is kept byte for byte. Then the installer's refusals.
#
#   install.sh <tarball> <packaging-dir>
set -euo pipefail
# First, since elsewhere there is no tarball to resolve.
source "$(dirname "$0")/host.sh"
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: the install test needs root (to run the installer as another, ordinary user)"
  exit 77
fi
tarball="$1"
packaging="$(cd "$2" && pwd)"
[[ -f $tarball ]] || { echo "FAIL: no portable build at $tarball" >&2; exit 1; }
tarball="$(realpath "$tarball")"
source "$packaging/bundle/libraries.sh"

work="$(mktemp -d /var/tmp/kv-bundle-install.XXXXXX)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
tar -xzf "$tarball" -C "$work"
top="$(tar -tzf "$tarball" | awk -F/ 'NR == 1 { print $1 }')"
bundle="$work/$top"

fails=0
check() { # <description> <command...>: the command's success is the check
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
same() { # <description> <expected-file> <actual-file>
  if cmp -s "$2" "$3"; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; diff "$2" "$3" | head -n 20 || true
    fails=$((fails + 1))
  fi
}

# The stand-ins: each records its arguments, one line a call, then does what
# the real one would let the script do (pkexec and sudo: run the command).
fakes="$work/fakes"
mkdir -p "$fakes/with-pkexec" "$fakes/with-sudo"
write_fake() { # <file> <body>
  printf '#!/bin/sh\necho "$*" >>"$KV_CALLS/%s"\n%s\n' "$(basename "$1")" "$2" >"$1"
  chmod 755 "$1"
}
for d in with-pkexec with-sudo; do
  write_fake "$fakes/$d/udevadm" 'exit 0'
  write_fake "$fakes/$d/systemctl" 'exit 0'
done
write_fake "$fakes/with-pkexec/pkexec" 'exec "$@"'
write_fake "$fakes/with-sudo/sudo" 'exec "$@"'
# One machine runs GNOME 43 (Debian 12), the other GNOME 48: the extension in
# the form each loads.
write_fake "$fakes/with-pkexec/gnome-shell" 'echo "GNOME Shell 43.9"'
write_fake "$fakes/with-sudo/gnome-shell" 'echo "GNOME Shell 48.2"'
# A PATH of the system folders without pkexec and sudo: the fakes' folders
# come first, and the two are hidden by the fakes' own folder (with-sudo
# has no pkexec; the host's pkexec, if any, is shadowed below).
basepath="$work/sysbin"
mkdir -p "$basepath"
for tool in bash sh env id cat cp mv rm rmdir mkdir mktemp chmod ln sed awk grep sort dirname basename \
  install printf readlink realpath stat tail head cmp find tr cut ldd; do
  p="$(command -v "$tool")" && ln -sf "$p" "$basepath/$tool"
done

as_user() { # <calls-dir> <fakes-dir> <home> <command...>
  local calls="$1" fakedir="$2" home="$3"; shift 3
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$fakedir:$basepath" HOME="$home" USER=nobody \
    LC_ALL=C.UTF-8 KV_CALLS="$calls" "$@"
}

listing() { # <dir>: every entry below it, with its type and mode
  (cd "$1" && find . -mindepth 1 -printf '%y %m %p\n' | LC_ALL=C sort)
}

run_machine() { # <name> <elevation: pkexec|sudo> <own-quirk: yes|no> <uninstall from: bundle|installed>
  local name="$1" via="$2" own_quirk="$3" uninstall_from="$4"
  local m="$work/$name" status out
  echo "== $name: asked through $via, the machine's own quirk: $own_quirk"
  mkdir -p "$m/home" "$m/root/etc" "$m/root/run/udev" "$m/calls"
  echo "x" >"$m/root/etc/hostname"
  if [[ $own_quirk == yes ]]; then
    mkdir -p "$m/root/etc/libinput"
    printf '# the touchpad of this laptop\n[Touchpad pressure]\nMatchName=*SynPS/2*\nAttrPressureRange=10:8\n' \
      >"$m/root/etc/libinput/local-overrides.quirks"
    # Not the usual mode: the file must keep its own.
    chmod 640 "$m/root/etc/libinput/local-overrides.quirks"
    cp "$m/root/etc/libinput/local-overrides.quirks" "$m/own.quirks"
  fi
  # udev runs there: its control socket.
  perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "$!"; bind($s, pack_sockaddr_un($ARGV[0])) or die "$!"' \
    "$m/root/run/udev/control"
  chown -R 65534:65534 "$m"
  listing "$m/home" >"$m/home.before"
  listing "$m/root" >"$m/root.before"
  local fakedir="$fakes/with-$via"
  local home="$m/home" root="$m/root"
  local program="$home/.local/lib/korvanteth/bin/korvanteth"

  set +e
  out="$(as_user "$m/calls" "$fakedir" "$home" bash "$bundle/install.sh" --root "$root" 2>&1)"; status=$?
  set -e
  printf '%s\n' "$out" | sed 's/^/  | /'
  check "install exits 0 (status $status)" test "$status" -eq 0
  check "install asked through $via once, for the system half" \
    test "$(cat "$m/calls/$via" 2>&1)" == "/bin/bash $bundle/install.sh --system install $root $bundle"
  if [[ $via == pkexec ]]; then
    check "sudo was not asked" test ! -e "$m/calls/sudo"
  else
    check "pkexec was not there to ask" test ! -e "$m/calls/pkexec"
  fi
  check "the program is installed and executable" test -x "$program"
  check "the marker lies beside it" test -f "$home/.local/lib/korvanteth/bin/korvanteth.portable"
  check "the link in .local/bin points at it" test "$(readlink "$home/.local/bin/korvanteth")" == "$program"
  check "the desktop entry starts the installed program" \
    grep -qx "Exec=$program" "$home/.local/share/applications/io.github.korvanteth.Korvanteth.desktop"
  check "the icon is installed" test -s "$home/.local/share/icons/hicolor/scalable/apps/io.github.korvanteth.Korvanteth.svg"
  local unit="$home/.config/systemd/user/korvanteth-keeper.service"
  check "the keeper's unit starts the installed program, not /usr/bin's" grep -qx "ExecStart=$program --keeper" "$unit"
  check "the unit is otherwise the package's" \
    test "$(grep -v '^ExecStart=' "$unit")" == "$(grep -v '^ExecStart=' "$packaging/systemd/korvanteth-keeper.service")"
  local rule
  for rule in 70-korvanteth-uaccess.rules 90-korvanteth-uinput.rules; do
    same "$rule is the package's, in /etc/udev/rules.d" "$packaging/$rule" "$root/etc/udev/rules.d/$rule"
  done
  local quirks="$root/etc/libinput/local-overrides.quirks"
  if [[ $own_quirk == yes ]]; then
    check "the machine's own quirk still opens the file" \
      test "$(head -c "$(stat -c %s "$m/own.quirks")" "$quirks")" == "$(cat "$m/own.quirks")"
  fi
  check "the quirk section turns debouncing off for the virtual mouse" \
    test "$(sed -n '/^# >>> korvanteth/,/^# <<< korvanteth/p' "$quirks" | grep -v '^#')" == \
    "$(printf '[Korvanteth Virtual Mouse]\nMatchName=Korvanteth-Virtual-Mouse\nModelBouncingKeys=1')"
  local uuid=focus@korvanteth.github.io form=legacy shell=43
  [[ $via == sudo ]] && form=module shell=48
  local ext="$home/.local/share/gnome-shell/extensions/$uuid"
  for f in extension.js metadata.json; do
    same "GNOME Shell $shell gets the extension's $form $f" "$bundle/share/korvanteth/gnome-shell/$form/$uuid/$f" "$ext/$f"
  done
  check "its metadata names GNOME Shell $shell" grep -q "\"$shell\"" "$ext/metadata.json"
  check "the installer says how to enable it, and about the new login" \
    grep -q "gnome-extensions enable $uuid (on Wayland the shell finds a newly installed extension only after" <<<"$out"
  check "udev reloaded and applied the rules" test "$(cat "$m/calls/udevadm" 2>&1)" == \
    "$(printf 'control --reload-rules\ntrigger --action=change --subsystem-match=misc --sysname-match=uinput')"
  # The installed program, through the link: its libraries are the bundle's
  # (the link resolves to the program, and $ORIGIN with it), and the audit
  # sees the portable build.
  check "the installed program runs through the link" \
    as_user "$m/calls" "$fakedir" "$home" "$home/.local/bin/korvanteth" --help >/dev/null
  # ldd would follow the link's own folder for $ORIGIN; the loader, running
  # the program, takes the program's: what it really loads is what counts.
  local loaded soname
  loaded="$(as_user "$m/calls" "$fakedir" "$home" env LD_DEBUG=libs "$home/.local/bin/korvanteth" --help 2>&1 >/dev/null)"
  for soname in "${KV_CARRIED_LIBRARIES[@]}"; do
    check "the installed program loads the bundle's $soname" \
      grep -q "calling init: $home/.local/lib/korvanteth/bin/../lib/korvanteth/$soname\$" <<<"$loaded"
  done
  check "the installed program's audit knows the portable build" \
    grep -q 'The kernel module is not part of the portable build' \
    <<<"$(cd / && as_user "$m/calls" "$fakedir" "$home" "$home/.local/bin/korvanteth" --audit 2>&1)"
  set +e
  out="$(as_user "$m/calls" "$fakedir" "$home" bash "$home/.local/lib/korvanteth/install.sh" --root "$root" 2>&1)"
  status=$?
  set -e
  check "the installed copy refuses to install itself over itself (status $status)" \
    grep -q 'this is the installed copy' <<<"$out"
  listing "$home" >"$m/home.installed"
  listing "$root" >"$m/root.installed"

  echo "-- install again"
  set +e
  out="$(as_user "$m/calls" "$fakedir" "$home" bash "$bundle/install.sh" --root "$root" 2>&1)"; status=$?
  set -e
  check "the second install exits 0 (status $status)" test "$status" -eq 0
  check "the quirk section is there once" test "$(grep -c '^# >>> korvanteth' "$quirks")" -eq 1
  listing "$home" >"$m/home.again"
  listing "$root" >"$m/root.again"
  same "a second install leaves the same files in HOME" "$m/home.installed" "$m/home.again"
  same "a second install leaves the same files in the root" "$m/root.installed" "$m/root.again"

  # The unpacked folder's script, or the installed copy when that is gone.
  local uninstaller="$bundle/install.sh"
  [[ $uninstall_from == installed ]] && uninstaller="$home/.local/lib/korvanteth/install.sh"
  echo "-- $uninstaller --uninstall"
  rm -f "$m/calls/$via"
  set +e
  out="$(as_user "$m/calls" "$fakedir" "$home" bash "$uninstaller" --uninstall --root "$root" 2>&1)"; status=$?
  set -e
  printf '%s\n' "$out" | sed 's/^/  | /'
  check "--uninstall exits 0 (status $status)" test "$status" -eq 0
  check "--uninstall asked through $via for the system half" \
    test "$(cat "$m/calls/$via" 2>&1)" == "/bin/bash $uninstaller --system uninstall $root $(dirname "$uninstaller")"
  check "--uninstall stopped and disabled the keeper's unit" \
    grep -qx -- '--user disable --now korvanteth-keeper.service' "$m/calls/systemctl"
  listing "$home" >"$m/home.after"
  listing "$root" >"$m/root.after"
  same "HOME holds what it held before the install" "$m/home.before" "$m/home.after"
  same "the root holds what it held before the install" "$m/root.before" "$m/root.after"
  if [[ $own_quirk == yes ]]; then
    same "the machine's own quirk file is as it was" "$m/own.quirks" "$quirks"
  fi
}

run_machine laptop pkexec yes bundle
run_machine deck sudo no installed

echo "== refusals"
m="$work/refusals"
mkdir -p "$m/home" "$m/root" "$m/calls" "$m/home with space"
chown -R 65534:65534 "$m"
refuses() { # <description> <expected message part> <home or -> <args...>
  local what="$1" expect="$2" home="$3"; shift 3
  local out status
  set +e
  if [[ $home == - ]]; then
    out="$(setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$fakes/with-pkexec:$basepath" \
      KV_CALLS="$m/calls" bash "$bundle/install.sh" "$@" 2>&1)"
  else
    out="$(as_user "$m/calls" "$fakes/with-pkexec" "$home" bash "$bundle/install.sh" "$@" 2>&1)"
  fi
  status=$?
  set -e
  if ((status != 0)) && grep -qF -- "$expect" <<<"$out"; then
    echo "ok: $what"
  else
    echo "FAIL: $what (status $status): $out"; fails=$((fails + 1))
  fi
}
refuses "no HOME" "HOME is not set" - --root "$m/root"
refuses "a HOME that is no folder" "is not a folder" "$m/nowhere" --root "$m/root"
refuses "a HOME it cannot quote" "contains characters" "$m/home with space" --root "$m/root"
refuses "a root that is no folder" "is not a folder" "$m/home" --root "$m/no-root"
refuses "a relative root" "not an absolute path" "$m/home" --root relative
refuses "--uninstall without an install" "no install found" "$m/home" --uninstall --root "$m/root"
refuses "an unknown option" "usage:" "$m/home" --frobnicate
check "nothing was installed by the refusals" test -z "$(find "$m/home" "$m/root" -mindepth 1)"
check "no password was asked by the refusals" test ! -e "$m/calls/pkexec"
# Run with sudo, it would install into root's home: it refuses.
set +e
out="$(env -i PATH="$basepath" HOME="$m/home" SUDO_USER=player bash "$bundle/install.sh" --root "$m/root" 2>&1)"
status=$?
set -e
check "run through sudo, it refuses (status $status)" grep -q 'not with sudo' <<<"$out"
set +e
out="$(env -i PATH="$basepath" HOME="$m/home" PKEXEC_UID=1000 bash "$bundle/install.sh" --root "$m/root" 2>&1)"
status=$?
set -e
check "run through pkexec, it refuses (status $status)" grep -q 'not with sudo or pkexec' <<<"$out"
check "nothing was installed by those either" test -z "$(find "$m/home" "$m/root" -mindepth 1)"

if ((fails)); then echo "$fails check(s) failed"; exit 1; fi
echo "install.sh test passed"
