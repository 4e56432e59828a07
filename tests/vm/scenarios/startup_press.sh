# A trigger press made as soon as --cli has printed its start line must fire:
# the start line promises an engine that already watches the trigger. Several
# rounds, since a lost press here would be a race in the start-up.
source "$KV_VM_HELPERS/scenarios/lib.sh"

start_keeper
start_trigger
rounds=5
for ((r = 1; r <= rounds; r++)); do
  start_record /tmp/rec$r.txt 60 "$KBD"
  start_cli --single-channel --kps 50
  trig press $BTN_EXTRA
  nap 1
  trig release $BTN_EXTRA
  nap 0.3
  stop_cli TERM
  stop_record
  presses="$(count_events /tmp/rec$r.txt "$KBD" $KEY_F 1)"
  echo "round $r: $presses KEY_F presses"
  ((presses > 0)) || fail "round $r of $rounds: a trigger press made right after the start line fired nothing in 1 s"
done
pass "every press right after the start line fired"
