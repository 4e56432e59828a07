#!/usr/bin/env bash
# Installs Korvanteth's portable build for the current user, and the few
# system files it needs in /etc (the only place that stays writable on
# SteamOS, Bazzite and Fedora's atomic desktops, whose /usr is read-only).
#
#   ./install.sh               install (or reinstall over an earlier install)
#   ./install.sh --uninstall   remove exactly what the install put there (also
#                              ~/.local/lib/korvanteth/install.sh --uninstall)
#
# Run it as your own user, not with sudo: it asks for the password itself
# (pkexec, else sudo) for the system files only.
#
# For the current user (under $HOME):
#   ~/.local/lib/korvanteth/            the program, its libraries and their licences,
#                                       this script
#   ~/.local/bin/korvanteth             a link to the program
#   ~/.local/share/applications/io.github.korvanteth.Korvanteth.desktop
#   ~/.local/share/icons/hicolor/scalable/apps/io.github.korvanteth.Korvanteth.svg
#   ~/.config/systemd/user/korvanteth-keeper.service
#   ~/.local/lib/korvanteth/install-manifest   what was installed, for --uninstall
# For the system (after the password):
#   /etc/udev/rules.d/70-korvanteth-uaccess.rules, 90-korvanteth-uinput.rules
#   /etc/libinput/local-overrides.quirks  a delimited section appended; other
#                                         entries there are left as they are
#   /etc/korvanteth/portable-install      which of these folders and files it made
#
# For tests: --root DIR puts the system files under DIR instead of /, and
# KV_INSTALL_ELEVATE=never installs them without asking (into a root you own).
set -euo pipefail
umask 022

die() { echo "install.sh: $*" >&2; exit 1; }
say() { echo "install.sh: $*"; }

APP_ID=io.github.korvanteth.Korvanteth
BEGIN_MARK="# >>> korvanteth portable build (install.sh --uninstall removes this section)"
END_MARK="# <<< korvanteth portable build"
RULES=(70-korvanteth-uaccess.rules 90-korvanteth-uinput.rules)

# Paths go into a desktop entry, a systemd unit and the manifest: only
# characters that need no quoting in any of them.
safe_path() { [[ $1 == /* && $1 =~ ^[A-Za-z0-9._/+@-]+$ && $1 != *//* && $1 != */../* && $1 != */.. ]]; }

usage() { echo "usage: install.sh [--uninstall] [--root DIR]" >&2; exit 2; }

