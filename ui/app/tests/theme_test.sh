# The page and the tray icon follow the desktop's light or dark preference, as the
# settings portal reports it at start and when it changes: a dark desktop gets the
# light glyph in its panel, a light one the navy glyph.
start watcher "$MF_WATCHER" 60
wait_for "$WORK/watcher.out" '^OWNED' 10 || fail "watcher did not start"
start portal "$MF_PORTAL" 1 60
wait_for "$WORK/portal.out" '^OWNED' 10 || fail "portal stand-in did not start"
start_shell
out="$WORK/shell.out"
wait_for "$WORK/portal.out" '^READ' 10 || fail "the program never asked for the color scheme"
wait_for "$out" '"what":"theme".*"dark":true|"dark":true.*"what":"theme"' 10 || fail "page not dark: $(grep '"theme"' "$out")"

wait_for "$WORK/watcher.out" '^ITEM' 10 || fail "tray item not registered"
name=$(grep '^ITEM' "$WORK/watcher.out" | head -1 | cut -d' ' -f2)
path=$(grep '^ITEM' "$WORK/watcher.out" | head -1 | cut -d' ' -f3)
icon_name() {
  gdbus call --session --dest "$name" --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem IconName | sed "s/^(<'\(.*\)'>,)$/\1/"
}
# wait_icon SUFFIX: until the panel is offered the icon file ending in SUFFIX.
wait_icon() {
  i=0
  while ! icon_name | grep -q -- "$1\$" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  icon_name | grep -q -- "$1\$"
}
# mark_colour FILE: the colour of the arc's left edge in the 256 x 256 glyph.
mark_colour() { convert "$1" -crop 1x1+32+128 -format '%[hex:p{0,0}]' info: 2>/dev/null | cut -c1-6; }
wait_icon 'morrowfeld-tray-dark.png' || fail "dark desktop, tray icon: $(icon_name)"
dark_icon=$(icon_name)
[ -f "$dark_icon" ] || fail "tray icon file missing: $dark_icon"
if command -v convert >/dev/null 2>&1; then
  [ "$(mark_colour "$dark_icon")" = F4F1EA ] || fail "dark desktop's glyph is $(mark_colour "$dark_icon"), not off-white"
fi
cp "$dark_icon" "$MF_ARTEFACTS/tray-icon-dark.png" 2>/dev/null

kill -USR1 "$PID_portal"
wait_for "$out" '"what":"theme".*"dark":false|"dark":false.*"what":"theme"' 10 || fail "page did not follow the switch to light"
wait_icon 'morrowfeld-tray-light.png' || fail "light desktop, tray icon: $(icon_name)"
light_icon=$(icon_name)
if command -v convert >/dev/null 2>&1; then
  [ "$(mark_colour "$light_icon")" = 0F2741 ] || fail "light desktop's glyph is $(mark_colour "$light_icon"), not navy"
fi
cp "$light_icon" "$MF_ARTEFACTS/tray-icon-light.png" 2>/dev/null
kill -USR1 "$PID_portal"
wait_icon 'morrowfeld-tray-dark.png' || fail "back to dark, tray icon: $(icon_name)"
echo "PASS theme"
