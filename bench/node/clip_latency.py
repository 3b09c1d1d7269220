#!/usr/bin/env python3
"""Clip latency between two headless nodes on loopback.

usage: clip_latency.py NODE_BINARY [SAMPLES]

Pairs two nodes, then for each sample puts a fresh text on A's in-memory
pasteboard and measures the time from sending `pasteboard_set_text` to reading
B's `clip_applied` event. A random pause before each sample spreads the copies
over the 300 ms poll period. Prints p50 and p95 (goals: 200 ms and 330 ms).
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402


def percentile(values, p):
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def main():
    binary = sys.argv[1]
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    cluster = Cluster(binary)
    ok = False
    try:
        a, b = cluster.node("alpha").start(), cluster.node("beta").start()
        pair_manual(b, a)
        a.wait_status("beta", "known")
        b.wait_status("alpha", "known")
        times = []
        for i in range(samples):
            time.sleep(random.uniform(0.35, 0.65))
            mb = b.mark()
            t0 = time.monotonic()
            a.ok("pasteboard_set_text", {"text": "sample %d %f" % (i, t0)})
            _, t1 = b.wait_event_at("clip_applied", mb, timeout=5, **{"from": "alpha"})
            times.append((t1 - t0) * 1000.0)
        p50, p95 = percentile(times, 50), percentile(times, 95)
        print("clip latency A->B over %d samples: p50 %.1f ms (goal 200), p95 %.1f ms (goal 330), "
              "min %.1f ms, max %.1f ms" % (samples, p50, p95, min(times), max(times)))
        ok = True
    finally:
        cluster.close(not ok)
    return 0


if __name__ == "__main__":
    sys.exit(main())
