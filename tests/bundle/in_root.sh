#!/usr/bin/env bash
# The portable build on a system that has none of its libraries: the tarball
# unpacked as an ordinary user in a minimal Debian root with only a base
# system, Mesa's OpenGL, the X11 client libraries, fontconfig with one font
# and Xvfb (tests/bundle/bundle_root.sh), in a throw-away overlay and a
# private mount namespace.
#  - ldd resolves every library in the bundle's lib/korvanteth or, for the
#    ones the bundle does not carry, among the system libraries it allows;
#  - --help and --audit work, with the root's own copies of the carried
#    libraries that fontconfig and Xvfb brought hidden, and the audit says
#    that the kernel module is not part of the portable build;
#  - the window opens on the root's Xvfb and a screenshot of it is not blank.
#
#   in_root.sh <tarball> <release> <pkg-root.sh> <libraries.sh> [screenshot-dir]
set -euo pipefail
tarball="$1"
release="$2"
pkg_root="$3"
libraries="$4"
shots="${5:-}"
here="$(cd "$(dirname "$0")" && pwd)"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: the portable build's root test needs root (chroot, mounts)"
  exit 77
fi
source "$(dirname "$0")/host.sh"
[[ -f $tarball ]] || { echo "FAIL: no portable build at $tarball" >&2; exit 1; }
for tool in xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

layer="$("$here/bundle_root.sh" "$release" "$pkg_root")" || { echo "FAIL: no $release root for the portable build"; exit 1; }
base="$("$pkg_root" --release "$release" --locate)"

work="$(mktemp -d /var/tmp/kv-bundle-root.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
cp "$tarball" "$work/bundle.tar.gz"

export KV_ROOT_PLAYER="$(cd "$(dirname "$0")/../support" && pwd)/root_player.sh"
export KV_SHOTS="${shots:-$work/shots}" KV_BASE="$base" KV_LAYER="$layer" KV_WORK="$work" KV_LIBRARIES="$libraries" KV_RELEASE="$release"
KV_TOP="$(tar -tzf "$tarball" | awk -F/ 'NR == 1 { print $1 }')"
export KV_TOP
unshare --mount --propagation private bash -euo pipefail <<'INNER'
source "$KV_LIBRARIES"
r="$KV_WORK/root"
mount -t overlay overlay -o "lowerdir=$KV_LAYER:$KV_BASE,upperdir=$KV_WORK/upper,workdir=$KV_WORK/overlay-work" "$r"
mount -t proc proc "$r/proc"
mount -t tmpfs -o mode=755 tmpfs "$r/run"

fails=0
check() { # <description> <command...>: the command's success is the check
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fails=$((fails + 1)); fi
}
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
source "$KV_ROOT_PLAYER"
add_player "$r"
echo "== Debian $(cat "$r/etc/debian_version") root, glibc $(in_root ldd --version | head -n1 | awk '{print $NF}')"

# The build's libraries the root has at all: only those fontconfig and Xvfb
# pulled in themselves may be there.
libdir=/usr/lib/x86_64-linux-gnu
present=()
for soname in "${KV_CARRIED_LIBRARIES[@]}"; do
  [[ -e $r$libdir/$soname ]] && present+=("$soname")
done
echo "root's own copies of carried libraries: ${present[*]:-none}"
for soname in "${present[@]}"; do
  case "$soname" in
    libfreetype.so.6 | libpng16.so.16 | libbrotlidec.so.1 | libbrotlicommon.so.1) ;;
    *) echo "FAIL: the root has $soname, which no package of its list should bring"; fails=$((fails + 1)) ;;
  esac
done

cp "$KV_WORK/bundle.tar.gz" "$r/home/player/"
as_player tar -xzf /home/player/bundle.tar.gz -C /home/player
prog="/home/player/$KV_TOP/bin/korvanteth"
bundle_lib="/home/player/$KV_TOP/lib/korvanteth"

