# A second start hands --send (relative: resolved against its own folder; absolute:
# unchanged) to the first and ends; the first start's own --send is the pending one.
start_shell --send=/srv/first.txt
out="$WORK/shell.out"
grep '"what":"pending"' "$out" | grep -q '"data":"/srv/first.txt"' || fail "first start's --send not pending"

# A second start brings the hidden window back.
win=$(window_of Morrowfeld)
wmctrl -c Morrowfeld
wait_for "$out" '^HIDDEN' 10 || fail "close did not hide"
sleep 0.3
mkdir -p "$WORK/docs/sub"
(cd "$WORK/docs/sub" && bounded 60 "$MF_TEST_SHELL" --send "../report one.txt" >"$WORK/second1.out" 2>&1)
[ $? = 0 ] || fail "second start did not end with 0"
grep -q HANDED-OVER "$WORK/second1.out" || fail "second start did not hand over"
wait_for "$out" "\"event\":\"send-file-request\",\"payload\":\"$WORK/docs/report one.txt\"|\"payload\":\"$WORK/docs/report one.txt\",\"event\":\"send-file-request\"" 10 \
  || fail "relative path not resolved against the second start's folder"

i=0; while [ "$(map_state "$win")" != IsViewable ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ "$(map_state "$win")" = IsViewable ] || fail "second start did not show the window"
(cd / && bounded 60 "$MF_TEST_SHELL" --send=/etc/hostname >/dev/null 2>&1) || fail "second start (absolute) failed"
wait_for "$out" '"payload":"/etc/hostname"' 10 || fail "absolute path not handed over"

before=$(grep -c '^SECOND' "$out")
(cd / && bounded 60 "$MF_TEST_SHELL" >/dev/null 2>&1) || fail "plain second start failed"
i=0; while [ "$(grep -c '^SECOND' "$out")" -le "$before" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
tail -1 "$out" | grep -q '^SECOND null' || grep -q '^SECOND null' "$out" || fail "plain second start not seen"
[ "$(grep -c '"event":"send-file-request"' "$out")" = 2 ] || fail "a start without --send emitted a request"

# `--show-history` on a second start opens the history in the first, as the shortcut
# does (what a compositor's key binding runs on Wayland).
wmctrl -c Morrowfeld
wait_for "$out" '^HIDDEN' 10 || fail "close did not hide"
before=$(grep -c '"event":"open-history"' "$out")
(cd / && bounded 60 "$MF_TEST_SHELL" --show-history >/dev/null 2>&1) || fail "--show-history second start failed"
wait_for "$out" '^SECOND history' 10 || fail "--show-history not handed over"
i=0; while [ "$(grep -c '"event":"open-history"' "$out")" -le "$before" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ "$(grep -c '"event":"open-history"' "$out")" -gt "$before" ] || fail "--show-history did not open the history"
i=0; while [ "$(map_state "$win")" != IsViewable ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ "$(map_state "$win")" = IsViewable ] || fail "--show-history did not show the window"
[ "$(grep -c '"event":"send-file-request"' "$out")" = 2 ] || fail "--show-history was taken for a send"

# A killed first instance leaves its socket; the next start takes over.
kill -9 "$PID_shell"
wait "$PID_shell" 2>/dev/null
[ -S "$XDG_RUNTIME_DIR/morrowfeld.sock" ] || fail "no stale socket to recover from"
exec 7>&-
start_shell
grep -q '^READY' "$WORK/shell.out" || fail "next start did not become the first instance"
echo "PASS second_instance"
