# The page follows the desktop's light or dark preference, as the settings portal
# reports it at start and when it changes.
start portal "$MF_PORTAL" 1 60
wait_for "$WORK/portal.out" '^OWNED' 10 || fail "portal stand-in did not start"
start_shell
out="$WORK/shell.out"
wait_for "$WORK/portal.out" '^READ' 10 || fail "the program never asked for the color scheme"
wait_for "$out" '"what":"theme".*"dark":true|"dark":true.*"what":"theme"' 10 || fail "page not dark: $(grep '"theme"' "$out")"
kill -USR1 "$PID_portal"
wait_for "$out" '"what":"theme".*"dark":false|"dark":false.*"what":"theme"' 10 || fail "page did not follow the switch to light"
echo "PASS theme"
