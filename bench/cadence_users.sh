#!/bin/bash
# The cadence and trigger-to-fire tables as root and as a desktop user, in one
# run: bench_cadence as root, then as the unprivileged user `nobody` with a
# stand-in RealtimeKit on a private system bus granting the worker its
# real-time priority, then as `nobody` with no RealtimeKit at all (the worker
# runs at normal priority and says so).
#
#   bench/cadence_users.sh [build-dir] [bench_cadence arguments...]
#
# Run as root (the stand-in grants priorities, and setpriv changes user).
# Needs dbus-daemon and setpriv (util-linux). Everything it starts is stopped
# on exit.
set -euo pipefail

build=${1:-build}
shift || true
cadence="$build/bench/bench_cadence"
standin="$build/bench/bench_rtkit_standin"
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for f in "$cadence" "$standin"; do [ -x "$f" ] || { echo "missing $f (build the bench targets)" >&2; exit 2; }; done
cadence=$(realpath "$cadence")
standin=$(realpath "$standin")

dir=$(mktemp -d /tmp/kv-cadence-users.XXXXXX)
chmod 755 "$dir"
bus_pid=""
kit_pid=""
cleanup() {
  [ -n "$kit_pid" ] && kill "$kit_pid" 2>/dev/null && wait "$kit_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# A private bus that, like the system bus, lets any user connect and call.
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=1 >"$dir/address" &
bus_pid=$!
for _ in $(seq 100); do [ -s "$dir/address" ] && break; sleep 0.05; done
[ -s "$dir/address" ] || { echo "dbus-daemon did not start" >&2; exit 1; }
address="unix:path=$dir/bus"

"$standin" "$address" >"$dir/kit.out" 2>"$dir/kit.log" &
kit_pid=$!
for _ in $(seq 100); do grep -q ready "$dir/kit.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$dir/kit.out" || { echo "stand-in RealtimeKit did not start" >&2; cat "$dir/kit.log" >&2; exit 1; }

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all "$@"
}

echo "=== root ==="
(cd "$dir" && DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/none" "$cadence" "$@")
echo
echo "=== nobody, stand-in RealtimeKit on the system bus ==="
(cd "$dir" && as_nobody env DBUS_SYSTEM_BUS_ADDRESS="$address" "$cadence" "$@")
echo
echo "=== nobody, no RealtimeKit ==="
(cd "$dir" && as_nobody env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/none" "$cadence" "$@")
