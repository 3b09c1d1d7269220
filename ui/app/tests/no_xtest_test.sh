# A display without the XTest extension: the page is told paste-back is not
# offered, and choosing a history item copies it only: true/false/true, with the
# window left shown.
start_shell
out="$WORK/shell.out"
grep '"what":"bridge"' "$out" | grep -q '"hasPasteBack":false' || fail "paste-back offered without XTest"
send_engine '{"history":[{"id":3,"text":"copy only"}]}'
send_engine '{"type":"test_paste","id":3}'
wait_for "$out" '"what":"direct_paste"' 10 || fail "paste not answered"
# (Member order is lost on the way back from the page, so each is checked alone.)
answer=$(grep '"what":"direct_paste"' "$out")
for m in '"copied":true' '"pasted":false' '"needs_permission":true'; do
  echo "$answer" | grep -q "$m" || fail "answer: $answer"
done
grep -q '^HIDDEN' "$out" && fail "window hidden although nothing is pasted"
send_engine '{"type":"test_paste","id":99}'
i=0; while [ "$(grep -c '"what":"direct_paste"' "$out")" -lt 2 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
answer=$(grep '"what":"direct_paste"' "$out" | tail -1)
for m in '"copied":false' '"pasted":false' '"needs_permission":false'; do
  echo "$answer" | grep -q "$m" || fail "unknown id: $answer"
done
echo "PASS no_xtest"
