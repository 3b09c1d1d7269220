# The page's update flow through the bridge against a local HTTPS server (127.0.0.1,
# self-signed certificate): a package signed with the test key is offered, installed
# over the target and the program relaunches itself; a package signed with another
# key is not offered, one changed after signing is refused at install, and the
# target stays as it was.
data=$(dirname "$MF_TEST_SHELL_SRC")/updater
command -v openssl >/dev/null && command -v python3 >/dev/null || { echo "skip: openssl or python3 missing"; exit 77; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
  -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 || fail "no certificate"
mkdir -p "$WORK/www/morrowfeld" "$WORK/install"
cp "$data/package.bin" "$WORK/www/pkg.bin"
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
start https "$python" "$data/../https_server.py" "$WORK/cert.pem" "$WORK/key.pem" "$WORK/www" 60
wait_for "$WORK/https.out" '^[0-9]+$' 10 || fail "HTTPS server did not start"
port=$(head -1 "$WORK/https.out")
manifest() {
  "$python" -c 'import json,sys; print(json.dumps({"version": "0.3.0", "notes": "Faster sync", "url": sys.argv[1], "signature": open(sys.argv[2]).read()}))' \
    "https://127.0.0.1:$port/pkg.bin" "$1" >"$WORK/www/morrowfeld/latest.json"
}
echo "old program" >"$WORK/install/morrowfeld"
export MF_TEST_UPDATE_ENDPOINT="https://127.0.0.1:$port/morrowfeld/latest.json"
export MF_TEST_UPDATE_KEY="$(sed -n 2p "$data/test.pub")"
export MF_TEST_UPDATE_CA="$WORK/cert.pem"
export MF_TEST_UPDATE_TARGET="$WORK/install/morrowfeld"

# A package signed with another key: its signed version cannot be read, so it is
# not offered.
manifest "$data/package.bin.other.minisig"
start_shell
out="$WORK/shell.out"
send_engine '{"type":"test_update"}'
wait_for "$out" '"what":"update_check"' 20 || fail "no check outcome"
grep '"what":"update_check"' "$out" | grep -q 'update refused: the update was signed with another key' \
  || fail "wrong-key package offered: $(grep update_check "$out")"

# A package changed after it was signed: offered, but refused at install.
manifest "$data/package.bin.minisig"
printf 'changed' >>"$WORK/www/pkg.bin"
send_engine '{"type":"test_update"}'
wait_for "$out" '"what":"update_installed"' 20 || fail "no install outcome"
grep '"what":"update_check"' "$out" | tail -1 | grep -q '"version":"0.3.0"' || fail "update not offered"
grep '"what":"update_check"' "$out" | tail -1 | grep -q '"body":"Faster sync"' || fail "notes not passed on"
grep '"what":"update_installed"' "$out" | grep -q 'update refused: the update signature does not match' || fail "changed package not refused"
[ "$(cat "$WORK/install/morrowfeld")" = "old program" ] || fail "target replaced by an unverified package"
cp "$data/package.bin" "$WORK/www/pkg.bin"

# The good package: installed, then the program relaunches in place.
manifest "$data/package.bin.minisig"
send_engine '{"type":"test_update","relaunch":true}'
wait_for "$out" '^UPDATED' 20 || fail "good package not installed: $(grep update_installed "$out")"
cmp -s "$WORK/install/morrowfeld" "$data/package.bin" || fail "installed file differs from the package"
i=0; while [ "$(grep -c '"what":"update_installed"' "$out")" -lt 2 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
grep '"what":"update_installed"' "$out" | tail -1 | grep -q '"seen":\["Started","Progress","Finished"\]' || fail "progress events: $(grep update_installed "$out" | tail -1)"
i=0; while [ "$(grep -c '^READY' "$out")" -lt 2 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
[ "$(grep -c '^READY' "$out")" = 2 ] || fail "program did not relaunch"
alive "$PID_shell" || fail "relaunched program is not the same process"
wait_for "$out" '"what":"ready"' 20 || fail "page not back after relaunch"
echo "PASS update"
