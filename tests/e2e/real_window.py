"""The real window end to end: `morrowfeld` (the unchanged program, under Xvfb, its
page read and clicked through the preloaded probe) and a headless node on
loopback. The page pairs with the node through its own "by IP" fields, a text
clip crosses each way (the node's pasteboard -> the page's history and log; the
app's X11 clipboard, set with xclip -> the node's pasteboard), and two files
arrive from the node (auto mode, then "ask" switched on and accepted in the
page), each shown as saved in the transfer list with its bytes right on disk.
Screenshots of the 480 x 660 window in the light and the dark appearance go to
$MF_ARTEFACTS.

Runs inside ui/app/tests/run_in_session.sh (Xvfb, no window manager, private
session bus, fresh HOME). Every wait is bounded; every process started here is
stopped by its pid.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing compiled lands in the source tree
sys.path.insert(0, os.environ["MF_INTEGRATION_DIR"])
from harness import Node, TestFailure, check, free_port  # noqa: E402

WORK = os.environ["WORK"]
ARTEFACTS = os.environ["MF_ARTEFACTS"]
WAIT = 20.0
MiB = 1 << 20


def sha_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_file(folder, name, size):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def wait_until(what, fn, timeout=WAIT, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        check(time.monotonic() < deadline, "timed out waiting for " + what)
        time.sleep(step)


class Page:
    """The app's page through the probe: scripts evaluated in the main window."""

    def __init__(self, probe_dir, app):
        self.dir = probe_dir
        self.app = app
        self.next_id = 1
        self.out_pos = 0
        self.answers = {}
        deadline = time.monotonic() + WAIT
        self.fd = None
        while self.fd is None:
            try:
                self.fd = os.open(os.path.join(probe_dir, "in"), os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                check(time.monotonic() < deadline and app.poll() is None, "the probe never opened its fifo")
                time.sleep(0.1)

    def eval(self, script, timeout=20.0):
        rid = str(self.next_id)
        self.next_id += 1
        line = (rid + "\t" + " ".join(script.splitlines()) + "\n").encode()
        os.write(self.fd, line)
        deadline = time.monotonic() + timeout
        while rid not in self.answers:
            self._read_out()
            check(self.app.poll() is None, "the program ended (status %s)" % self.app.returncode)
            check(time.monotonic() < deadline, "no answer from the page to: " + script)
            time.sleep(0.05)
        kind, text = self.answers.pop(rid)
        check(kind == "ok", "the page failed on %s: %s" % (script, text))
        return json.loads(text)

    def _read_out(self):
        path = os.path.join(self.dir, "out")
        if not os.path.exists(path):
            return
        with open(path, "rb") as f:
            f.seek(self.out_pos)
            data = f.read()
        end = data.rfind(b"\n")
        if end < 0:
            return
        self.out_pos += end + 1
        for raw in data[:end].split(b"\n"):
            rid, kind, text = raw.decode("utf-8", "replace").split("\t", 2)
            self.answers[rid] = (kind, text)

    def until(self, what, script, timeout=WAIT):
        return wait_until(what, lambda: self.eval(script), timeout)

    def log_rows(self):
        return self.eval("[...document.querySelectorAll('#log .row')].map(r => r.textContent)")

    def wait_log(self, text, timeout=WAIT):
        try:
            return wait_until("log row %r" % text, lambda: [r for r in self.log_rows() if text in r], timeout)
        except TestFailure as e:
            raise TestFailure("%s; the log ends: %s" % (e, self.log_rows()[-6:]))

    def visible(self, selector):
        return self.eval("(() => { const e = document.querySelector(%s);"
                         " return !!e && !e.closest('.hidden') && e.getClientRects().length > 0; })()"
                         % json.dumps(selector))


class Window:
    """The main window as X sees it: real pointer clicks and key presses."""

    def __init__(self, page):
        self.page = page
        self.id = wait_until("the main window", lambda: xdotool("search", "--onlyvisible", "--name", "^Morrowfeld$"))
        self.id = self.id.split()[0]

    def click(self, selector):
        at = self.page.eval(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"
            % json.dumps(selector))
        check(at is not None, "nothing on the page matches " + selector)
        xdotool("mousemove", "--window", self.id, str(at[0]), str(at[1]))
        time.sleep(0.1)
        xdotool("click", "1")
        time.sleep(0.15)

    def type(self, text):
        xdotool("type", "--delay", "30", text)
        time.sleep(0.1)

    def size(self):
        info = subprocess.run(["xwininfo", "-id", self.id], capture_output=True, text=True, timeout=10).stdout
        get = lambda key: int([l for l in info.splitlines() if l.strip().startswith(key)][0].split(":")[1])
        return get("Width"), get("Height")

    def screenshot(self, name):
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, name)
        subprocess.run(["import", "-window", self.id, path], check=True, timeout=30)
        return path


def xdotool(*args):
    r = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=10)
    return r.stdout.strip()


