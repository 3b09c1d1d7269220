# The shell's use of desktop services. A notification daemon that never answers
# holds a notification for 25 seconds, yet the page gets every event at once and
# the window stays responsive; reveal_file asks the file manager to show the file.
start stub "$MF_BUS_STUB" hung-notifications 60
wait_for "$WORK/stub.out" '^OWNED' 10 || fail "hung daemon did not start"
start_shell
out="$WORK/shell.out"
send_engine '{"type":"file_offered","transfer_id":"aa","from":"pc","name":"a.txt","size":1}'
send_engine '{"type":"file_received","transfer_id":"aa","from":"pc","name":"a.txt","path":"/x"}'
send_engine '{"type":"listening","port":1}'
wait_for "$WORK/stub.out" '^HELD' 10 || fail "notification not sent to the daemon"
wait_for "$out" '"type":"listening"' 3 || fail "events held up behind a hung notification daemon"
grep -q '"type":"file_received"' "$out" || fail "received-file event lost"
wmctrl -c Morrowfeld
wait_for "$out" '^HIDDEN' 3 || fail "window unresponsive while a notification hangs"
kill "$PID_stub"

start fm "$MF_BUS_STUB" file-manager 60
wait_for "$WORK/fm.out" '^OWNED' 10 || fail "file manager stand-in did not start"
mkdir -p "$WORK/got"
echo x >"$WORK/got/the file.txt"
ln -s "$WORK/got/the file.txt" "$WORK/link.txt"
send_engine "{\"type\":\"test_reveal\",\"path\":\"$WORK/got/../link.txt\"}"
wait_for "$WORK/fm.out" '^SHOW ' 10 || fail "file manager not asked"
grep -qx "SHOW file://$WORK/got/the%20file.txt" "$WORK/fm.out" || fail "revealed: $(cat "$WORK/fm.out")"
echo "PASS services"
