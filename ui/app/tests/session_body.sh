#!/bin/sh
# Inside the private session bus: records every Notify call, unlocks a fresh
# keyring, then runs the test script with the helpers of lib.sh. The monitor and
# the keyring are stopped by their pids.
set -u
. "$(dirname "$0")/lib.sh"
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$WORK/notify.log" 2>&1 &
MONITOR_PID=$!
# An unlocked keyring, so the program's identity goes into the secret store
# without a password prompt (a prompt window would take the focus).
KEYRING_PID=
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  printf %s "test-password" | gnome-keyring-daemon --unlock --components=secrets --foreground >"$WORK/keyring.log" 2>&1 &
  KEYRING_PID=$!
  i=0
  until bounded 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" || [ $i -ge 50 ]; do
    sleep 0.1; i=$((i + 1))
  done
fi
sleep 0.2
# The test runs in a subshell, which stops what it started when it ends, also
# after a failure.
( trap stop_started EXIT; . "$1" )
status=$?
kill "$MONITOR_PID" 2>/dev/null
[ -n "$KEYRING_PID" ] && kill "$KEYRING_PID" 2>/dev/null
exit $status
