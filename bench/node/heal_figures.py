#!/usr/bin/env python3
"""Healing figures with the program's own liveness and redial periods.

Runs each healing scenario of the integration tests `rounds` times in its own pair
of network namespaces (mdns-netns.sh, as root), with MF_HEAL_DEFAULTS=1, and prints
the median of every FIGURE line the scenarios write: how long until the loss is
noticed and until clips flow again after the fault is mended.

usage: heal_figures.py <morrowfeld-node> <mdns-netns.sh> <node_tests.py> [rounds]
"""
import collections
import os
import statistics
import subprocess
import sys

SCENARIOS = ("heal_after_sleep", "heal_after_partition", "heal_after_address_change")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    node, netns, tests = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    figures = collections.defaultdict(list)
    failed = 0
    env = dict(os.environ, MF_HEAL_DEFAULTS="1", MF_NETNS_MAX_SECONDS="190")
    for r in range(rounds):
        for scenario in SCENARIOS:
            run = subprocess.run(["timeout", "-k", "5", "200", "bash", netns, "run", sys.executable, tests, node,
                                  scenario], env=env, capture_output=True, text=True)
            if run.returncode != 0:
                failed += 1
                said = [line for line in run.stderr.splitlines() if line.startswith(("FAIL", "ERROR", "Traceback"))]
                sys.stderr.write("round %d %s: exit %d\n%s\n" % (r + 1, scenario, run.returncode, "\n".join(said)))
                continue
            for line in run.stderr.splitlines():
                if line.startswith("FIGURE "):
                    _, name, seconds = line.split()
                    figures[name].append(float(seconds))
    for name in sorted(figures):
        values = figures[name]
        print("%-40s median %6.2f s  (min %.2f, max %.2f, %d runs)" %
              (name, statistics.median(values), min(values), max(values), len(values)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
