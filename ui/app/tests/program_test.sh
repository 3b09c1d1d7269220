# The real program with the real page: it starts from the built-in assets, shows
# its window, registers the tray and quits from the tray's Quit with status 0. A
# copy in ~/.local/bin writes the login entry; the build folder's copy does not.
start watcher "$MF_WATCHER" 60
wait_for "$WORK/watcher.out" '^OWNED' 10 || fail "watcher did not start"
MORROWFELD_TRACE=1 "$MF_PROGRAM" >"$WORK/program.out" 2>"$WORK/program.err" &
pid=$!
STARTED="$STARTED $pid"
wait_for "$WORK/program.out" '^LOADED morrowfeld://app/index.html' 30 || fail "page did not load"
wait_for "$WORK/watcher.out" '^ITEM' 10 || fail "tray not registered"
# Under a plain X server the layer is X11, and the log says so.
grep -q '^morrowfeld: clipboard layer: X11$' "$WORK/program.err" || fail "the log does not name the X11 clipboard layer"
sleep 1.5
import -window root "$MF_ARTEFACTS/morrowfeld.png" 2>/dev/null || echo "note: no screenshot taken"
[ ! -e "$XDG_CONFIG_HOME/autostart/morrowfeld.desktop" ] || fail "login entry written for a build-folder copy"
# The identity went into the secret store, and matches identity.key.
if command -v secret-tool >/dev/null 2>&1 && [ -n "$KEYRING_PID" ]; then
  secret=$(bounded 20 secret-tool lookup service com.fernwhistle.morrowfeld account device-identity 2>/dev/null)
  echo "$secret" | grep -Eqx '[0-9a-f]{64}' || fail "no identity in the secret store"
  [ "$(od -An -tx1 "$HOME/.tallowmere/identity.key" | tr -d ' \n')" = "$secret" ] || fail "identity.key differs from the secret store"
fi

# The whole history road with the real engine and page: text copied in another
# window enters the history through the engine's clipboard thread; Super+Shift+V
# brings the window up on the history, "1" picks the newest item, and it is pasted
# back into the window that was in front.
start entry "$MF_ENTRY" 60
wait_for "$WORK/entry.out" '^MAPPED' 10 || fail "entry window did not map"
entry_win=$(window_of PasteTarget)
timeout 5 xdotool windowactivate --sync "$entry_win" 2>/dev/null || true
sleep 0.3
xdotool type --delay 20 'copied in another app'
wait_for "$WORK/entry.out" '^TEXT copied in another app$' 10 || fail "typing into the entry failed"
xdotool key ctrl+a ctrl+c
sleep 1
xdotool key ctrl+a BackSpace
wait_for "$WORK/entry.out" '^TEXT $' 10 || fail "entry not cleared"
# The clipboard thread sees the copy on its next poll; the page loads the history
# when the shortcut brings it up. A first try can come too early for either, so a
# second one is allowed.
pasted() { [ "$(grep -c '^TEXT copied in another app$' "$WORK/entry.out")" -ge 2 ]; }
main_win=$(window_of Morrowfeld)
for attempt in 1 2; do
  xdotool key super+shift+v
  i=0
  while [ "$(xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //')" != "$(printf '0x%x' "$main_win")" ] && [ $i -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
  done
  sleep 1
  xdotool key 1
  i=0
  while ! pasted && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  pasted && break
done
grep -q '^SHORTCUT' "$WORK/program.out" || fail "shortcut did not fire"
pasted || fail "history item not pasted back: $(tail -3 "$WORK/entry.out"); $(tail -3 "$WORK/program.out")"
grep -q '^HIDDEN' "$WORK/program.out" || fail "window not hidden for the paste"

name=$(grep '^ITEM' "$WORK/watcher.out" | head -1 | cut -d' ' -f2)
path=$(grep '^ITEM' "$WORK/watcher.out" | head -1 | cut -d' ' -f3)
menu=$(gdbus call --session --dest "$name" --object-path "$path" --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed "s/^(<objectpath '\(.*\)'>,)$/\1/")
layout=$(gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
quit_id=$(echo "$layout" | grep -o "([0-9]*, {'label': <'Quit Morrowfeld'>" | grep -o '^([0-9]*' | tr -d '(')
gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.Event "$quit_id" clicked '<int32 0>' 0 >/dev/null
wait_exit "$pid" 10; status=$EXIT_STATUS
[ "$status" = 0 ] || fail "Quit ended with status $status"

mkdir -p "$HOME/.local/bin"
cp "$MF_PROGRAM" "$HOME/.local/bin/morrowfeld"
MORROWFELD_TRACE=1 "$HOME/.local/bin/morrowfeld" >"$WORK/installed.out" 2>"$WORK/installed.err" &
pid=$!
STARTED="$STARTED $pid"
wait_for "$WORK/installed.out" '^READY' 30 || fail "installed copy did not start"
entry="$XDG_CONFIG_HOME/autostart/morrowfeld.desktop"
[ -f "$entry" ] || fail "no login entry for the installed copy"
grep -qx "Exec=\"$HOME/.local/bin/morrowfeld\"" "$entry" || fail "login entry: $(cat "$entry")"
kill "$pid"
wait_exit "$pid" 10; status=$EXIT_STATUS
[ "$status" = 0 ] || fail "SIGTERM ended with status $status"
# Without a display the window application cannot be built.
bounded 60 env -u DISPLAY "$MF_PROGRAM" >"$WORK/nodisplay.out" 2>"$WORK/nodisplay.err"
status=$?
[ "$status" = 101 ] || fail "no display: status $status"
grep -q '^error while running Morrowfeld' "$WORK/nodisplay.err" || fail "no display: $(cat "$WORK/nodisplay.err")"
echo "PASS program"