action=install
sysroot=/
while (($#)); do
  case "$1" in
    --uninstall) action=uninstall; shift ;;
    --root) (($# >= 2)) || usage; sysroot="$2"; shift 2 ;;
    # The privileged half, run through pkexec or sudo: <action> <root> <bundle>.
    --system) (($# == 4)) || usage; action="system-$2"; sysroot="$3"; bundle_arg="$4"; shift 4 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
safe_path "$sysroot" || die "the system root '$sysroot' is not an absolute path of plain characters"
[[ -d $sysroot ]] || die "the system root $sysroot is not a folder"
sysroot_arg="$sysroot"
sysroot="${sysroot%/}"

# ---- the system half (as root) ------------------------------------------------

sys_manifest() { printf '%s\n' "$sysroot/etc/korvanteth/portable-install"; }

# The folders and files this install made, from the root-owned record; only
# the fixed names below are ever acted on.
sys_known() {
  local rel
  for rel in /etc/udev /etc/udev/rules.d /etc/libinput /etc/libinput/local-overrides.quirks; do
    printf '%s\n' "$rel"
  done
}
sys_recorded() { # <path relative to the root>: whether the record names it
  local f
  f="$(sys_manifest)"
  [[ -f $f ]] && grep -qxF -- "$1" "$f"
}

# The quirks file without our section.
strip_section() { # <file>
  awk -v b="$BEGIN_MARK" -v e="$END_MARK" '
    $0 == b { skip = 1; next }
    skip && $0 == e { skip = 0; next }
    !skip { print }' "$1"
}

write_replacing() { # <file> <content>: through a temporary twin and a rename
  local file="$1" tmp
  tmp="$(mktemp "$file.korvanteth.XXXXXX")"
  printf '%s' "$2" >"$tmp"
  if [[ -f $file ]]; then
    # The file keeps its owner and mode.
    chown --reference="$file" "$tmp" 2>/dev/null || true
    chmod --reference="$file" "$tmp"
  else
    chmod 644 "$tmp"
  fi
  mv -f "$tmp" "$file"
}

reload_udev() {
  if command -v udevadm >/dev/null 2>&1 && [[ -S $sysroot/run/udev/control ]]; then
    udevadm control --reload-rules || true
    udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput || true
  fi
}

system_install() {
  local bundle="$1" record=() rel quirks body
  [[ -d $bundle/share/korvanteth ]] || die "no portable build at $bundle"
  # What an earlier install made stays recorded as made by us.
  if [[ -f $(sys_manifest) ]]; then
    while read -r rel; do
      if grep -qxF -- "$rel" <(sys_known); then record+=("$rel"); fi
    done <"$(sys_manifest)"
  fi
  for rel in /etc/udev /etc/udev/rules.d /etc/libinput; do
    if [[ ! -d $sysroot$rel ]]; then
      mkdir -p "$sysroot$rel"
      record+=("$rel")
    fi
  done
  local rule
  for rule in "${RULES[@]}"; do
    install -m 644 "$bundle/share/korvanteth/$rule" "$sysroot/etc/udev/rules.d/$rule"
  done

  quirks="$sysroot/etc/libinput/local-overrides.quirks"
  body=""
  if [[ -f $quirks ]]; then
    body="$(strip_section "$quirks"; printf x)"
    body="${body%x}"
    # A last line without its newline would run into our section.
    [[ -z $body || $body == *$'\n' ]] || body+=$'\n'
  else
    record+=(/etc/libinput/local-overrides.quirks)
  fi
  body+="$BEGIN_MARK"$'\n'
  body+="$(grep -v '^#' "$bundle/share/korvanteth/90-korvanteth.quirks")"$'\n'
  body+="$END_MARK"$'\n'
  write_replacing "$quirks" "$body"

  mkdir -p "$sysroot/etc/korvanteth"
  write_replacing "$(sys_manifest)" "$(printf '%s\n' "${record[@]}" | sort -u)"$'\n'
  reload_udev
  say "installed the udev rules in $sysroot/etc/udev/rules.d and the libinput quirk in $quirks"
}

system_uninstall() {
  local rule rel quirks body
  for rule in "${RULES[@]}"; do
    rm -f "$sysroot/etc/udev/rules.d/$rule"
  done
  quirks="$sysroot/etc/libinput/local-overrides.quirks"
  if [[ -f $quirks ]]; then
    body="$(strip_section "$quirks"; printf x)"
    body="${body%x}"
    if [[ -z ${body//[$' \t\n']/} ]] && sys_recorded /etc/libinput/local-overrides.quirks; then
      rm -f "$quirks"
    elif grep -qxF -- "$BEGIN_MARK" "$quirks"; then
      write_replacing "$quirks" "$body"
    fi
  fi
  # The folders it made, deepest first, when nothing else is in them.
  for rel in /etc/libinput /etc/udev/rules.d /etc/udev; do
    if sys_recorded "$rel"; then rmdir "$sysroot$rel" 2>/dev/null || true; fi
  done
  rm -f "$(sys_manifest)"
  rmdir "$sysroot/etc/korvanteth" 2>/dev/null || true
  reload_udev
  say "removed the udev rules and the libinput quirk section from $sysroot/etc"
}

case "$action" in
  system-install)
    [[ -n ${bundle_arg:-} && $bundle_arg == /* ]] || die "--system needs the bundle's absolute path"
    system_install "$bundle_arg"
    exit 0
    ;;
  system-uninstall)
    system_uninstall
    exit 0
    ;;
  system-*) usage ;;
esac

# ---- the user half ------------------------------------------------------------

if [[ $(id -u) -eq 0 && ( -n ${SUDO_USER:-} || -n ${PKEXEC_UID:-} ) ]]; then
  die "run install.sh as your own user, not with sudo or pkexec: it asks for the password itself"
fi
home="${HOME:-}"
[[ -n $home ]] || die "HOME is not set"
[[ -d $home ]] || die "HOME ($home) is not a folder"
home="$(cd "$home" && pwd -P)" || die "HOME ($HOME) cannot be resolved"
safe_path "$home" || die "HOME ($home) contains characters this installer does not quote; install by hand"

bundle="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
data_home="$home/.local/share"
config_home="$home/.config"
if [[ -n ${XDG_DATA_HOME:-} && $XDG_DATA_HOME == /* ]]; then data_home="$XDG_DATA_HOME"; fi
if [[ -n ${XDG_CONFIG_HOME:-} && $XDG_CONFIG_HOME == /* ]]; then config_home="$XDG_CONFIG_HOME"; fi
safe_path "$data_home" || die "XDG_DATA_HOME ($data_home) contains characters this installer does not quote"
safe_path "$config_home" || die "XDG_CONFIG_HOME ($config_home) contains characters this installer does not quote"

prefix="$home/.local/lib/korvanteth"
program="$prefix/bin/korvanteth"
link="$home/.local/bin/korvanteth"
desktop="$data_home/applications/$APP_ID.desktop"
icon="$data_home/icons/hicolor/scalable/apps/$APP_ID.svg"
unit="$config_home/systemd/user/korvanteth-keeper.service"
manifest="$prefix/install-manifest"

# Runs the system half as root: directly when this already is root, else
# through pkexec (the desktop's password prompt, or a text prompt in a
# terminal), else sudo.
as_root() { # <install|uninstall>
  local self="$bundle/install.sh"
  local args=(--system "$1" "$sysroot_arg" "$bundle")
  if [[ ${KV_INSTALL_ELEVATE:-ask} == never || $(id -u) -eq 0 ]]; then
    bash "$self" "${args[@]}"
  elif command -v pkexec >/dev/null 2>&1; then
    say "asking for the administrator's password (pkexec) to write $sysroot/etc"
    pkexec /bin/bash "$self" "${args[@]}"
  elif command -v sudo >/dev/null 2>&1; then
    say "asking for the administrator's password (sudo) to write $sysroot/etc"
    sudo /bin/bash "$self" "${args[@]}"
  else
    die "neither pkexec nor sudo is there to install the system files; run as root: bash $self ${args[*]}"
  fi
}

# Each made folder and file is recorded as it is made.
made=()
make_dir() { # <dir>: makes it and each missing parent, recording them
  local dir="$1" missing=()
  while [[ ! -d $dir && $dir != / ]]; do
    missing=("$dir" "${missing[@]}")
    dir="$(dirname "$dir")"
  done
  local d
  for d in "${missing[@]}"; do
    mkdir "$d"
    made+=("dir $d")
  done
}
put_file() { # <mode> <content-source> <destination>
  make_dir "$(dirname "$3")"
  install -m "$1" "$2" "$3"
  made+=("file $3")
}

user_uninstall() {
  [[ -f $manifest ]] || return 0
  local kind path entries=()
  mapfile -t entries <"$manifest"
  # Files and links first, then the folders, deepest first. The list is
  # yours and so are these rights: only plain absolute paths are taken.
  local i
  for ((i = ${#entries[@]} - 1; i >= 0; i--)); do
    kind="${entries[i]%% *}"
    path="${entries[i]#* }"
    safe_path "$path" || continue
    case "$kind" in
      file | link) rm -f -- "$path" ;;
    esac
  done
  rm -f -- "$manifest"
  for ((i = ${#entries[@]} - 1; i >= 0; i--)); do
    kind="${entries[i]%% *}"
    path="${entries[i]#* }"
    safe_path "$path" || continue
    if [[ $kind == dir ]]; then rmdir -- "$path" 2>/dev/null || true; fi
  done
}

if [[ $action == uninstall ]]; then
  [[ -f $manifest ]] || die "no install found ($manifest is missing)"
  # The system files first: when the password is refused, everything is
  # still there to try again (this script too, when run from the install).
  as_root uninstall || die "nothing was removed: the system files in $sysroot/etc need the password"
  if command -v systemctl >/dev/null 2>&1; then
    systemctl --user disable --now korvanteth-keeper.service >/dev/null 2>&1 || true
  fi
  user_uninstall
  if command -v systemctl >/dev/null 2>&1; then systemctl --user daemon-reload >/dev/null 2>&1 || true; fi
  say "removed Korvanteth"
  exit 0
fi

[[ $bundle != "$prefix" ]] || die "this is the installed copy: install from the unpacked portable build instead"
for f in bin/korvanteth bin/korvanteth.portable share/korvanteth/korvanteth-keeper.service; do
  [[ -f $bundle/$f ]] || die "this is not a complete portable build: $bundle/$f is missing"
done

# A reinstall starts from a clean slate.
user_uninstall
if [[ -e $link || -L $link ]]; then
  die "$link already exists and is not from this installer; move it away first"
fi

# What was made is recorded even when a later step fails, so that
# --uninstall can take it away again.
tmp="$(mktemp -d)"
write_manifest() {
  rm -rf "$tmp"
  if ((${#made[@]})) && [[ -d $prefix ]]; then
    printf '%s\n' "${made[@]}" >"$manifest"
    chmod 644 "$manifest"
  fi
}
trap write_manifest EXIT

make_dir "$prefix/bin"
make_dir "$prefix/lib/korvanteth"
put_file 755 "$bundle/bin/korvanteth" "$program"
put_file 644 "$bundle/bin/korvanteth.portable" "$prefix/bin/korvanteth.portable"
# This script, so that --uninstall works once the unpacked folder is gone.
put_file 755 "$bundle/install.sh" "$prefix/install.sh"
make_dir "$prefix/licenses"
for f in "$bundle"/licenses/*; do
  [[ -f $f ]] && put_file 644 "$f" "$prefix/licenses/$(basename "$f")"
done
for lib in "$bundle"/lib/korvanteth/*; do
  [[ -f $lib ]] || continue
  put_file 644 "$lib" "$prefix/lib/korvanteth/$(basename "$lib")"
done

make_dir "$(dirname "$link")"
ln -s "$program" "$link"
made+=("link $link")

# The desktop's menu does not look in ~/.local/bin: the entry names the program.
sed "s|^Exec=korvanteth\$|Exec=$program|" "$bundle/share/korvanteth/$APP_ID.desktop" >"$tmp/desktop"
grep -qx "Exec=$program" "$tmp/desktop" || die "the desktop entry has no Exec=korvanteth line to point at $program"
put_file 644 "$tmp/desktop" "$desktop"
put_file 644 "$bundle/share/korvanteth/$APP_ID.svg" "$icon"
sed "s|^ExecStart=/usr/bin/korvanteth |ExecStart=$program |" "$bundle/share/korvanteth/korvanteth-keeper.service" \
  >"$tmp/unit"
grep -qx "ExecStart=$program --keeper" "$tmp/unit" || die "the keeper's unit has no ExecStart line to point at $program"
put_file 644 "$tmp/unit" "$unit"

write_manifest
trap - EXIT
if command -v systemctl >/dev/null 2>&1; then systemctl --user daemon-reload >/dev/null 2>&1 || true; fi

as_root install || die "the system files in $sysroot/etc were not installed (was the password refused?); the program is installed for you: run install.sh again to add them"

say "installed Korvanteth in $prefix (run it as korvanteth, or from the application menu)"
case ":${PATH:-}:" in
  *":$home/.local/bin:"*) ;;
  *) say "note: $home/.local/bin is not on your PATH; the menu entry works regardless" ;;
esac
say "to keep the virtual devices ready before Sober starts: systemctl --user enable --now korvanteth-keeper.service"
say "to read your trigger: sudo usermod -aG input \"\$USER\", then log out and back in (see the README)"
