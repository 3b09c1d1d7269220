#!/usr/bin/env python3
"""PEERS trusted nodes each send one 2 MiB file to one node at the same moment,
ROUNDS times; the receiving node's RSS is printed at the start, at the peak of each
round (VmHWM, reset before the round where the kernel allows), after each round, and
once every peer has left.

usage: many_senders_bench.py NODE_BINARY [PEERS] [ROUNDS]

Goals: peak <= 96 MB during a round, a second round adds < 8 MiB to the floor, and
RSS within 8 MiB of the start once the peers have left. Put TMPDIR on tmpfs.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402

SIZE = 2 << 20


def status_mb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM (Linux 4.0 and later).
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def settle(pid, seconds=2.0):
    """RSS once it has stopped moving for a moment, within `seconds`."""
    deadline = time.monotonic() + seconds
    last = status_mb(pid, "VmRSS")
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = status_mb(pid, "VmRSS")
        if abs(now - last) < 0.1:
            break
        last = now
    return status_mb(pid, "VmRSS")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    peers = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    c = Cluster(binary)
    try:
        hub = c.node("hub").start()
        senders = []
        for i in range(peers):
            s = c.node("peer%02d" % i).start()
            pair_manual(hub, s)
            s.wait_status("hub", "known")
            senders.append(s)
        files = []
        for s in senders:
            path = os.path.join(c.root, "%s.bin" % s.name)
            with open(path, "wb") as f:
                f.write(os.urandom(SIZE))
            files.append(path)
        pid = hub.proc.pid
        start = settle(pid)
        print("start: %.1f MB" % start)
        floors = []
        for r in range(rounds):
            resettable = reset_peak(pid)
            mark = hub.mark()
            tids = [s.ok("send_file", {"deviceId": "hub", "path": p}) for s, p in zip(senders, files)]
            for t in tids:
                hub.wait_event("file_received", mark, timeout=120, transfer_id=t)
            peak = status_mb(pid, "VmHWM")
            floor = settle(pid)
            floors.append(floor)
            print("round %d: peak %.1f MB%s, after it %.1f MB" % (
                r + 1, peak, "" if resettable else " (since start)", floor))
        for s in senders:
            s.quit()
        gone = settle(pid, 5.0)
        print("peers gone: %.1f MB" % gone)
        if len(floors) > 1:
            print("second round added %.1f MB to the floor (goal < 8 MiB)" % (floors[1] - floors[0]))
        print("after the peers left: %.1f MB above the start (goal within 8 MiB)" % (gone - start))
    finally:
        c.close(False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
