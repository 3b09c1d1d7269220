#!/bin/sh
# Runs COMMAND... on a private session bus with a real gnome-keyring daemon holding
# an unlocked Secret Service collection. Everything lives in a scratch HOME that is
# removed afterwards. Exit 77 (skipped) when the tools are missing.
set -u
for tool in dbus-run-session gnome-keyring-daemon dbus-send secret-tool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool not installed"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
timeout 90 dbus-run-session -- sh -c '
  printf %s test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
  ok=0
  for i in $(seq 50); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
         string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then ok=1; break; fi
    sleep 0.1
  done
  [ "$ok" = 1 ] || { echo "skip: the secret service did not appear"; exit 77; }
  "$@"' sh "$@"
