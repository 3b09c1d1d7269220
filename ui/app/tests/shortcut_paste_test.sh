# Super+Shift+V typed through XTest while another window is in front: the window
# comes up, the page hears open-history, the paste command puts the history item
# on the clipboard, hides the window, re-activates the other window and types
# Ctrl+V into it.
start_shell
out="$WORK/shell.out"
grep -q '^SHORTCUT-GRAB ok' "$out" || fail "shortcut not grabbed"
send_engine '{"history":[{"id":1,"text":"pasted-from-history 42"}]}'
start entry "$MF_ENTRY" 60
wait_for "$WORK/entry.out" '^MAPPED' 10 || fail "entry window did not map"
entry_win=$(window_of PasteTarget)
timeout 5 xdotool windowactivate --sync "$entry_win" 2>/dev/null || true
sleep 0.3
active=$(xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //')
[ "$active" = "$(printf '0x%x' "$entry_win")" ] || fail "entry window not active ($active)"

xdotool key super+shift+v
wait_for "$out" '^SHORTCUT' 10 || fail "shortcut did not fire"
wait_for "$out" '"event":"open-history"' 10 || fail "open-history not emitted"
wait_for "$out" '"what":"paste"' 10 || fail "paste not answered"
grep '"what":"paste"' "$out" | grep -q '"copied":true' || fail "not copied: $(grep paste "$out")"
grep '"what":"paste"' "$out" | grep -q '"pasted":true' || fail "not pasted"
grep '"what":"paste"' "$out" | grep -q '"needs_permission":false' || fail "permission asked"
wait_for "$WORK/entry.out" '^TEXT pasted-from-history 42$' 10 || fail "text did not arrive in the other window"
grep -q '^HIDDEN' "$out" || fail "window not hidden before pasting"

# Shift+V alone and Super+V do not open the history.
count=$(grep -c '^SHORTCUT$' "$out")
xdotool key shift+v super+v
sleep 0.5
[ "$(grep -c '^SHORTCUT$' "$out")" = "$count" ] || fail "another combination fired the shortcut"
# With NumLock on the grab still holds.
xdotool key Num_Lock
sleep 0.2
xdotool key super+shift+v
i=0; while [ "$(grep -c '^SHORTCUT$' "$out")" -le "$count" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
xdotool key Num_Lock
[ "$(grep -c '^SHORTCUT$' "$out")" -gt "$count" ] || fail "shortcut did not fire with NumLock on"

# A second program on the same display finds the combination taken: it runs
# without the shortcut (the server's BadAccess is not fatal).
mkdir -p "$WORK/run2"
chmod 700 "$WORK/run2"
XDG_RUNTIME_DIR="$WORK/run2" "$MF_TEST_SHELL" </dev/null >"$WORK/other.out" 2>"$WORK/other.err" &
other=$!
STARTED="$STARTED $other"
wait_for "$WORK/other.out" '^REPORT .*"what":"ready"' 30 || fail "second program did not come up: $(cat "$WORK/other.err")"
grep -q '^SHORTCUT-GRAB refused' "$WORK/other.out" || fail "second program claims the grab"
alive "$other" || fail "second program ended"
echo "PASS shortcut_paste"