echo "== ldd $prog"
ldd_out="$(as_player ldd "$prog" 2>&1)" || { echo "$ldd_out"; echo "FAIL: ldd failed"; fails=$((fails + 1)); }
printf '%s\n' "$ldd_out" | sed 's/ (0x[0-9a-f]*)$//'
declare -A resolved=()
while read -r line; do
  [[ -n $line ]] || continue
  soname="${line%% *}"
  soname="${soname##*/}"
  path=""
  [[ $line == *" => "* ]] && { path="${line#* => }"; path="${path%% (*}"; }
  # ldd names the bundle's libraries through $ORIGIN (".../bin/../lib/...").
  if [[ $path == /* ]]; then
    path="$(realpath -ms "$r$path")"
    path="${path#"$r"}"
  fi
  resolved[$soname]="$path"
  if [[ $path == "not found" ]]; then
    echo "FAIL: $soname is not found"; fails=$((fails + 1))
  elif [[ $path == "$bundle_lib"/* ]]; then
    :
  else
    allowed=0
    for s in "${KV_SYSTEM_LIBRARIES[@]}"; do [[ $s == "$soname" ]] && allowed=1; done
    ((allowed)) || { echo "FAIL: $soname resolves to $path, outside the bundle, and is no allowed system library"; fails=$((fails + 1)); }
  fi
done <<<"$ldd_out"
for soname in "${KV_CARRIED_LIBRARIES[@]}"; do
  check "$soname resolves inside the bundle" test "${resolved[$soname]:-}" == "$bundle_lib/$soname"
done

# From here on the root's own copies are hidden: the program must not need them.
for soname in "${present[@]}"; do
  mount --bind /dev/null "$(readlink -f "$r$libdir/$soname")"
done

echo "== korvanteth --help"
set +e
help="$(as_player "$prog" --help 2>&1)"; help_status=$?
set -e
printf '%s\n' "$help" | head -n 3
check "--help exits 0 (status $help_status)" test "$help_status" -eq 0
check "--help starts with the banner" grep -q '^Korvanteth v[0-9.]* — Pure ' <<<"$help"

echo "== korvanteth --audit"
set +e
audit="$(cd / && as_player "$prog" --audit 2>&1)"; audit_status=$?
set -e
printf '%s\n' "$audit" | sed -n '1,4p'
check "--audit exits 0 (status $audit_status)" test "$audit_status" -eq 0
check "--audit prints its report" grep -q '^Korvanteth v3 Linux Latency Audit:$' <<<"$audit"
check "--audit says the kernel module is not part of the portable build" \
  grep -q 'The kernel module is not part of the portable build' <<<"$audit"

for soname in "${present[@]}"; do umount "$(readlink -f "$r$libdir/$soname")"; done

echo "== the window under the root's Xvfb"
mkfifo "$KV_WORK/displayfd"
chroot --userspec=player:player "$r" env -i PATH=/usr/bin:/bin HOME=/home/player \
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp -noreset 3>"$KV_WORK/displayfd" 2>"$KV_WORK/xvfb.log" &
xvfb_pid=$!
number=""
read -r -t 60 number <"$KV_WORK/displayfd" || true
if [[ -z $number ]]; then
  cat "$KV_WORK/xvfb.log"
  echo "FAIL: the root's Xvfb reported no display"; exit 1
fi
display=":$number"
echo "Xvfb on $display"
# Software rendering of the frosted glass costs seconds a frame on a busy
# machine: the frost is off, the rest is the default look.
mkdir -p "$r/home/player/.config/glimmerhold"
printf '{"glass_blur": 0}\n' >"$r/home/player/.config/glimmerhold/config_v3.json"
chroot "$r" chown -R player:player /home/player/.config
chroot --userspec=player:player "$r" env -i PATH=/usr/bin:/bin HOME=/home/player USER=player \
  XDG_RUNTIME_DIR=/run/user/1000 LC_ALL=C.UTF-8 DISPLAY="$display" LIBGL_ALWAYS_SOFTWARE=1 \
  "$prog" >"$KV_WORK/gui.log" 2>&1 &
gui_pid=$!
stop_all() {
  kill "$gui_pid" 2>/dev/null || true
  wait "$gui_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
# The host's X tools reach the root's Xvfb through its abstract socket.
window=""
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)) && kill -0 "$gui_pid" 2>/dev/null; do
  window="$(DISPLAY="$display" timeout 5 xdotool search --name 'Korvanteth v3' 2>/dev/null | head -n1 || true)"
  [[ -n $window ]] && break
  sleep 0.3
done
if [[ -z $window ]]; then
  tail -n 20 "$KV_WORK/gui.log"
  stop_all
  echo "FAIL: no window titled \"Korvanteth v3\" appeared on $display within 120 s"; exit 1
fi
echo "window $window"
# Painted once the screenshot has many colours and a real spread of them.
colours=0 deviation=0
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)); do
  if DISPLAY="$display" timeout 20 import -window "$window" "$KV_WORK/shot.png" 2>/dev/null; then
    read -r colours deviation < <(convert "$KV_WORK/shot.png" -format '%k %[fx:int(standard_deviation*1000)]\n' info: 2>/dev/null || echo "0 0")
    ((colours >= 200 && deviation >= 20)) && break
  fi
  sleep 0.5
done
size="$(convert "$KV_WORK/shot.png" -format '%wx%h' info: 2>/dev/null || echo none)"
echo "screenshot: $size, $colours colours, standard deviation $deviation/1000"
mkdir -p "$KV_SHOTS"
cp "$KV_WORK/shot.png" "$KV_SHOTS/bundle-$KV_RELEASE.png" 2>/dev/null || true
check "the window is 1397x761" test "$size" == 1397x761
check "the screenshot is not blank (>= 200 colours, spread >= 0.020)" test "$colours" -ge 200 -a "$deviation" -ge 20
check "the program still runs" kill -0 "$gui_pid"
stop_all
if ((fails)); then tail -n 20 "$KV_WORK/gui.log"; fi

umount "$r/run" "$r/proc" "$r"
if ((fails)); then echo "$fails check(s) failed"; exit 1; fi
INNER
echo "portable build in the $release root: passed"
