# Without a window manager: the file chooser is transient for the main window and
# modal, so Return pressed while the focus is still on the page's button opens no
# second chooser; Escape still cancels it.
start_shell
out="$WORK/shell.out"
main=$(window_of Morrowfeld)
[ -n "$main" ] || fail "no main window"
opened() { grep -c '"what":"dialog_open"' "$out"; }
answers() { grep -c '"what":"dialog"' "$out"; }
choosers() { xdotool search --onlyvisible --name '^Pick a file to send$' 2>/dev/null | wc -l; }

# The page's button (fixed at the lower right of the 480 x 660 window) opens it.
xdotool mousemove --window "$main" 410 632 click 1
i=0; while [ "$(choosers)" -lt 1 ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i+1)); done
dialog=$(window_of 'Pick a file to send')
[ -n "$dialog" ] || fail "no file chooser window"
[ "$(opened)" = 1 ] || fail "the button opened $(opened) choosers"
transient=$(xprop -id "$dialog" WM_TRANSIENT_FOR 2>/dev/null | sed -n 's/.*# //p')
[ "$transient" = "$(printf '0x%x' "$main")" ] || fail "chooser transient for '$transient', not the main window $(printf '0x%x' "$main")"
xprop -id "$dialog" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_MODAL || fail "chooser not modal: $(xprop -id "$dialog" _NET_WM_STATE)"

# Return and a click on the page's button while the chooser is up.
sleep 1
xdotool key Return
sleep 1
xdotool mousemove --window "$main" 410 632 click 1
sleep 1.5
[ "$(choosers)" -le 1 ] || fail "a second chooser opened"
[ "$(opened)" = 1 ] || fail "the page's button was pressed again behind the chooser ($(opened) opens)"

# Escape cancels (a chooser that has not yet realised its widgets drops keys, so
# it is tried a few times).
round=0
while [ "$(answers)" -lt 1 ] && [ $round -lt 8 ]; do
  dialog=$(window_of 'Pick a file to send')
  [ -n "$dialog" ] && { timeout 5 xdotool windowfocus --sync "$dialog" 2>/dev/null || true; }
  xdotool key Escape
  i=0; while [ "$(answers)" -lt 1 ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done
  round=$((round + 1))
done
[ "$(answers)" -ge 1 ] || fail "Escape did not cancel the chooser"
grep '"what":"dialog"' "$out" | head -1 | grep -q '"v":null' || fail "cancel: $(grep '"what":"dialog"' "$out")"
echo "PASS dialog_nowm"
