# The tray item over D-Bus, as a panel sees it: id, title, menu labels; Open shows
# the hidden window, Quit ends the program with status 0.
start watcher "$MF_WATCHER" 60
wait_for "$WORK/watcher.out" '^OWNED' 10 || fail "watcher did not start"
start_shell
wait_for "$WORK/watcher.out" '^ITEM' 10 || fail "tray item not registered"
name=$(grep '^ITEM' "$WORK/watcher.out" | head -1 | cut -d' ' -f2)
path=$(grep '^ITEM' "$WORK/watcher.out" | head -1 | cut -d' ' -f3)
get() { gdbus call --session --dest "$name" --object-path "$path" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
get Id | grep -q "'main-tray'" || fail "tray id: $(get Id)"
get Title | grep -q "'Morrowfeld'" || fail "tray title: $(get Title)"
get Status | grep -q "'Active'" || fail "tray status: $(get Status)"
icon=$(get IconName | sed "s/^(<'\(.*\)'>,)$/\1/")
[ -f "$icon" ] || fail "tray icon file missing: $icon"
if command -v file >/dev/null 2>&1; then
  file "$icon" | grep -q 'PNG image data, 256 x 256, 8-bit/color RGBA' || fail "tray icon: $(file "$icon")"
fi
cp "$icon" "$MF_ARTEFACTS/tray-icon.png" 2>/dev/null
menu=$(get Menu | sed "s/^(<objectpath '\(.*\)'>,)$/\1/")
layout=$(gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
echo "$layout" | grep -q "'Open Morrowfeld'" || fail "no Open item: $layout"
echo "$layout" | grep -q "'Quit Morrowfeld'" || fail "no Quit item: $layout"
open_id=$(echo "$layout" | grep -o "([0-9]*, {'label': <'Open Morrowfeld'>" | grep -o '^([0-9]*' | tr -d '(')
quit_id=$(echo "$layout" | grep -o "([0-9]*, {'label': <'Quit Morrowfeld'>" | grep -o '^([0-9]*' | tr -d '(')
[ -n "$open_id" ] && [ -n "$quit_id" ] || fail "menu ids not found in $layout"

win=$(window_of Morrowfeld)
wmctrl -c Morrowfeld
wait_for "$WORK/shell.out" '^HIDDEN' 10 || fail "close did not hide"
shown_before=$(grep -c '^SHOWN' "$WORK/shell.out")
gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.Event "$open_id" clicked '<int32 0>' 0 >/dev/null
i=0; while [ "$(grep -c '^SHOWN' "$WORK/shell.out")" -le "$shown_before" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ "$(map_state "$win")" = IsViewable ] || fail "Open did not show the window"

gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.Event "$quit_id" clicked '<int32 0>' 0 >/dev/null
wait_exit "$PID_shell" 10; status=$EXIT_STATUS
[ "$status" = 0 ] || fail "Quit ended with status $status"
[ ! -e "$XDG_RUNTIME_DIR/morrowfeld.sock" ] || fail "instance socket left behind"
[ ! -e "$XDG_RUNTIME_DIR/morrowfeld.sock.lock" ] || fail "instance lock file left behind"
echo "PASS tray"
