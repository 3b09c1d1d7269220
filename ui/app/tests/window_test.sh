# The real window with the test page: the bridge object, get_info, refusals, a
# node-event reaching the page, the window's size hints, a screenshot, and close
# hiding the window while the program keeps running; an event the engine raises before
# the page listens still reaches it.
EARLY_EVENT='{"type":"listening","port":47001}' start_shell
out="$WORK/shell.out"
wait_for "$out" '"port":47001' 10 || fail "an event from before the page listened was lost"
grep -q '^REPORT .*"what":"bridge"' "$out" || fail "no bridge report"
grep '"what":"bridge"' "$out" | grep -q '"type":"object"' || fail "window.morrowfeld is not an object"
grep '"what":"bridge"' "$out" | grep -q '"frozen":true' || fail "window.morrowfeld is not frozen"
grep '"what":"bridge"' "$out" | grep -q '"shortcut":"Super+Shift+V"' || fail "shortcut label"
grep '"what":"bridge"' "$out" | grep -q '"hasPasteBack":true' || fail "paste-back not offered under X11 with XTest"
grep '"what":"get_info"' "$out" | grep -q '"version":"0.2.0"' || fail "get_info did not answer through the bridge"
grep '"what":"unknown"' "$out" | grep -q '"text":"Command no_such_command not found"' || fail "unknown command"
grep '"what":"unknown"' "$out" | grep -q '"type":"string"' || fail "rejection is not a string"
grep '"what":"refused"' "$out" | grep -q '"text":"command shell:notification.show not allowed"' || fail "shell command not refused"
grep '"what":"bad_args"' "$out" | grep -q 'missing required key path' || fail "argument error text"
grep '"what":"install_unchecked"' "$out" | grep -q '"text":"no update to install; check for one first"' || fail "install without check"
grep '"what":"args_not_object"' "$out" | grep -q '"ok":true' || fail "a call with odd arguments did not answer"
grep -q '^LOADED morrowfeld://app/index.html' "$out" || fail "page not loaded from the built-in scheme"

send_engine '{"type":"clip_applied","from":"laptop","kind":"text","preview":"h\u00e9llo \"q\""}'
wait_for "$out" '"type":"clip_applied"' 10 || fail "node-event did not reach the page"
grep '"event":"node-event"' "$out" | grep -q 'h\\u00e9llo\|héllo' || fail "event payload changed on the way"

win=$(window_of Morrowfeld)
[ -n "$win" ] || fail "no window titled Morrowfeld"
xprop -id "$win" WM_NORMAL_HINTS | grep -q 'minimum size: 380 by 480' || fail "minimum size hint"
[ "$(map_state "$win")" = IsViewable ] || fail "window not shown at start"
[ "$(xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //')" = "$(printf '0x%x' "$win")" ] || fail "window not focused at start"
sleep 0.5
import -window root "$MF_ARTEFACTS/window.png" 2>/dev/null || echo "note: no screenshot taken"

wmctrl -c Morrowfeld
wait_for "$out" '^HIDDEN' 10 || fail "close did not hide"
sleep 0.3
[ "$(map_state "$win")" = IsUnMapped ] || fail "window still mapped after close"
alive "$PID_shell" || fail "program ended on close"
# The page lives on while hidden: events still reach it.
send_engine '{"type":"listening","port":47653}'
wait_for "$out" '"port":47653' 10 || fail "page lost while hidden"
echo "PASS window"
