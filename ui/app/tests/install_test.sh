# The install rules: a staged install (DESTDIR and a prefix) holds both programs,
# the application entry and the icons; the Debian package built from the same rules
# holds the same files under /usr and declares its libraries; a copy installed into
# ~/.local starts from there and writes its login entry.
for v in MF_BUILD_DIR MF_CMAKE MF_CPACK; do
  eval "[ -n \"\${$v:-}\" ]" || fail "$v is not set"
done

# check_tree ROOT: the installed files under ROOT (a prefix, staged or not).
check_tree() {
  root=$1
  for p in bin/morrowfeld bin/morrowfeld-node; do
    [ -x "$root/$p" ] || fail "not installed as a program: $root/$p"
  done
  entry="$root/share/applications/morrowfeld.desktop"
  [ -f "$entry" ] || fail "no application entry at $entry"
  for line in '[Desktop Entry]' 'Type=Application' 'Name=Morrowfeld' 'Exec=morrowfeld' 'Icon=morrowfeld' \
      'Categories=Utility;Network;' 'Terminal=false'; do
    grep -qxF "$line" "$entry" || fail "application entry lacks '$line': $(cat "$entry")"
  done
  png="$root/share/icons/hicolor/96x96/apps/morrowfeld.png"
  [ -f "$png" ] || fail "no 96x96 icon at $png"
  if command -v file >/dev/null 2>&1; then
    file "$png" | grep -q 'PNG image data, 96 x 96, 8-bit/color RGBA' || fail "icon: $(file "$png")"
  fi
  for svg in scalable/apps/morrowfeld.svg symbolic/apps/morrowfeld-symbolic.svg; do
    grep -q '<svg' "$root/share/icons/hicolor/$svg" 2>/dev/null || fail "no icon at hicolor/$svg"
  done
}

# ---- staged: DESTDIR and a prefix ----
DESTDIR="$WORK/stage" timeout 120 "$MF_CMAKE" --install "$MF_BUILD_DIR" --prefix /opt/mf-test \
  >"$WORK/install.out" 2>&1 </dev/null || fail "staged install: $(tail -5 "$WORK/install.out")"
check_tree "$WORK/stage/opt/mf-test"
[ ! -e /opt/mf-test ] || fail "the staged install wrote outside DESTDIR"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$WORK/stage/opt/mf-test/share/applications/morrowfeld.desktop" >"$WORK/validate.out" 2>&1 ||
    fail "desktop entry: $(cat "$WORK/validate.out")"
fi

# ---- the Debian package from the same rules ----
if command -v dpkg-deb >/dev/null 2>&1; then
  mkdir -p "$WORK/deb"
  (cd "$WORK/deb" && timeout 300 "$MF_CPACK" --config "$MF_BUILD_DIR/CPackConfig.cmake" -G DEB -B "$WORK/deb" \
    >"$WORK/cpack.out" 2>&1 </dev/null) || fail "cpack: $(tail -15 "$WORK/cpack.out")"
  deb=$(ls "$WORK"/deb/morrowfeld_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || fail "no package built: $(ls "$WORK/deb")"
  [ "$(dpkg-deb -f "$deb" Package)" = morrowfeld ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1 libnotify4 libavahi-client3 libsecret-1-0 \
      libsodium23 libcurl4 libxtst6; do
    echo "$depends" | grep -q "$lib" || fail "package does not depend on $lib: $depends"
  done
  dpkg-deb -x "$deb" "$WORK/deb-root"
  check_tree "$WORK/deb-root/usr"
else
  echo "note: dpkg-deb missing, the package is not checked"
fi

# ---- installed into ~/.local: starts there and registers itself at login ----
timeout 120 "$MF_CMAKE" --install "$MF_BUILD_DIR" --prefix "$HOME/.local" >"$WORK/install-home.out" 2>&1 \
  </dev/null || fail "install into ~/.local: $(tail -5 "$WORK/install-home.out")"
check_tree "$HOME/.local"
start watcher "$MF_WATCHER" 60
wait_for "$WORK/watcher.out" '^OWNED' 10 || fail "watcher did not start"
MORROWFELD_TRACE=1 "$HOME/.local/bin/morrowfeld" >"$WORK/installed.out" 2>"$WORK/installed.err" &
pid=$!
STARTED="$STARTED $pid"
wait_for "$WORK/installed.out" '^READY' 30 || fail "the installed program did not start"
login="$XDG_CONFIG_HOME/autostart/morrowfeld.desktop"
wait_for "$login" 'Exec=' 10 || fail "no login entry for the installed program"
grep -qx "Exec=\"$HOME/.local/bin/morrowfeld\"" "$login" || fail "login entry: $(cat "$login")"
wait_for "$WORK/watcher.out" '^ITEM' 10 || fail "the installed program's tray is not registered"
kill "$pid"
wait_exit "$pid" 15; status=$EXIT_STATUS
[ "$status" = 0 ] || fail "SIGTERM ended the installed program with status $status"
[ ! -e "$XDG_RUNTIME_DIR/morrowfeld.sock" ] && [ ! -e "$XDG_RUNTIME_DIR/morrowfeld.sock.lock" ] ||
  fail "the instance files stay after the program ended: $(ls "$XDG_RUNTIME_DIR")"
echo "PASS install"
