# The keeper's devices as the real kernel shows them, and whom it lends them
# to: its keyboard declares only the keys the program can bind (nothing
# logind acts on from any keyboard, like power or suspend), and it lends its
# devices only while its session (a stand-in logind on a private bus, as the
# system bus) is in front and unlocked.
source "$KV_VM_HELPERS/scenarios/lib.sh"

start_logind
socket="$XDG_RUNTIME_DIR/korvanteth-v3-keeper.sock"

step "the keeper's keyboard declares the bindable keys and nothing else"
start_keeper
# Esc to Right Shift, Left Alt to F10, F11, F12, Right Ctrl, Right Alt, Home
# to Delete, Pause: the keys of the name table, as the module's keyboard.
expected=""
for range in 1-54 56-68 87-88 97-97 100-100 102-111 119-119; do
  for ((c = ${range%-*}; c <= ${range#*-}; c++)); do expected+="${expected:+ }$c"; done
done
bits="$("$KVVM_TOOL" keybits "$KBD")" || fail "cannot read the key bits of \"$KBD\""
for code in 99 116 142 143 205; do # SysRq, Power, Sleep, WakeUp, Suspend
  [[ " $bits " != *" $code "* ]] || fail "\"$KBD\" declares key $code; its keys: $bits"
done
[[ $bits == "$expected" ]] || fail "\"$KBD\" declares: $bits
expected: $expected"
mouse_bits="$("$KVVM_TOOL" keybits "$MOUSE")" || fail "cannot read the key bits of \"$MOUSE\""
[[ $mouse_bits == "272 273 274 275 276" ]] || fail "\"$MOUSE\" declares: $mouse_bits"
pass "keyboard: $(wc -w <<<"$bits") keys, no power, sleep, wake-up, suspend or SysRq; mouse: $mouse_bits"

# lends <want> <what>: waits until the keeper answers K with <want> ("O fd": lent).
lends() {
  local i got
  for ((i = 0; i < 100; i++)); do
    got="$("$KVVM_TOOL" keeper-ask "$socket" K)"
    [[ $got == "$1" ]] && return 0
    nap 0.1
  done
  fail "the keeper answered K with \"$got\" $2, expected \"$1\""
}
# session <active> <locked>: sets the stand-in's session and waits until it was announced.
session() {
  echo "$1 $2" >&5
  wait_line /tmp/logind.out "^set $1 $2\$" 10 || harness_fail "the stand-in logind did not announce $1 $2"
}

step "the keeper lends only to an active, unlocked session"
lends "O fd" "in an active, unlocked session"
session 1 1
lends "S" "behind the lock screen"
[[ "$("$KVVM_TOOL" keeper-ask "$socket" M)" == "S" ]] || fail "the keeper lent its mouse behind the lock screen"
session 1 0
lends "O fd" "once unlocked"
session 0 0
lends "S" "while another session is in front"
session 1 0
lends "O fd" "back in front"
[[ "$("$KVVM_TOOL" keeper-ask "$socket" P)" == "B" ]] || fail "the keeper's status answer changed"
pass "lent in front and unlocked, refused (S) when locked or switched away"
