# The real program with a keyring that never answers: the window comes up while the
# identity step waits for the keyring's bound; after it, start-up goes on from
# identity.key (the set-up step, the page's commands), as with an empty keyring.
[ -n "$KEYRING_PID" ] && kill "$KEYRING_PID" 2>/dev/null
start keyring "$MF_BUS_STUB" hung-secrets 60
wait_for "$WORK/keyring.out" '^OWNED' 10 || fail "hung keyring did not start"
MORROWFELD_TRACE=1 "$MF_PROGRAM" >"$WORK/program.out" 2>"$WORK/program.err" &
pid=$!
STARTED="$STARTED $pid"
wait_for "$WORK/program.out" '^SHOWN' 30 || fail "window not shown"
# The set-up step (READY) follows the identity step, which waits for the keyring's
# bound; the window must not have waited for it.
grep -q '^READY' "$WORK/program.out" && fail "window shown only after the identity step"
wait_for "$WORK/keyring.out" "^HELD" 10 || fail "the keyring was not asked"
wait_for "$WORK/program.out" '^READY' 30 || fail "start-up did not go on after the keyring's bound"
[ "$(stat -c %s "$HOME/.tallowmere/identity.key")" = 32 ] || fail "no identity.key"
wait_for "$WORK/program.out" '^LOADED morrowfeld://app/index.html' 30 || fail "page did not load"
alive "$pid" || fail "program ended"
kill "$pid"
wait_exit "$pid" 10; status=$EXIT_STATUS
[ "$status" = 0 ] || fail "SIGTERM ended with status $status"
echo "PASS hung_keychain"
