#!/usr/bin/env python3
"""The idle cost of the desktop program's window, inside the desktop tests' private
X session (Xvfb, matchbox, a private session bus, fresh HOME; see
idle_window_body.sh): CPU with the window open and idle, then hidden, and PSS one
minute after hiding; beside it, in the same run, the same CPU figure for a plain GTK
window with a text entry.

usage: idle_window.py MORROWFELD REFERENCE_WINDOW SECONDS RUNS

CPU is utime + stime from /proc of the process, all its descendants (the web
view's processes) and the X server, over SECONDS, as a percentage of one core;
each figure is the median of RUNS windows. PSS is the sum of the program's and
its descendants' Pss (smaps_rollup) one minute after the window was hidden.
Goals: open and idle <= 5 %, hidden <= 0.5 %, PSS <= 200 MB.
"""

import os
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
XVFB = int(os.environ["MF_XVFB_PID"])
WORK = os.environ["WORK"]
SETTLE = 12.0  # start-up work and any short animation are over by then


def ppid_map():
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(name)] = int(fields[1])
        except OSError:
            pass
    return out


def tree(pid):
    parents = ppid_map()
    found, todo = {pid}, [pid]
    while todo:
        p = todo.pop()
        for child, parent in parents.items():
            if parent == p and child not in found:
                found.add(child)
                todo.append(child)
    return found


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def comm(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_ticks(pids):
    """{(process name, thread name, tid): utime + stime} of every thread of `pids`."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        pname = comm("/proc/%d/comm" % pid)
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            key = (pname, comm("/proc/%d/task/%s/comm" % (pid, tid)), int(tid))
            out[key] = int(fields[11]) + int(fields[12])
    return out


def cpu_percent(pid, seconds, by_thread=None):
    """Median over the runs of (pid's tree + Xvfb) CPU as % of one core. `by_thread`,
    when given, collects each thread's ticks over all the runs."""
    got = []
    for _ in range(RUNS):
        pids = tree(pid) | {XVFB}
        c0, t0 = cpu_ticks(pids), time.monotonic()
        th0 = thread_ticks(pids) if by_thread is not None else {}
        time.sleep(seconds)
        pids |= tree(pid)
        c1, t1 = cpu_ticks(pids), time.monotonic()
        if by_thread is not None:
            for key, ticks in thread_ticks(pids).items():
                by_thread[key] = by_thread.get(key, 0) + ticks - th0.get(key, 0)
        got.append(100.0 * (c1 - c0) / TICK / (t1 - t0))
    return statistics.median(got), got


def pss_mib(pid):
    """Total Pss of pid's tree, and [(process name, Pss, Pss_Anon)] per process. The
    anonymous part is the process's own; the rest is its share of mapped files, which
    shrinks when other programs on the machine map the same libraries."""
    each = []
    for p in sorted(tree(pid)):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                got = {}
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("Pss", "Pss_Anon"):
                        got[key] = int(value.split()[0]) / 1024.0
            each.append((comm("/proc/%d/comm" % p), got.get("Pss", 0.0), got.get("Pss_Anon", 0.0)))
        except OSError:
            pass
    return sum(e[1] for e in each), each


def wait_line(path, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if any(line.startswith(text) for line in f):
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def main():
    global RUNS
    prog, ref, seconds, RUNS = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    lifetime = str(int(SETTLE + seconds * RUNS + 30))

    refp = subprocess.Popen([ref, lifetime], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(SETTLE / 2)
        ref_cpu, ref_runs = cpu_percent(refp.pid, seconds)
    finally:
        refp.kill()
        refp.wait(10)

    out = os.path.join(WORK, "program.out")
    env = dict(os.environ, MORROWFELD_TRACE="1")
    with open(out, "w") as o, open(os.path.join(WORK, "program.err"), "w") as e:
        app = subprocess.Popen([prog], stdout=o, stderr=e, env=env, stdin=subprocess.DEVNULL)
    try:
        if not wait_line(out, "LOADED morrowfeld://app/index.html", 60):
            print("the program's page did not load")
            return 1
        time.sleep(SETTLE)
        open_cpu, open_runs = cpu_percent(app.pid, seconds)
        subprocess.run(["wmctrl", "-c", "Morrowfeld"], timeout=10)
        if not wait_line(out, "HIDDEN", 10):
            print("the window did not hide")
            return 1
        hidden_at = time.monotonic()
        time.sleep(3)
        hidden_threads = {}
        hidden_cpu, hidden_runs = cpu_percent(app.pid, seconds, hidden_threads)
        time.sleep(max(0.0, 60.0 - (time.monotonic() - hidden_at)))
        pss, pss_each = pss_mib(app.pid)
    finally:
        app.terminate()
        try:
            app.wait(15)
        except subprocess.TimeoutExpired:
            app.kill()

    fmt = lambda runs: ", ".join("%.2f" % r for r in runs)
    print("idle CPU over %.0f s, median of %d, program + web processes + Xvfb, %% of one core:" % (seconds, RUNS))
    print("  reference: plain GTK window with a text entry  %6.2f %%  (%s)" % (ref_cpu, fmt(ref_runs)))
    print("  morrowfeld, window open and idle               %6.2f %%  (%s)  goal <= 5" % (open_cpu, fmt(open_runs)))
    print("  morrowfeld, window hidden                      %6.2f %%  (%s)  goal <= 0.5" % (hidden_cpu, fmt(hidden_runs)))
    busy = sorted(((t, k) for k, t in hidden_threads.items() if t > 0), reverse=True)[:8]
    print("  hidden, busiest threads over all %d runs (ticks of 1/%d s): %s" % (
        RUNS, TICK, ", ".join("%s/%s %d" % (k[0], k[1], t) for t, k in busy) or "none"))
    print("PSS of the program and its web processes 60 s after hiding: %.1f MB  goal <= 200" % pss)
    print("  by process (of which anonymous): %s; anonymous in all %.1f MB" % (
        ", ".join("%s %.1f (%.1f)" % e for e in pss_each), sum(e[2] for e in pss_each)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
