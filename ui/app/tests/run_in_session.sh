#!/bin/sh
# Runs one desktop test script inside a private desktop session: Xvfb on a free
# display (-displayfd), matchbox as window manager, and a private session bus
# (dbus-run-session) on which the notification daemon (dunst) is started on demand.
# HOME and XDG_RUNTIME_DIR are fresh folders, so nothing of the machine's own
# session is touched. Everything started here is stopped by its pid.
# usage: run_in_session.sh TEST_SCRIPT   (exits 77 when a tool is missing)
# The session runs for at most MF_TEST_SECONDS (default 110, under CTest's timeout),
# so a hang ends with a message naming the test script and the clean-up still runs.
set -u
test_script=$1
for tool in Xvfb matchbox-window-manager dbus-run-session dbus-monitor xdotool wmctrl gdbus xprop; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool is not installed"; exit 77; }
done
for bin in "$MF_TEST_SHELL" "$MF_PROGRAM" "$MF_ENTRY" "$MF_DRAGSRC" "$MF_WATCHER" "$MF_PORTAL" "$MF_BUS_STUB"; do
  [ -x "$bin" ] || { echo "skip: $bin is not built"; exit 77; }
done

WORK=$(mktemp -d /tmp/mf-desktop.XXXXXX)
export WORK
mkdir -p "$WORK/run" "$WORK/home"
chmod 700 "$WORK/run"
export XDG_RUNTIME_DIR="$WORK/run" HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config"
export NO_AT_BRIDGE=1 GTK_A11Y=none
# No system bus: the engine's mDNS client cannot reach a system Avahi daemon, so a
# test never advertises on the machine's real network.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-system-bus"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Sanitizer builds: see ubsan.supp.
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp"
export UBSAN_OPTIONS

XVFB_PID= WM_PID=
cleanup() {
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# MF_XVFB_EXTRA: more server options for one test (e.g. "-extension XTEST").
# shellcheck disable=SC2086
# No key auto-repeat: on a busy machine a synthetic key held a little long would
# otherwise type twice.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -r ${MF_XVFB_EXTRA:-} 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
# For what measures the X server's own cost (the idle-window benchmark).
export MF_XVFB_PID="$XVFB_PID"
i=0
while [ ! -s "$WORK/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$WORK/display" ] || { echo "Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
DISPLAY=:$(cat "$WORK/display")
export DISPLAY
# MF_NO_WM=1: no window manager, so windows keep the size they ask for.
if [ "${MF_NO_WM:-}" != 1 ]; then
  matchbox-window-manager -use_titlebar no >"$WORK/wm.log" 2>&1 &
  WM_PID=$!
  sleep 0.3
fi

mkdir -p "$MF_ARTEFACTS"
limit=${MF_TEST_SECONDS:-110}
timeout -k 5 "$limit" dbus-run-session -- sh "$(dirname "$0")/session_body.sh" "$test_script"
status=$?
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "TIMEOUT: $(basename "$test_script") did not finish within ${limit}s"
fi
exit $status
