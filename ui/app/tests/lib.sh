# Helpers for the desktop test scripts. Every wait is bounded; every process a
# test starts is recorded and stopped by its pid.
STARTED=""

# A sanitizer report names its fault in its first lines, and a loaded machine may
# still be writing it when the test gives up; so a report is given a few seconds to
# end, and its head is shown as well as the output's tail.
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [ -f "$f" ] || continue
    echo "--- $f"
    report='^==[0-9]+==ERROR|runtime error:|WARNING: ThreadSanitizer'
    if grep -Eq "$report" "$f"; then
      wait_for "$f" '^SUMMARY: ' 15
      grep -Em1 -A24 "$report" "$f"
      echo "[...]"
    fi
    tail -40 "$f"
  done
  exit 1
}

# bounded SECONDS PROGRAM ARGS...: runs PROGRAM for at most SECONDS; one that hangs
# (a stuck X server or bus makes every client wait for ever) is ended and named.
bounded() {
  _bound_s=$1; shift
  timeout -k 3 "$_bound_s" "$@"
  _bound_rc=$?
  if [ $_bound_rc -eq 124 ] || [ $_bound_rc -eq 137 ]; then
    echo "TIMEOUT: $1 did not finish within ${_bound_s}s: $*" >&2
  fi
  return $_bound_rc
}
# The X and bus clients the tests call, each with its own bound: a function is
# found before the program of the same name, and `timeout` runs the program itself.
for _spec in xdotool:20 xprop:10 xwininfo:10 wmctrl:10 gdbus:20 xclip:20 import:30 convert:30 compare:30 \
    curl:30 openssl:30 minisign:30; do
  _tool=${_spec%%:*}
  command -v "$_tool" >/dev/null 2>&1 && eval "$_tool() { bounded ${_spec#*:} $_tool \"\$@\"; }"
done

# wait_for FILE PATTERN [SECONDS]: until a line of FILE matches the extended regex.
wait_for() {
  n=$(( ${3:-20} * 10 ))
  i=0
  while [ $i -lt $n ]; do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# start NAME COMMAND...: runs COMMAND in the background, output in $WORK/NAME.out.
# The child truncates its output files only once it runs, so the files of an earlier
# start under the same name are removed first: a wait must never match their lines.
start() {
  name=$1; shift
  rm -f "$WORK/$name.out" "$WORK/$name.err"
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  eval "PID_$name=$!"
  STARTED="$STARTED $!"
}

# start_shell [ARGS...]: the test program with its standard input on a fifo
# ($WORK/engine.in) through which the test sends engine events. EARLY_EVENT, when set,
# is sent at once, while the window and its page are still starting. As with
# start, an earlier start's output is removed first.
start_shell() {
  rm -f "$WORK/engine.in" "$WORK/shell.out" "$WORK/shell.err"
  mkfifo "$WORK/engine.in"
  "$MF_TEST_SHELL" "$@" <"$WORK/engine.in" >"$WORK/shell.out" 2>"$WORK/shell.err" &
  PID_shell=$!
  STARTED="$STARTED $PID_shell"
  exec 7>"$WORK/engine.in"
  [ -z "${EARLY_EVENT:-}" ] || send_engine "$EARLY_EVENT"
  wait_for "$WORK/shell.out" '^REPORT .*"what":"ready"' 30 || fail "the page did not come up"
}

send_engine() { printf '%s\n' "$1" >&7; }

# window_of TITLE: the id of the first mapped window with exactly that title.
window_of() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }

# map_state ID: IsViewable or IsUnMapped.
map_state() { xwininfo -id "$1" 2>/dev/null | sed -n 's/.*Map State: //p'; }

stop_started() {
  for p in $STARTED; do kill "$p" 2>/dev/null; done
  for p in $STARTED; do
    i=0
    while kill -0 "$p" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$p" 2>/dev/null
  done
  STARTED=""
}

# A child that has ended stays a zombie until waited for, so "running" means the
# process exists and is not a zombie.
alive() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/^.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# wait_exit PID SECONDS: sets EXIT_STATUS to the status of the child, or "running".
# (Not in a command substitution: only the parent shell can wait for its child.)
wait_exit() {
  i=0
  while alive "$1" && [ $i -lt $(( $2 * 10 )) ]; do sleep 0.1; i=$((i + 1)); done
  if alive "$1"; then EXIT_STATUS=running; return; fi
  wait "$1"
  EXIT_STATUS=$?
}
