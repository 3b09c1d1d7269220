# The page's file picker: a native file chooser titled as the page asked; the
# chosen file's path comes back to the page, and a cancelled chooser answers null.
mkdir -p "$WORK/pick"
echo data >"$WORK/pick/chosen file.txt"
start_shell
out="$WORK/shell.out"
answers() { grep -c '"what":"dialog"' "$out"; }

# open_chooser: asks the page for a picker and waits until its window is mapped.
open_chooser() {
  send_engine '{"type":"test_dialog"}'
  i=0; while [ -z "$(window_of 'Pick a file to send')" ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i+1)); done
  dialog=$(window_of 'Pick a file to send')
  [ -n "$dialog" ] || fail "no file chooser window"
}

# answer_chooser N KEYS...: sends KEYS to the chooser until the page has heard
# N answers. A chooser that is mapped may not have realised its entry yet (slow
# under the sanitizers), and keys sent before that are dropped; so each round
# waits, and a round whose keys were lost is simply played again.
answer_chooser() {
  want=$1; shift
  round=0
  while [ "$(answers)" -lt "$want" ] && [ $round -lt 4 ]; do
    dialog=$(window_of 'Pick a file to send')
    if [ -n "$dialog" ]; then
      timeout 5 xdotool windowactivate --sync "$dialog" 2>/dev/null || true
      sleep $((round + 1))
      "$@"
    fi
    i=0; while [ "$(answers)" -lt "$want" ] && [ $i -lt 80 ]; do sleep 0.1; i=$((i+1)); done
    round=$((round + 1))
  done
  [ "$(answers)" -ge "$want" ]
}

type_path() {
  xdotool key ctrl+l
  sleep 0.5
  # Ctrl+L on a shown location entry selects what it holds, so a retried round
  # replaces the partial text of a lost one.
  xdotool key ctrl+a
  xdotool type --delay 20 "$WORK/pick/chosen file.txt"
  sleep 0.5
  xdotool key Return
}

open_chooser
answer_chooser 1 type_path || fail "picker did not answer"
grep '"what":"dialog"' "$out" | head -1 | grep -q "\"v\":\"$WORK/pick/chosen file.txt\"" || fail "picked path: $(grep '"what":"dialog"' "$out")"

open_chooser
answer_chooser 2 xdotool key Escape || fail "cancel did not answer"
grep '"what":"dialog"' "$out" | tail -1 | grep -q '"v":null' || fail "cancel did not answer null: $(grep '"what":"dialog"' "$out" | tail -1)"
echo "PASS dialog"
