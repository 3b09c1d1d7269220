#!/bin/sh
# Tests the libsecret store against a real gnome-keyring daemon on a private session
# bus, first unlocked with the keyring's password, then unlocked with a wrong one
# (a locked collection). Everything lives in a scratch HOME and is removed after.
# Exit 77 (skipped) when the tools are missing.
set -u
probe=$1
for tool in dbus-run-session gnome-keyring-daemon dbus-send secret-tool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool not installed"; exit 77; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

# run_in_session PASSWORD COMMAND...: starts the keyring with PASSWORD on a fresh
# session bus, waits (bounded) for the Secret Service name, runs COMMAND.
run_in_session() {
  password=$1; shift
  timeout 45 dbus-run-session -- sh -c '
    printf %s "$0" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
    ok=0
    for i in $(seq 50); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
           string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then ok=1; break; fi
      sleep 0.1
    done
    [ "$ok" = 1 ] || { echo "secret service did not appear"; exit 77; }
    "$@"' "$password" "$@"
}

run_in_session test-password "$probe" --gtest_filter='UnlockedKeyring.*' || exit $?

# The item the engine wrote is an ordinary item that other tools find by its attributes.
value=$(run_in_session test-password secret-tool lookup service com.fernwhistle.morrowfeld account device-identity)
echo "$value" | grep -Eq '^[0-9a-f]{64}$' || { echo "identity item not found as 64 hex digits"; exit 1; }

run_in_session wrong-password "$probe" --gtest_filter='LockedKeyring.*' || exit $?
echo "keyring tests passed"
