# Both channels at the top rate (10000 presses/s each) for 20 s while a
# second process opens, reads and closes the node (and reads the module's
# devices) in a loop and a third hammers KV_IOC_SET_V2 with hostile records:
# the guest keeps answering, the owner keeps the engine and its counts, the
# kernel log stays clean and no key stays down.
source "$KV_VM_HELPERS/scenarios/lib.sh"

HOLD=20

# uptime_cs: the guest's uptime in hundredths of a second, without a process.
uptime_cs() {
  local up
  read -r up _ </proc/uptime
  echo "${up/./}"
}

load_kmod
start_trigger
start_kernel_cli --profile raw --kps 10000 --dual-channel

step "$HOLD s at 2 x 10000/s with a reader loop and a record hammer"
trig press $BTN_EXTRA
"$KVVM_TOOL" kmod-churn /dev/korvanteth "$HOLD" "$KBD" "$MOUSE" >/tmp/churn.out 2>&1 &
churn=$!
kv_pids+=($churn)
(
  end=$((SECONDS + HOLD))
  status=0
  for ((seed = 1; SECONDS < end; seed++)); do
    "$KVVM_TOOL" kmod-hostile /dev/korvanteth 300 "$seed" || status=1
  done
  exit $status
) >/tmp/hammer.out 2>&1 &
hammer=$!
kv_pids+=($hammer)
# The guest's own pulse: the longest stretch in which this shell got no turn.
start="$(uptime_cs)"
last="$start"
worst=0
now="$start"
while ((now - start < HOLD * 100)); do
  nap 0.25
  now="$(uptime_cs)"
  ((now - last > worst)) && worst=$((now - last))
  last="$now"
done
# The last telemetry line while the trigger is still held.
grep 'active=' /tmp/cli.out | tail -n1 >/tmp/held.txt
trig release $BTN_EXTRA
wait "$churn"
churn_status=$?
wait "$hammer"
hammer_status=$?
echo "longest pause of the guest's shell: $((worst * 10)) ms"
sed 's/^/  | /' /tmp/churn.out
awk '/^hostile/ { n++; last = $0 } !/^hostile/ { print "  | " $0 } END { print "  | " n " hostile runs, the last: " last }' /tmp/hammer.out
echo "the telemetry at the end of the hold:"
sed 's/^/  | /' /tmp/held.txt

# Every check runs and reports; the scenario fails at the end if any did.
problems=()
problem() { echo "FAIL: $*"; problems+=("$*"); }
dmesg >/tmp/dmesg.after 2>/dev/null
bad="$(grep -E "$KERNEL_LOG_TROUBLE" /tmp/dmesg.after | grep -vxF -f /tmp/dmesg.before || true)"
[[ -z $bad ]] || { echo "$bad" | head -n 40; problem "the kernel log shows trouble"; }
((churn_status == 0)) || problem "the reader loop failed"
((hammer_status == 0)) || problem "a hostile run saw an answer it should not"
grep -q 'Device or resource busy' /tmp/hammer.out || problem "no hostile record was refused with EBUSY while --cli owned the engine"
((worst <= 500)) || problem "the guest's shell went $((worst * 10)) ms without a turn"
rate="$(awk '{ print $2 }' /tmp/held.txt)"
if [[ -z $rate ]] || ! grep -q 'active=true' /tmp/held.txt; then
  problem "--cli's engine was not firing at the end of the hold"
elif ((${rate%.*} <= 0)); then
  # How fast is not asked here: an emulated guest on a loaded host sets that.
  problem "--cli reported $rate edges/s at the end of the hold"
else
  pass "the owner kept firing at $rate edges/s"
fi

step "after the release"
for ((i = 0; i < 50; i++)); do
  tail -n1 /tmp/cli.out | grep -q 'active=false' && break
  nap 0.1
done
tail -n1 /tmp/cli.out | grep -q 'active=false' || { tail -n3 /tmp/cli.out; problem "the engine still fires after the release"; }
(nothing_held "$KBD" "$MOUSE") || problem "a key stays down after the release"
stop_cli TERM
(nothing_held "$KBD" "$MOUSE") || problem "a key stays down after --cli ended"
(devices_kept "after the stress") || problem "the module's devices did not stay"
((${#problems[@]} == 0)) || fail "${#problems[@]} problems: $(IFS=';'; echo "${problems[*]}")"
kernel_log_clean
unload_kmod
pass "nothing held, clean kernel log, clean unload"
