# Files dragged from another window onto the view reach the page as drag-enter and
# drag-drop with their paths, and the view does not navigate away.
mkdir -p "$WORK/drop"
echo one >"$WORK/drop/file one.txt"
echo two >"$WORK/drop/b.bin"
start_shell
out="$WORK/shell.out"
start dragsrc "$MF_DRAGSRC" 60 "$WORK/drop/file one.txt" "$WORK/drop/b.bin"
wait_for "$WORK/dragsrc.out" '^READY' 10 || fail "drag source did not start"
sleep 0.5
xdotool mousemove 60 60
sleep 0.2
xdotool mousedown 1
sleep 0.2
for p in "80 80" "150 150" "300 250" "500 350" "600 400"; do
  xdotool mousemove $p
  sleep 0.25
done
xdotool mouseup 1
wait_for "$out" '"event":"drag-drop"' 10 || fail "no drag-drop reached the page"
grep '"event":"drag-drop"' "$out" | grep -q "$WORK/drop/file one.txt" || fail "dropped path missing"
grep '"event":"drag-drop"' "$out" | grep -q "$WORK/drop/b.bin" || fail "second dropped path missing"
grep -q '"event":"drag-enter"' "$out" || fail "no drag-enter"
sleep 0.5
[ "$(grep -c '^LOADED' "$out")" = 1 ] || fail "the view navigated: $(grep LOADED "$out")"
echo "PASS drag"
