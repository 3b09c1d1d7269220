# Offered and received files raise notifications with their exact texts (seen on
# the bus as the Notify calls), and still reach the page. The peer's parts (device
# id, file name) reach a server that renders markup escaped.
start_shell
out="$WORK/shell.out"
send_engine '{"type":"file_offered","transfer_id":"00112233445566778899aabbccddeeff","from":"laptop","name":"q\"uote.txt","size":12}'
send_engine '{"type":"file_received","transfer_id":"00112233445566778899aabbccddeeff","from":"laptop","name":"photo.png","path":"/x/photo.png"}'
send_engine '{"type":"file_offered","transfer_id":"00112233445566778899aabbccddee00","from":"<b>bob</b>","name":"a&b <i>x</i>.txt","size":1}'
wait_for "$out" '"name":"a&b <i>x</i>.txt"' 10 || fail "events did not reach the page"
wait_for "$WORK/notify.log" 'open Morrowfeld to accept' 15 || fail "no Incoming file notification on the bus"
wait_for "$WORK/notify.log" 'wants to send “a&amp;b' 15 || fail "no notification for the marked-up offer: $(cat "$WORK/notify.log")"
log="$WORK/notify.log"
grep -q 'string "Incoming file"' "$log" || fail "offer title"
grep -q 'laptop wants to send “q&quot;uote.txt” — open Morrowfeld to accept' "$log" || fail "offer body: $(cat "$log")"
grep -q 'string "File received"' "$log" || fail "received title"
grep -q '“photo.png” from laptop — saved to Downloads/Morrowfeld' "$log" || fail "received body"
grep -q '&lt;b&gt;bob&lt;/b&gt; wants to send “a&amp;b &lt;i&gt;x&lt;/i&gt;.txt” — open Morrowfeld to accept' "$log" \
  || fail "marked-up offer body: $(grep 'wants to send' "$log")"
grep -q '<b>bob\|<i>x' "$log" && fail "markup from the peer reached the server"
# Offer first, then receipt, in the queue's order.
first=$(grep -n 'string "Incoming file"' "$log" | head -1 | cut -d: -f1)
second=$(grep -n 'string "File received"' "$log" | head -1 | cut -d: -f1)
[ "$first" -lt "$second" ] || fail "notifications out of order"
echo "PASS notifications"
