#!/usr/bin/env bash
# Runs one test binary against an X server of its own: starts Xvfb on a free display
# (-displayfd), runs the binary with DISPLAY pointing at it, and stops the server by
# its pid. Exits 77 (skipped) when Xvfb or xclip is missing or the server cannot start.
# The binary runs for at most MF_TEST_SECONDS (default 150, under CTest's timeout), so
# a hang ends with a message naming it and the server is still stopped.
set -u
bin=$1
shift
command -v Xvfb >/dev/null 2>&1 || { echo "skipped: Xvfb is not installed"; exit 77; }
command -v xclip >/dev/null 2>&1 || { echo "skipped: xclip is not installed"; exit 77; }

dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# At most 5 s for the server to print its display number.
for _ in $(seq 1 100); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$dir/display" ]; then
  echo "skipped: Xvfb did not start"
  cat "$dir/xvfb.log"
  exit 77
fi
DISPLAY=:$(head -n1 "$dir/display")
export DISPLAY
# The X11 layer is what runs here, even inside a Wayland session.
unset WAYLAND_DISPLAY
limit=${MF_TEST_SECONDS:-150}
timeout -k 5 "$limit" "$bin" "$@"
status=$?
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "TIMEOUT: $(basename "$bin") did not finish within ${limit}s"
fi
exit $status
