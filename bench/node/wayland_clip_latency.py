#!/usr/bin/env python3
"""Copy-to-peer latency from a Wayland clipboard, between two headless nodes.

usage: wayland_clip_latency.py NODE_BINARY OWNER_BINARY [SAMPLES]

Run under desktop/src/clipboard/tests/run-under-sway.sh (a private headless sway).
Node A reads the compositor's clipboard through data control (--pasteboard=wayland),
node B keeps an in-memory one; they pair over loopback. Per sample:

  wayland -> peer  OWNER_BINARY (bench/node/wayland_owner.cpp, already running, so no
                   process start is timed) sets a short text as the selection and
                   stamps the moment just before its request; the figure runs to B's
                   `clip_applied` line (read by the harness on the same clock).
  peer -> wayland  B's driver sets a text; the figure runs from the request to A's
                   `clip_applied`, after which wl-paste must read the text.

Each sample starts after a random pause, so copies fall anywhere in the nodes' 300 ms
poll period. Every external program runs under a timeout.
"""

import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402

PROGRAM_TIMEOUT = 30


def percentile(values, p):
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


class Owner:
    def __init__(self, binary, lifetime):
        self.proc = subprocess.Popen(["timeout", "-k", "2", str(int(lifetime)), binary, str(int(lifetime))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_word("READY", 10)

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode().split())
                self.cond.notify_all()

    def wait_word(self, word, timeout, since=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[since:]:
                    if line and line[0] == word:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("wayland_owner: no %s line within %ss" % (word, timeout))
                self.cond.wait(left)

    def own(self, text):
        with self.cond:
            since = len(self.lines)
        self.proc.stdin.write(text + b"\n")
        return int(self.wait_word("OWNED", PROGRAM_TIMEOUT, since)[1]) / 1e9

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: wayland_clip_latency.py NODE_BINARY OWNER_BINARY [SAMPLES]")
    if not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit("no WAYLAND_DISPLAY: run under desktop/src/clipboard/tests/run-under-sway.sh")
    binary, owner_binary = sys.argv[1], sys.argv[2]
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    cluster = Cluster(binary)
    owner = None
    ok = False
    try:
        a = cluster.node("alpha", args=["--discovery=none", "--pasteboard=wayland"]).start()
        b = cluster.node("beta").start()
        pair_manual(b, a)
        a.wait_status("beta", "known")
        b.wait_status("alpha", "known")
        owner = Owner(owner_binary, samples * 3 + 60)
        to_peer, from_peer = [], []
        for i in range(samples):
            time.sleep(random.uniform(0.35, 0.65))
            mb = b.mark()
            text = b"from wayland %d" % i
            t0 = owner.own(text)
            _, seen = b.wait_event_at("clip_applied", mb, **{"from": "alpha", "kind": "text"})
            to_peer.append((seen - t0) * 1000.0)
            if b.ok("pasteboard_get")["text"] != text.decode():
                raise RuntimeError("B holds another text")

            time.sleep(random.uniform(0.35, 0.65))
            ma = a.mark()
            text = "from the peer %d" % i
            t1 = time.monotonic()
            b.ok("pasteboard_set_text", {"text": text})
            _, seen = a.wait_event_at("clip_applied", ma, **{"from": "beta", "kind": "text"})
            from_peer.append((seen - t1) * 1000.0)
            got = subprocess.run(["timeout", "-k", "2", str(PROGRAM_TIMEOUT), "wl-paste", "-n"], capture_output=True,
                                 timeout=PROGRAM_TIMEOUT + 5).stdout
            if got != text.encode():
                raise RuntimeError("wl-paste read %r" % got)

        def stats(values):
            return "p50 %.1f ms, p95 %.1f ms, max %.1f ms" % (percentile(values, 50), percentile(values, 95),
                                                             max(values))

        print("wayland copy -> peer clip_applied (n=%d): %s" % (samples, stats(to_peer)))
        print("peer copy -> wayland node clip_applied (n=%d): %s" % (samples, stats(from_peer)))
        ok = True
    finally:
        if owner:
            owner.close()
        cluster.close(not ok)


if __name__ == "__main__":
    main()
