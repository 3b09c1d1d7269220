#!/usr/bin/env bash
# Runs one command against a Wayland compositor of its own: a headless sway (wlroots'
# headless backend, pixman renderer, no input devices, no XWayland) in a private
# XDG_RUNTIME_DIR, with WAYLAND_DISPLAY pointing at it and DISPLAY unset; stops the
# compositor by its pid and removes the directories afterwards.
# sway refuses to run as root, so under root it runs as nobody (setpriv); the command
# itself keeps the caller's user (the compositor's socket admits it).
# Exits 77 (skipped) when sway, wl-copy or wl-paste is missing or the compositor cannot
# start. The command runs for at most MF_TEST_SECONDS (default 150).
set -u
for tool in sway wl-copy wl-paste; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

dir=$(mktemp -d)
rt=$(mktemp -d)
chmod 700 "$rt"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null 2>&1 || { echo "skipped: setpriv is not installed (sway refuses root)"; exit 77; }
  uid=$(id -u nobody) gid=$(id -g nobody)
  chown "$uid:$gid" "$rt"
  chmod 755 "$dir"
  as_user=(setpriv "--reuid=$uid" "--regid=$gid" --clear-groups)
fi
cat >"$dir/sway.conf" <<'EOF'
output HEADLESS-1 resolution 640x480
xwayland disable
EOF

limit=${MF_TEST_SECONDS:-150}
env -i PATH=/usr/bin:/bin HOME="$dir" XDG_RUNTIME_DIR="$rt" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_RENDERER=pixman timeout -k 5 $((limit + 20)) "${as_user[@]}" sway -c "$dir/sway.conf" >"$dir/sway.log" 2>&1 &
sway=$!
cleanup() {
  kill "$sway" 2>/dev/null
  wait "$sway" 2>/dev/null
  rm -rf "$dir" "$rt"
}
trap cleanup EXIT

# At most 5 s for the compositor's socket.
sock=
for _ in $(seq 1 100); do
  sock=$(cd "$rt" && ls wayland-* 2>/dev/null | grep -v lock | head -n1)
  [ -n "$sock" ] && break
  kill -0 "$sway" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$sock" ]; then
  echo "skipped: headless sway did not start"
  cat "$dir/sway.log"
  exit 77
fi
export XDG_RUNTIME_DIR=$rt WAYLAND_DISPLAY=$sock
unset DISPLAY
timeout -k 5 "$limit" "$@"
status=$?
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "TIMEOUT: $(basename "$1") did not finish within ${limit}s"
fi
exit $status
