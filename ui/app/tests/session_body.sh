#!/bin/sh
# Inside the private session bus: records every Notify call, then runs the test
# script with the helpers of lib.sh. The monitor is stopped by its pid.
set -u
. "$(dirname "$0")/lib.sh"
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$WORK/notify.log" 2>&1 &
MONITOR_PID=$!
sleep 0.2
( . "$1" )
status=$?
kill "$MONITOR_PID" 2>/dev/null
stop_started
exit $status
