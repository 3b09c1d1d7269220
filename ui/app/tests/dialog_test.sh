# The page's file picker: a native file chooser titled as the page asked; the
# chosen file's path comes back to the page, and a cancelled chooser answers null.
mkdir -p "$WORK/pick"
echo data >"$WORK/pick/chosen file.txt"
start_shell
out="$WORK/shell.out"
send_engine '{"type":"test_dialog"}'
i=0; while [ -z "$(window_of 'Pick a file to send')" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
dialog=$(window_of 'Pick a file to send')
[ -n "$dialog" ] || fail "no file chooser window"
xdotool windowactivate --sync "$dialog" 2>/dev/null
sleep 0.5
xdotool key ctrl+l
sleep 0.3
xdotool type --delay 10 "$WORK/pick/chosen file.txt"
sleep 0.3
xdotool key Return
wait_for "$out" '"what":"dialog"' 10 || fail "picker did not answer"
grep '"what":"dialog"' "$out" | grep -q "\"v\":\"$WORK/pick/chosen file.txt\"" || fail "picked path: $(grep '"what":"dialog"' "$out")"

send_engine '{"type":"test_dialog"}'
i=0; while [ -z "$(window_of 'Pick a file to send')" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
dialog=$(window_of 'Pick a file to send')
[ -n "$dialog" ] || fail "no second file chooser window"
xdotool windowactivate --sync "$dialog" 2>/dev/null
sleep 0.5
xdotool key Escape
i=0; while [ "$(grep -c '"what":"dialog"' "$out")" -lt 2 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
grep '"what":"dialog"' "$out" | tail -1 | grep -q '"v":null' || fail "cancel did not answer null: $(grep '"what":"dialog"' "$out" | tail -1)"
echo "PASS dialog"
