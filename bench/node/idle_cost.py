#!/usr/bin/env python3
"""Idle cost of one headless node with one live session.

usage: idle_cost.py NODE_BINARY [SECONDS]

Pairs two nodes, lets them settle, then samples A's CPU time (utime + stime from
/proc) over SECONDS (default 30) and its resident set size at the end. Prints
both (goals: RSS <= 15 MB, CPU <= 0.5 % of one core).
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    cluster = Cluster(binary)
    ok = False
    try:
        a, b = cluster.node("alpha").start(), cluster.node("beta").start()
        pair_manual(b, a)
        a.wait_status("beta", "known")
        time.sleep(3)
        pid = a.proc.pid
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        cpu = 100.0 * (c1 - c0) / (t1 - t0)
        rss = rss_kib(pid) / 1024.0
        print("idle node over %.0f s with one session: CPU %.2f %% of one core (goal 0.5), RSS %.1f MB (goal 15)"
              % (t1 - t0, cpu, rss))
        ok = True
    finally:
        cluster.close(not ok)
    return 0


if __name__ == "__main__":
    sys.exit(main())
