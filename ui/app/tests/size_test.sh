# The real program with no window manager to place its window: the window has the
# size it asks for, 480 x 660, and tells the server its minimum of 380 x 480. The
# screenshot shows the page at that size.
MORROWFELD_TRACE=1 "$MF_PROGRAM" >"$WORK/program.out" 2>"$WORK/program.err" &
pid=$!
STARTED="$STARTED $pid"
wait_for "$WORK/program.out" '^LOADED morrowfeld://app/index.html' 30 || fail "page did not load"
win=$(window_of Morrowfeld)
[ -n "$win" ] || fail "no window titled Morrowfeld"
geometry=$(xwininfo -id "$win")
echo "$geometry" | grep -q 'Width: 480$' || fail "width: $(echo "$geometry" | grep Width)"
echo "$geometry" | grep -q 'Height: 660$' || fail "height: $(echo "$geometry" | grep Height)"
xprop -id "$win" WM_NORMAL_HINTS | grep -q 'minimum size: 380 by 480' || fail "minimum size hint"
sleep 1.5
import -window "$win" "$MF_ARTEFACTS/window-480x660.png" 2>/dev/null || echo "note: no screenshot taken"
echo "PASS size"
