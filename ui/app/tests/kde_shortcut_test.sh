# KDE Plasma under Wayland: the history shortcut is bound through KWin's shortcut
# service (here a stand-in on the test bus) instead of an X11 grab, as Meta+Shift+V;
# the service's press signal opens the history.
start kga "$MF_BUS_STUB" kglobalaccel 60
wait_for "$WORK/kga.out" '^OWNED' 10 || fail "shortcut service stand-in did not start"
# A Wayland session on KDE (the compositor itself is not needed for the shortcut).
export XDG_CURRENT_DESKTOP=KDE WAYLAND_DISPLAY=wayland-mf-none
start_shell
out="$WORK/shell.out"
grep -q '^SHORTCUT-GRAB kglobalaccel' "$out" || fail "shortcut not registered with the service: $(grep SHORTCUT-GRAB "$out")"
grep -qx 'REGISTER morrowfeld show-history' "$WORK/kga.out" || fail "action not registered"
grep -qx 'SHORTCUT morrowfeld show-history 0x12000056' "$WORK/kga.out" || fail "not Meta+Shift+V: $(cat "$WORK/kga.out")"
wmctrl -c Morrowfeld
wait_for "$out" '^HIDDEN' 10 || fail "close did not hide"

gdbus call --session --dest org.kde.kglobalaccel --object-path /component/morrowfeld \
  --method org.kde.kglobalaccel.Component.invokeShortcut show-history >/dev/null || fail "press not sent"
wait_for "$out" '^SHORTCUT$' 10 || fail "the press did not reach the program"
wait_for "$out" '"event":"open-history"' 10 || fail "open-history not emitted"
win=$(window_of Morrowfeld)
i=0; while [ "$(map_state "$win")" != IsViewable ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ "$(map_state "$win")" = IsViewable ] || fail "the press did not show the window"
echo "PASS kde_shortcut"
