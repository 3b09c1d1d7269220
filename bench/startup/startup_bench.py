#!/usr/bin/env python3
"""Time from start to a drawn window, on a private Xvfb and session bus.

    bench/startup/startup_bench.py [--runs N] [--build DIR]

Prints medians of N runs (default 5) for:
  - reference `true`: the cost of starting any process here;
  - reference GTK window: a bare GTK window (ui_app_test_entry) until it is mapped;
  - program: `morrowfeld` until its page has loaded (LOADED) and until its window is
    mapped (SHOWN): on a session bus with no services, on one that activates the
    machine's services (the keychain read may wait for its bound while a keyring
    daemon starts), and with no session bus at all;
  - run command: `scripts/run` with nothing to build, until its window is mapped and
    until the page has loaded.
Each run has a fresh HOME and XDG_RUNTIME_DIR, so no instance or identity is shared.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def start_xvfb(work):
    disp = os.path.join(work, "display")
    fd = os.open(disp, os.O_WRONLY | os.O_CREAT, 0o600)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(fd)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(disp) as f:
            text = f.read().strip()
        if text:
            return xvfb, ":" + text
        time.sleep(0.05)
    xvfb.kill()
    sys.exit("startup_bench: Xvfb did not start")


def start_bus(work, name, services):
    """A private session bus with no daemon running on it; with `services`, the
    machine's activatable services (a keyring daemon among them) can be started."""
    conf = os.path.join(work, name + ".conf")
    with open(conf, "w") as f:
        f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=%s/%s</listen>%s
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>""" % (work, name, "<standard_session_servicedirs/>" if services else ""))
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(work, name)) and time.monotonic() < deadline:
        time.sleep(0.02)
    return bus, "unix:path=%s/%s" % (work, name)


def timed(cmd, env, markers, limit=60):
    """Seconds from start until each marker line prefix appears on stdout."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    found = {}
    os.set_blocking(p.stdout.fileno(), False)
    buf = b""
    deadline = start + limit
    while len(found) < len(markers) and time.monotonic() < deadline:
        try:
            chunk = p.stdout.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            buf += chunk
            for line in buf.split(b"\n"):
                for m in markers:
                    if m not in found and line.startswith(m.encode()):
                        found[m] = time.monotonic() - start
        elif p.poll() is not None:
            break
        else:
            time.sleep(0.005)
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait(10)
    return [found.get(m) for m in markers]


def fresh_env(base, work, i, bus):
    home = os.path.join(work, "home%d" % i)
    run = os.path.join(work, "run%d" % i)
    os.makedirs(home)
    os.makedirs(run, mode=0o700)
    env = dict(base, HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               MORROWFELD_TRACE="1", NO_AT_BRIDGE="1", DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/none" % work)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env


def median(xs):
    xs = [x for x in xs if x is not None]
    return "%.3f s" % statistics.median(xs) if xs else "n/a"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--no-run-command", action="store_true", help="time the program alone")
    args = ap.parse_args()
    program = os.path.join(args.build, "bin", "morrowfeld")
    entry = os.path.join(args.build, "bin", "ui_app_test_entry")
    for p in (program, entry):
        if not os.access(p, os.X_OK):
            sys.exit("startup_bench: %s is not built" % p)
    work = tempfile.mkdtemp(prefix="mf-startup.")
    xvfb, display = start_xvfb(work)
    bus, bus_address = start_bus(work, "bus", False)
    abus, activating_bus = start_bus(work, "abus", True)
    base = dict(os.environ, DISPLAY=display)
    base.pop("WAYLAND_DISPLAY", None)
    rows = {}
    n = 0
    try:
        for _ in range(args.runs):
            n += 1
            t = time.monotonic()
            subprocess.run(["true"], check=True)
            rows.setdefault("reference: true", []).append(time.monotonic() - t)
            n += 1
            rows.setdefault("reference: bare GTK window, mapped", []).append(
                timed([entry, "20"], fresh_env(base, work, n, None), ["MAPPED"])[0])
            n += 1
            loaded, shown = timed([program], fresh_env(base, work, n, bus_address), ["LOADED", "SHOWN"])
            rows.setdefault("program, bus without keyring: window mapped", []).append(shown)
            rows.setdefault("program, bus without keyring: page loaded", []).append(loaded)
            n += 1
            loaded, shown = timed([program], fresh_env(base, work, n, activating_bus), ["LOADED", "SHOWN"])
            rows.setdefault("program, bus that activates services: window mapped", []).append(shown)
            rows.setdefault("program, bus that activates services: page loaded", []).append(loaded)
            n += 1
            loaded, shown = timed([program], fresh_env(base, work, n, None), ["LOADED", "SHOWN"])
            rows.setdefault("program, no session bus: window mapped", []).append(shown)
            rows.setdefault("program, no session bus: page loaded", []).append(loaded)
            if args.no_run_command:
                continue
            n += 1
            env = fresh_env(base, work, n, bus_address)
            loaded, shown = timed([os.path.join(ROOT, "scripts", "run")], env, ["LOADED", "SHOWN"], limit=600)
            rows.setdefault("run command (nothing to build): window mapped", []).append(shown)
            rows.setdefault("run command (nothing to build): page loaded", []).append(loaded)
    finally:
        # The activating bus's group holds whatever it started.
        for p in (bus, abus):
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)
        xvfb.kill()
        xvfb.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    print("start to drawn window, median of %d runs" % args.runs)
    for name, xs in rows.items():
        print("  %-50s %s   (%s)" % (name, median(xs), " ".join("%.2f" % x if x is not None else "-" for x in xs)))


if __name__ == "__main__":
    main()
