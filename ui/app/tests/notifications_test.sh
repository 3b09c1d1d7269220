# Offered and received files raise notifications with their exact texts (seen on
# the bus as the Notify calls), and still reach the page.
start_shell
out="$WORK/shell.out"
send_engine '{"type":"file_offered","transfer_id":"00112233445566778899aabbccddeeff","from":"laptop","name":"q\"uote.txt","size":12}'
send_engine '{"type":"file_received","transfer_id":"00112233445566778899aabbccddeeff","from":"laptop","name":"photo.png","path":"/x/photo.png"}'
wait_for "$out" '"type":"file_received"' 10 || fail "events did not reach the page"
wait_for "$WORK/notify.log" 'saved to Downloads/Morrowfeld' 15 || fail "no File received notification on the bus"
log="$WORK/notify.log"
grep -q 'string "Incoming file"' "$log" || fail "offer title"
grep -q 'string "laptop wants to send “q\\"uote.txt” — open Morrowfeld to accept"' "$log" \
  || grep -q 'laptop wants to send “q"uote.txt” — open Morrowfeld to accept' "$log" || fail "offer body: $(cat "$log")"
grep -q 'string "File received"' "$log" || fail "received title"
grep -q '“photo.png” from laptop — saved to Downloads/Morrowfeld' "$log" || fail "received body"
# Offer first, then receipt, in the queue's order.
first=$(grep -n 'string "Incoming file"' "$log" | head -1 | cut -d: -f1)
second=$(grep -n 'string "File received"' "$log" | head -1 | cut -d: -f1)
[ "$first" -lt "$second" ] || fail "notifications out of order"
echo "PASS notifications"