def x_clipboard():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def saved_path(page, name):
    """The path the page's log gives for a received file."""
    rows = page.wait_log("received “%s” from beta → " % name)
    return rows[-1].split(" → ", 1)[1]


def main():
    started = []
    beta = None
    page = None
    try:
        # The appearance stand-in: light at start, dark on SIGUSR1.
        portal_out = open(os.path.join(WORK, "portal.out"), "w+")
        portal = subprocess.Popen([os.environ["MF_PORTAL"], "2", "200"], stdout=portal_out, stderr=subprocess.STDOUT)
        started.append(portal)
        wait_until("the portal stand-in", lambda: "OWNED" in open(portal_out.name).read(), 10)

        beta = Node(os.environ["MF_NODE"], "beta", os.path.join(WORK, "nodes"),
                    args=["--discovery=none", "--pasteboard=memory"]).start()

        probe_dir = os.path.join(WORK, "probe")
        os.makedirs(probe_dir)
        os.mkfifo(os.path.join(probe_dir, "in"))
        app_port = free_port()
        env = dict(os.environ)
        env.update(TALLOWMERE_PORT=str(app_port), HOSTNAME="deskapp", MORROWFELD_TRACE="1",
                   LD_PRELOAD=os.environ["MF_PROBE"], MF_E2E_PROBE_DIR=probe_dir)
        if os.environ.get("MF_SANITIZED") == "1":
            # The probe comes first in the preload list, ahead of the sanitizer's runtime.
            env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
        app_out = open(os.path.join(WORK, "program.out"), "wb")
        app_err = open(os.path.join(WORK, "program.err"), "wb")
        app = subprocess.Popen([os.environ["MF_PROGRAM"]], stdout=app_out, stderr=app_err, env=env,
                               stdin=subprocess.DEVNULL)
        started.append(app)
        wait_until("the page to load",
                   lambda: "LOADED morrowfeld://app/index.html" in open(app_out.name, errors="replace").read(), 30)
        page = Page(probe_dir, app)
        win = Window(page)

        # Start-up is done when the page shows this device's id.
        app_id = page.until("the device id", "(() => { const t = document.getElementById('device-id').textContent.trim();"
                                             " return /^[^…]+$/.test(t) ? t : null; })()")
        # The engine reports that it listens before the page can; the report still arrives.
        page.until("the port chip", "!document.getElementById('port-chip').classList.contains('hidden')"
                                    " && document.getElementById('port').textContent === %s" % json.dumps(str(app_port)))
        check("listening — syncing as '%s'" % app_id in page.log_rows(), "the listening line is in the log")
        # No avahi-daemon in this session: the log says what to do and what still works.
        page.wait_log("error: mdns: avahi-daemon is not running; devices can still be added by IP")

        # ---- pairing through the page's own "by IP" fields ----
        mb = beta.mark()
        code = beta.ok("host_pairing")
        win.click("#manual-btn")
        page.until("the by-IP box", "!document.getElementById('manual-box').classList.contains('hidden')", 5)
        win.click("#manual-ip")
        win.type("127.0.0.1:%d" % beta.port)
        win.click("#manual-pin")
        win.type(code)
        check(page.eval("[document.getElementById('manual-ip').value, document.getElementById('manual-pin').value]")
              == ["127.0.0.1:%d" % beta.port, code], "the typed address and code are in the fields")
        win.click("#manual-add")
        page.wait_log("paired with beta ✓")
        beta.wait_event("paired", mb, device_id=app_id)
        beta.wait_status(app_id, "known")
        page.until("beta's row as known",
                   "!!document.querySelector('#peers .peer.known[data-device-id=\"beta\"]')")
        check(page.eval("document.getElementById('manual-box').classList.contains('hidden')"),
              "the by-IP box closes after pairing")

        # ---- a clip from the headless node into the page ----
        t1 = "from the headless node ✓ <b>not markup</b> & more"
        check(beta.ok("pasteboard_set_text", {"text": t1}) is None, "beta's pasteboard set")
        page.wait_log("← received text from 'beta'")
        # Pairing and the session that followed it both reported beta: one line says so.
        connected = [r for r in page.log_rows() if r.startswith("connected to 'beta' (code ")]
        check(len(connected) == 1, "one connected line for beta, not %r" % connected)
        page.until("the clip in the history",
                   "[...document.querySelectorAll('#history .hrow .text')].some(e => e.textContent === %s)"
                   % json.dumps(t1))
        check(not page.eval("!!document.querySelector('#history b')"), "the clip is shown as text, not markup")
        wait_until("the clip on the app's X clipboard", lambda: x_clipboard() == t1, 10)

        # ---- a clip from the app's X11 clipboard to the headless node ----
        t2 = "copied on the desktop at %d" % os.getpid()
        xclip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(xclip)
        xclip.stdin.write(t2.encode())
        xclip.stdin.close()
        wait_until("the desktop's clip on beta", lambda: beta.ok("pasteboard_get").get("text") == t2, 15, 0.25)
        page.wait_log("→ sent text")
        page.until("the desktop's clip in the history",
                   "[...document.querySelectorAll('#history .hrow .text')].some(e => e.textContent === %s)"
                   % json.dumps(t2))

        # ---- a file in auto mode ----
        src = make_file(beta.home, "notes from beta.bin", 3 * MiB // 2 + 17)
        tid = beta.ok("send_file", {"deviceId": app_id, "path": src})
        row = "#transfers .xfer[data-transfer-id=\"%s\"]" % tid
        page.until("the auto-saved file as saved",
                   "(() => { const r = document.querySelector(%s); return !!r && r.classList.contains('done')"
                   " && r.querySelector('.status').textContent === 'saved'"
                   " && r.querySelector('.name').textContent === 'notes from beta.bin'; })()" % json.dumps(row), 60)
        path = saved_path(page, "notes from beta.bin")
        check(path.startswith(os.path.join(os.environ["HOME"], "Downloads") + "/"), "saved under Downloads: " + path)
        check(sha_of(path) == sha_of(src), "the saved bytes are the sent bytes")
        beta.wait_event("file_sent", transfer_id=tid)

        # ---- "ask first", switched on in beta's row, then accepted in the page ----
        win.click("#peers .peer[data-device-id=\"beta\"] button[data-action=\"mode\"]")
        page.until("beta's mode shown as Ask",
                   "document.querySelector('#peers .peer[data-device-id=\"beta\"] button[data-action=\"mode\"]')"
                   ".textContent === 'Ask'", 5)
        src2 = make_file(beta.home, "photo.jpg", 2 * MiB + 3)
        tid2 = beta.ok("send_file", {"deviceId": app_id, "path": src2})
        page.until("the offer box", "!document.getElementById('file-offer-box').classList.contains('hidden')", 20)
        note = page.eval("document.getElementById('file-offer-note').textContent")
        check(note == "beta wants to send “photo.jpg” (2.0 MB).", "offer note: %r" % note)
        time.sleep(0.5)
        check(page.eval("!document.querySelector('#transfers .xfer[data-transfer-id=\"%s\"].done')" % tid2),
              "nothing is saved before the user accepts")
        win.click("#file-offer-accept")
        page.wait_log("accepting “photo.jpg” from beta…")
        row2 = "#transfers .xfer[data-transfer-id=\"%s\"]" % tid2
        page.until("the accepted file as saved",
                   "(() => { const r = document.querySelector(%s); return !!r && r.classList.contains('done')"
                   " && r.querySelector('.status').textContent === 'saved'; })()" % json.dumps(row2), 60)
        path2 = saved_path(page, "photo.jpg")
        check(sha_of(path2) == sha_of(src2), "the accepted file's bytes are the sent bytes")
        check(page.eval("document.getElementById('file-offer-box').classList.contains('hidden')"),
              "the offer box closes after accepting")

        # ---- the window in both appearances ----
        size = win.size()
        check(size == (480, 660), "the window is 480 x 660, not %s" % (size,))
        check(page.eval("!matchMedia('(prefers-color-scheme: dark)').matches"), "the page starts light")
        time.sleep(3.5)  # the last toast fades
        win.screenshot("e2e-window-light.png")
        portal.send_signal(signal.SIGUSR1)
        page.until("the dark appearance", "matchMedia('(prefers-color-scheme: dark)').matches", 10)
        time.sleep(0.8)  # the style's transitions settle
        win.screenshot("e2e-window-dark.png")

        app.send_signal(signal.SIGTERM)
        try:
            rc = app.wait(15)
        except subprocess.TimeoutExpired:
            raise TestFailure("the program did not end on SIGTERM")
        check(rc == 0, "SIGTERM ends the program with status %s, not 0" % rc)
        beta.quit()
        beta = None
        print("PASS e2e real window")
        return 0
    except TestFailure as e:
        print("FAIL: %s" % e)
        if page is not None and page.app.poll() is None:
            try:
                # What the window showed when the test stopped.
                Window(page).screenshot("e2e-window-at-failure.png")
                print("--- the page's log: %s" % page.log_rows()[-12:])
                print("--- the page's transfers: %s" % page.eval("document.getElementById('transfers').textContent"))
                print("--- the offer box: %s" % page.eval("document.getElementById('file-offer-box').outerHTML"))
            except (TestFailure, subprocess.SubprocessError) as inner:
                print("--- the page no longer answers: %s" % inner)
        for name in ("program.out", "program.err"):
            p = os.path.join(WORK, name)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    print("--- %s\n%s" % (name, f.read()[-4000:].decode("utf-8", "replace")))
        if beta is not None and beta.proc is not None:
            print("--- beta events: %s" % beta.events[-15:])
            with open(beta.stderr_path, "rb") as f:
                print("--- beta stderr\n%s" % f.read()[-3000:].decode("utf-8", "replace"))
        return 1
    finally:
        if beta is not None:
            beta.kill()
        for p in reversed(started):
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass


if __name__ == "__main__":
    sys.exit(main())
