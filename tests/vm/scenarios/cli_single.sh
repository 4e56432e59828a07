# --cli --single-channel: KEY_F presses on the program's keyboard while the
# trigger (BTN_EXTRA on a separate uinput mouse) is held, none after it is let
# go, F left released, nothing on the mouse.
source "$KV_VM_HELPERS/scenarios/lib.sh"

start_trigger
start_cli --single-channel --kps 100
pass "$(head -n1 /tmp/cli.out)"
fire /tmp/rec.txt 2
summarize /tmp/rec.txt

t_press="$(first_event_ms /tmp/rec.txt "$TRIG" $BTN_EXTRA 1)"
t_release="$(first_event_ms /tmp/rec.txt "$TRIG" $BTN_EXTRA 0)"
[[ -n $t_press && -n $t_release ]] || fail "the recorder missed the trigger's own press or release"
presses="$(count_events /tmp/rec.txt "$KBD" $KEY_F 1)"
releases="$(count_events /tmp/rec.txt "$KBD" $KEY_F 0)"
first="$(first_event_ms /tmp/rec.txt "$KBD" $KEY_F 1)"
last="$(last_event_ms /tmp/rec.txt "$KBD" $KEY_F 1)"
((presses > 0)) || fail "no KEY_F press arrived on \"$KBD\" while the trigger was held"
((first >= t_press)) || fail "a KEY_F press (at $first ms) came before the trigger press ($t_press ms)"
# 2 s at about 100 per second; emulated time is slow, so only the order of magnitude counts.
((presses >= 20 && presses <= 400)) || fail "$presses KEY_F presses in 2 s at --kps 100"
# The release reaches the engine through the watcher; a slow guest gets a second.
((last <= t_release + 1000)) || fail "KEY_F still pressed at $last ms, $((last - t_release)) ms after the trigger release"
same_count /tmp/rec.txt "$KBD" $KEY_F || fail "$presses KEY_F presses but $releases releases"
edges_alternate /tmp/rec.txt "$KBD" $KEY_F || fail "KEY_F edges out of order"
[[ $(keys_at_end /tmp/rec.txt "$KBD") == "" ]] || fail "keys still down on \"$KBD\": $(keys_at_end /tmp/rec.txt "$KBD")"
mouse="$(count_events /tmp/rec.txt "$MOUSE" $BTN_LEFT 1)"
((mouse == 0)) || fail "$mouse BTN_LEFT presses on the mouse with --single-channel"
pass "$presses KEY_F presses between ${first} and ${last} ms (trigger held ${t_press}..${t_release} ms), F released, mouse silent"

grep -Eq '^\[telemetry\] +[0-9]+ edges/s \| p50 +[0-9.]+ µs \| p95 +[0-9.]+ µs \| max +[0-9.]+ µs \| t2f +[0-9]+ µs \(min +[0-9]+\) \| missed [0-9]+ \| active=true$' /tmp/cli.out ||
  { explain_output /tmp/cli.out; fail "no telemetry line with active=true while firing"; }
stop_cli INT
tail -n1 /tmp/cli.out | grep -q 'active=false' || fail "the last telemetry line is not active=false: $(tail -n1 /tmp/cli.out)"
pass "telemetry lines well formed; SIGINT ends --cli with status 0"
