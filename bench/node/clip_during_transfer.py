#!/usr/bin/env python3
"""Clip latency while a large file streams to a slow peer, against the unloaded
clip latency measured over the same path in the same run.

usage: clip_during_transfer.py NODE_BINARY [RATE_MIB_S ...] [--samples N] [--size-mib M]

Two headless nodes on loopback; every byte alpha sends to beta passes through a
relay in this process that reads from alpha at most RATE MiB/s (a slow link, with
the kernel's own buffers on both sides of it) and hands it on to beta at once.
With --link-kib the relay's receive buffer is fixed at that size, standing for
the bytes a real link holds in flight; by default the kernel sizes it (up to
net.ipv4.tcp_rmem's maximum), and everything it holds lies ahead of a clip.
For each rate: first SAMPLES clips with no transfer, then a file of SIZE MiB is
sent from alpha to beta (again, until there are SAMPLES) and clips are copied on
alpha while it streams. A clip's
latency is from `pasteboard_set_text` on alpha to `clip_applied` on beta, so both
figures include the pasteboard poll. Prints p50 and p95 of both, per rate.
Goals: p95 <= 1 s at 12 MiB/s, p95 <= 400 ms at 62 MiB/s.
"""

import argparse
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402

MIB = 1 << 20


def percentile(values, p):
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


class SlowRelay:
    """Listens on a loopback port; each connection is joined to `target`. The
    direction towards the target is read at most `rate` bytes per second; the way
    back is relayed as it comes."""

    def __init__(self, target_port, rate, link_buffer=None):
        self.target_port = target_port
        self.rate = rate
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if link_buffer:
            # Inherited by every accepted socket: the bytes the link holds in flight.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, link_buffer)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sockets += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, self.rate), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, None), daemon=True).start()

    @staticmethod
    def _pump(src, dst, rate):
        # Reads of at most 64 KiB, each followed by the pause that keeps the average
        # at `rate`: what the kernel holds beyond that stays in src's buffers.
        start = time.monotonic()
        moved = 0
        try:
            while True:
                data = src.recv(64 * 1024)
                if not data:
                    break
                dst.sendall(data)
                moved += len(data)
                if rate:
                    ahead = moved / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.listener.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass


def clip_once(a, b, text, timeout):
    mb = b.mark()
    t0 = time.monotonic()
    a.ok("pasteboard_set_text", {"text": text})
    _, t1 = b.wait_event_at("clip_applied", mb, timeout=timeout, **{"from": "alpha"})
    return (t1 - t0) * 1000.0


def received_bytes(b, tid):
    for e in reversed(b.events):
        if e.get("type") == "file_progress" and e.get("transfer_id") == tid:
            return e.get("transferred", 0)
    return 0


def run_rate(binary, rate_mib, samples, source, size, link_buffer):
    cluster = Cluster(binary)
    relay = None
    ok = False
    try:
        a, b = cluster.node("alpha").start(), cluster.node("beta").start()
        relay = SlowRelay(b.port, rate_mib * MIB, link_buffer)
        pair_manual(b, a, address=relay.address)
        a.wait_status("beta", "known")
        b.wait_status("alpha", "known")
        quiet = []
        for i in range(samples):
            time.sleep(random.uniform(0.35, 0.65))
            quiet.append(clip_once(a, b, "quiet %d %f" % (i, time.monotonic()), 10))

        loaded = []
        i = 0
        # One transfer after another until there are enough samples, each sampled
        # only once it streams and while a few seconds of data are left.
        margin = 4 * rate_mib * MIB
        while len(loaded) < samples:
            tid = a.ok("send_file", {"deviceId": "beta", "path": source})
            deadline = time.monotonic() + 120
            while received_bytes(b, tid) < 16 * MIB and time.monotonic() < deadline:
                time.sleep(0.05)
            while len(loaded) < samples and received_bytes(b, tid) < size - margin:
                time.sleep(random.uniform(0.35, 0.65))
                loaded.append(clip_once(a, b, "loaded %d %f" % (i, time.monotonic()), 60))
                i += 1
            b.wait_event("file_received", 0, timeout=size / (rate_mib * MIB) * 3 + 60, transfer_id=tid)
        ok = True
        return quiet, loaded
    finally:
        if relay:
            relay.close()
        cluster.close(not ok)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("rates", nargs="*", type=float, default=[12, 62])
    ap.add_argument("--samples", type=int, default=30)
    ap.add_argument("--size-mib", type=int, default=800)
    ap.add_argument("--link-kib", type=int, default=0,
                    help="receive buffer of the relay's socket from alpha (the bytes the link holds); "
                         "0 leaves it to the kernel's autotuning")
    args = ap.parse_args()
    size = args.size_mib * MIB
    scratch = tempfile.mkdtemp(prefix="mf-clip-transfer-")
    try:
        source = os.path.join(scratch, "stream.bin")
        with open(source, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MIB))
        for rate in args.rates:
            quiet, loaded = run_rate(args.binary, rate, args.samples, source, size, args.link_kib * 1024)
            goal = 1000 if rate <= 12 else 400
            link = "%d KiB in flight" % args.link_kib if args.link_kib else "kernel-sized buffer"
            print("%4.0f MiB/s link (%s): clips during an %d MiB transfer over %d samples: p50 %.0f ms, p95 %.0f ms, "
                  "max %.0f ms (goal p95 <= %d ms); unloaded over %d samples: p50 %.0f ms, p95 %.0f ms" %
                  (rate, link, args.size_mib, len(loaded), percentile(loaded, 50), percentile(loaded, 95), max(loaded),
                   goal, len(quiet), percentile(quiet, 50), percentile(quiet, 95)))
            sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
