#!/usr/bin/env python3
"""A file between two headless nodes over a veth pair shaped to RATE by tbf, each
node in a network namespace of its own, against plain TCP over the same pair (a
small sender and sink of this script's own): goodput of each, interleaved RUNS
times, medians and their ratio printed. Must run as root; the namespaces are
made for the run and removed after it, also on failure.

usage: link_bench.py NODE_BINARY [RUNS] [MIB] [RATE]   (defaults 3, 512, 1gbit)

Goal: the nodes reach >= 97 % of plain TCP's goodput. Put TMPDIR on tmpfs.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402

PREFIX = "mflink%d" % os.getpid()
NS = (PREFIX + "a", PREFIX + "b")
ADDR = ("10.89.0.1", "10.89.0.2")
TCP_PORT = 47901
STEP = 1 << 20

SINK = r'''
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept(); buf = bytearray(1 << 20); got = 0; start = None
while True:
    n = c.recv_into(buf)
    if n == 0: break
    if start is None: start = time.monotonic()
    got += n
print(got, time.monotonic() - start, flush=True)
'''

SOURCE = r'''
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])))
block = b"\x5a" * (1 << 20)
for _ in range(int(sys.argv[3])): c.sendall(block)
c.close()
'''


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, timeout=30)


def setup(rate):
    teardown()
    for ns in NS:
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    sh("ip", "link", "add", "veth0", "netns", NS[0], "type", "veth", "peer", "name", "veth0", "netns", NS[1])
    for ns, addr in zip(NS, ADDR):
        sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", "veth0")
        sh("ip", "-n", ns, "link", "set", "veth0", "up")
        sh("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", "veth0", "root", "tbf", "rate", rate,
           "burst", "256kb", "latency", "20ms")


def teardown():
    for ns in NS:
        for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            try:
                os.kill(int(pid), 9)
            except (OSError, ValueError):
                pass
        sh("ip", "netns", "del", ns, check=False)


def tcp_run(mib):
    sink = subprocess.Popen(["timeout", "-k", "5", "300", "ip", "netns", "exec", NS[1], sys.executable, "-c", SINK,
                             ADDR[1], str(TCP_PORT)], stdout=subprocess.PIPE, text=True)
    try:
        assert sink.stdout.readline().strip() == "ready"
        subprocess.run(["timeout", "-k", "5", "300", "ip", "netns", "exec", NS[0], sys.executable, "-c", SOURCE,
                        ADDR[1], str(TCP_PORT), str(mib)], check=True)
        got, seconds = sink.stdout.readline().split()
        assert int(got) == mib * STEP
        return mib * STEP / 1e6 / float(seconds)
    finally:
        sink.kill()
        sink.wait()


def node_run(binary, source, mib):
    c = Cluster(binary)
    try:
        alpha = c.node("alpha", launcher=["ip", "netns", "exec", NS[0]]).start()
        beta = c.node("beta", launcher=["ip", "netns", "exec", NS[1]]).start()
        pair_manual(beta, alpha, address="%s:%d" % (ADDR[1], beta.port))
        alpha.wait_status("beta", "known")
        mb = beta.mark()
        start = time.monotonic()
        tid = alpha.ok("send_file", {"deviceId": "beta", "path": source})
        _, at = beta.wait_event_at("file_received", mb, timeout=600, transfer_id=tid)
        return mib * STEP / 1e6 / (at - start)
    finally:
        c.close(False)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("link_bench.py must run as root (network namespaces)")
        return 77
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    rate = sys.argv[4] if len(sys.argv) > 4 else "1gbit"
    scratch = tempfile.mkdtemp(prefix="mf-link-bench-")
    try:
        source = os.path.join(scratch, "random.bin")
        with open(source, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(STEP))
        setup(rate)
        tcp, ours = [], []
        for i in range(runs):
            tcp.append(tcp_run(mib))
            ours.append(node_run(binary, source, mib))
            print("run %d: plain TCP %.1f MB/s, nodes %.1f MB/s (%.3f)" % (i + 1, tcp[-1], ours[-1], ours[-1] / tcp[-1]))
            sys.stdout.flush()
        t, n = statistics.median(tcp), statistics.median(ours)
        print("%d MiB over veth shaped to %s: plain TCP median %.1f MB/s, nodes median %.1f MB/s" % (mib, rate, t, n))
        print("fraction of plain TCP: %.3f (goal >= 0.97)" % (n / t))
    finally:
        teardown()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
