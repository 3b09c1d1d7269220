# A flood of offers while the notification server does not answer: every event
# reaches the page at once, and once the server is gone only the newest few
# notifications that were waiting are sent (the queue between the forwarder and the
# notification thread is bounded, oldest dropped first).
start stub "$MF_BUS_STUB" hung-notifications 60
wait_for "$WORK/stub.out" '^OWNED' 10 || fail "hung daemon did not start"
start_shell
out="$WORK/shell.out"
send_engine '{"type":"file_offered","transfer_id":"aa","from":"pc","name":"first.txt","size":1}'
wait_for "$WORK/stub.out" '^HELD' 10 || fail "the notification thread did not reach the daemon"
n=1
while [ $n -le 300 ]; do
  send_engine "{\"type\":\"file_offered\",\"transfer_id\":\"aa\",\"from\":\"pc\",\"name\":\"flood-$n.txt\",\"size\":1}"
  n=$((n + 1))
done
wait_for "$out" '"name":"flood-300.txt"' 20 || fail "offers held up behind a hung notification daemon"
# The server goes away: the held call fails and the thread sends what still waits.
kill "$PID_stub"
wait_for "$WORK/notify.log" 'flood-300.txt' 30 || fail "the newest offer was not notified: $(tail -5 "$WORK/notify.log")"
sleep 1
sent=$(grep -c 'string "Incoming file"' "$WORK/notify.log")
# first.txt, whose call was held, then at most the 16 that wait.
[ "$sent" -le 17 ] || fail "$sent offer notifications were sent for 301 offers"
grep -q 'flood-284.txt' "$WORK/notify.log" && fail "an offer older than the newest 16 was still notified"
grep -q 'flood-285.txt' "$WORK/notify.log" || fail "the oldest of the newest 16 was not notified"
echo "PASS notification flood"
