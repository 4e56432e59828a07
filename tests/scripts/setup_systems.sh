#!/usr/bin/env bash
# scripts/setup.sh on other systems and with a failing apt, through its seams:
# KV_OS_ROOT for the os-release it reads, and fake dpkg-query, apt-get and id
# first on PATH (apt-get records its calls and fails or succeeds as told).
#
#   setup_systems.sh <source-dir>
source "$(dirname "$0")/lib.sh"
setup="$src/scripts/setup.sh"

fake="$work/bin"
mkdir -p "$fake"
# Root, so that setup.sh goes as far as installing.
printf '#!/bin/sh\necho 0\n' >"$fake/id"
# KV_FAKE_INSTALLED=all: every package is installed; else none is.
cat >"$fake/dpkg-query" <<'SH'
#!/bin/sh
[ "$KV_FAKE_INSTALLED" = all ] && printf 'install ok installed' && exit 0
exit 1
SH
# apt-get: records its arguments; KV_FAKE_APT=broken fails the install as apt
# does on unmet dependencies (the explanation on standard output, the verdict
# on standard error).
cat >"$fake/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$KV_FAKE_CALLS"
if [ "$1" = install ] && [ "$KV_FAKE_APT" = broken ]; then
  echo "Some packages could not be installed."
  echo "The following packages have unmet dependencies:"
  echo " libimgui-dev : Depends: libimgui1.86 (= 1.86-1) but it is not going to be installed"
  echo "E: Unable to correct problems, you have held broken packages." >&2
  exit 100
fi
exit 0
SH
chmod 755 "$fake"/*

# os <name> <os-release text>: a root with that os-release.
os() {
  mkdir -p "$work/os/$1/etc"
  printf '%s\n' "$2" >"$work/os/$1/etc/os-release"
}
os arch 'NAME="Arch Linux"
PRETTY_NAME="Arch Linux"
ID=arch'
os fedora 'NAME="Fedora Linux"
PRETTY_NAME="Fedora Linux 41 (Workstation Edition)"
ID=fedora'
os steamos 'NAME="SteamOS"
PRETTY_NAME="SteamOS"
ID=steamos
ID_LIKE=arch'
os ubuntu 'PRETTY_NAME="Ubuntu 24.04.1 LTS"
NAME="Ubuntu"
ID=ubuntu
ID_LIKE=debian'
os zorin 'PRETTY_NAME="Zorin OS 17.2"
ID=zorin
ID_LIKE=ubuntu'
os debian 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"
ID=debian
VERSION_CODENAME=trixie'
mkdir -p "$work/os/none"

# run <case> <os> <installed> <apt> [setup options...]: setup.sh with the fakes;
# its output in $work/<case>.out, its status in $status, apt's calls in
# $work/<case>.calls.
run() {
  local name="$1" os="$2" installed="$3" apt="$4"
  shift 4
  : >"$work/$name.calls"
  status=0
  env PATH="$fake:$PATH" KV_OS_ROOT="$work/os/$os" KV_FAKE_INSTALLED="$installed" KV_FAKE_APT="$apt" \
    KV_FAKE_CALLS="$work/$name.calls" LC_ALL=C bash "$setup" "$@" >"$work/$name.out" 2>&1 || status=$?
}

# Systems without apt: the system named, the portable build pointed to, a
# non-zero status, and apt never called.
for case in "arch|Arch Linux" "fedora|Fedora Linux 41 (Workstation Edition)" "steamos|SteamOS"; do
  os="${case%%|*}" name="${case#*|}"
  run "$os" "$os" none ok
  ((status)) && pass "$os: non-zero status" || fail "$os: setup.sh exited 0"
  expect_in "$os: names the system" "$work/$os.out" "this system is $name"
  expect_in "$os: points to the bundle script" "$work/$os.out" "./scripts/bundle.sh"
  expect_in "$os: names the tarball" "$work/$os.out" "build-bundle/korvanteth-<version>-x86_64.tar.gz"
  expect_in "$os: names its installer" "$work/$os.out" "./install.sh"
  [[ ! -s $work/$os.calls ]] && pass "$os: apt-get not run" || fail "$os: apt-get run: $(cat "$work/$os.calls")"
done
# No os-release: apt decides. Without it (a PATH of the few tools setup.sh
# runs, apt not among them) the portable build is pointed to; with it, tried.
bare="$work/bare"
mkdir -p "$bare"
for tool in bash grep cat dirname mktemp rm tail head; do ln -s "$(command -v "$tool")" "$bare/$tool"; done
cp "$fake/id" "$bare/"
status=0
env -i PATH="$bare" KV_OS_ROOT="$work/os/none" LC_ALL=C "$bare/bash" "$setup" >"$work/none.out" 2>&1 || status=$?
((status)) && pass "no os-release, no apt: non-zero status" || fail "no os-release, no apt: setup.sh exited 0"
expect_in "no os-release, no apt: says so" "$work/none.out" "this system has no /etc/os-release and no apt-get"
expect_in "no os-release, no apt: points to the bundle script" "$work/none.out" "./scripts/bundle.sh"
run none-apt none none ok
((status == 0)) && pass "no os-release, apt present: installs with apt" || fail "no os-release, apt present: exit $status"
expect_in "no os-release, apt present: says it tries" "$work/none-apt.out" \
  "this system has no /etc/os-release: trying Debian's package names"

# Ubuntu and its relatives (ID_LIKE=debian or ubuntu) have apt: setup.sh tries Debian's
# names there and says so; with everything present it is silent.
run ubuntu ubuntu none ok
((status == 0)) && pass "ubuntu: installs with apt" || fail "ubuntu: exit $status"
expect_in "ubuntu: says it tries Debian's package names" "$work/ubuntu.out" "this system is Ubuntu 24.04.1 LTS: trying Debian's package names"
grep -q '^install .*libimgui-dev' "$work/ubuntu.calls" && pass "ubuntu: apt-get install ran" ||
  fail "ubuntu: no apt-get install: $(cat "$work/ubuntu.calls")"
run zorin zorin none ok
((status == 0)) && pass "zorin (ID_LIKE=ubuntu): installs with apt" || fail "zorin: exit $status"
expect_in "zorin: says it tries Debian's package names" "$work/zorin.out" "this system is Zorin OS 17.2: trying"
for os in ubuntu debian; do
  run "$os-present" "$os" all ok
  if ((status == 0)) && [[ ! -s $work/$os-present.out && ! -s $work/$os-present.calls ]]; then
    pass "$os: silent and touches nothing when everything is present"
  else
    fail "$os with everything present: exit $status, apt calls '$(cat "$work/$os-present.calls")', output:"
    sed 's/^/    | /' "$work/$os-present.out" >&2
  fi
done

# A failing apt: its own explanation is shown, and the failed step named.
run broken debian none broken
((status)) && pass "broken apt: non-zero status" || fail "broken apt: setup.sh exited 0"
expect_in "broken apt: names the failed command" "$work/broken.out" "apt-get install failed"
expect_in "broken apt: shows apt's unmet dependency" "$work/broken.out" \
  "libimgui-dev : Depends: libimgui1.86 (= 1.86-1) but it is not going to be installed"
expect_in "broken apt: shows apt's verdict" "$work/broken.out" "E: Unable to correct problems"
finish
