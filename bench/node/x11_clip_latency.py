#!/usr/bin/env python3
"""Copy-to-peer latency between two headless nodes on two X11 displays.

usage: x11_clip_latency.py NODE_BINARY text|screenshot[:WxH] [SAMPLES] OWNER_BINARY

Starts two Xvfb servers and a node on each (--pasteboard=x11) and pairs them over
loopback; then, per sample:

  text        OWNER_BINARY (bench/node/x11_owner.cpp, already running, so no process
              start is timed) takes CLIPBOARD on display A with a short text and
              stamps the moment the server has made it the owner. The figures run
              from that stamp to B's `clip_applied` and to the owner change on B's
              display (B's node taking CLIPBOARD with the text, as a watcher client
              on B sees it); B's clipboard is then read with xclip and must hold the
              text.
  screenshot  a 2560x1600 picture (or WxH: screenshot:3840x2160 is 33 MB of RGBA,
              twice what one frame holds) of flat areas and text-like rows (16 MB of
              RGBA, a PNG of some tens of KB) copied with xclip on A; the figure is
              the time from starting xclip on A until xclip on B has read the image
              B serves. xclip on B starts once a watcher on B (OWNER_BINARY) sees
              B's node take CLIPBOARD, as before that B still serves the last
              picture (or nothing). Every served picture is decoded and compared with
              the copied one, pixel for pixel. Also printed: the part up to B's owner
              change, and each node's peak RSS.

References from the same run: the raw xclip round trip on one display (copy with
xclip, read back with xclip), and in text mode the time another client on A's own
display takes to hear of the owner change (the floor any listener has). Each sample
is copied after a random pause, so copies fall anywhere in the nodes' 300 ms poll
period. Every external program runs under a timeout.
"""

import os
import random
import select
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402

PROGRAM_TIMEOUT = 30
W, H = 2560, 1600


def percentile(values, p):
    s = sorted(values)
    k = (len(s) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        got = b""
        deadline = time.monotonic() + 10
        while b"\n" not in got and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], 0.1)
            if ready:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                got += chunk
        os.close(r)
        if b"\n" not in got:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + got.split(b"\n")[0].decode()

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.display
        return e

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def xclip_in(x, target, data):
    # xclip forks a server once it has read its input; the parent's exit ends this.
    subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i"], input=data, env=x.env(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PROGRAM_TIMEOUT, check=True)


def xclip_out(x, target):
    return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], env=x.env(),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=PROGRAM_TIMEOUT,
                          check=True).stdout


class OwnerTool:
    """x11_owner (own or watch) on one display; its stamped lines, read as they come."""

    def __init__(self, binary, x, mode, lifetime):
        self.proc = subprocess.Popen([binary, mode, str(int(lifetime))], env=x.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_line("READY", 10)

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode().split())
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def next_line(self, word, timeout, since=None):
        """(index, stamp in seconds of CLOCK_MONOTONIC) of the first `word` line from `since`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            at = self.consumed if since is None else since
            while True:
                for i in range(at, len(self.lines)):
                    if self.lines[i][0] == word:
                        self.consumed = i + 1
                        return i, (int(self.lines[i][1]) / 1e9 if len(self.lines[i]) > 1 else 0.0)
                at = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("x11_owner: no %s line within %ss (got %s)" % (word, timeout, self.lines[-3:]))
                self.cond.wait(left)

    consumed = 0

    def own(self, text):
        self.proc.stdin.write(text + b"\n")
        self.proc.stdin.flush()
        return self.next_line("OWNED", PROGRAM_TIMEOUT)[1]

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


# ---- pictures ----

def screenshot_rows(sample):
    """Raw RGBA rows of a desktop-like picture; `sample` changes one small block."""
    rng = random.Random(7)
    bg = bytes((38, 50, 56, 255))
    rows = [bytearray(bg * W) for _ in range(H)]
    windows = [(80, 60, 1400, 900), (900, 300, 1500, 1100), (200, 1000, 1000, 520)]
    for (x0, y0, ww, hh) in windows:
        title = bytes((60, 63, 65, 255)) * ww
        body = bytes((250, 250, 250, 255)) * ww
        for y in range(y0, min(H, y0 + hh)):
            rows[y][x0 * 4:(x0 + ww) * 4] = (title if y < y0 + 28 else body)[: (min(W, x0 + ww) - x0) * 4]
        # Text-like rows: short runs of dark pixels, a line of 9 pixel rows every 20.
        for line in range(y0 + 40, y0 + hh - 20, 20):
            glyphs = bytearray(body[: (ww - 40) * 4])
            for g in range(0, ww - 60, 7):
                if rng.random() < 0.8:
                    glyphs[g * 4:(g + 5) * 4] = bytes((30, 30, 30, 255)) * 5
            for dy in range(9):
                if line + dy < H and rng.random() < 0.9:
                    rows[line + dy][(x0 + 20) * 4:(x0 + 20) * 4 + len(glyphs)] = glyphs
    for y in range(8):
        rows[H - 20 + y][(W - 40) * 4:(W - 32) * 4] = bytes((sample & 255, (sample >> 8) & 255, 200, 255)) * 8
    return rows


def png_of(rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def png_pixels(png):
    """RGBA rows of an 8-bit RGBA PNG (any filters), as one bytes object."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, hdr = 8, [], None
    while at < len(png):
        n = struct.unpack(">I", png[at:at + 4])[0]
        kind, data = png[at + 4:at + 8], png[at + 8:at + 8 + n]
        if kind == b"IHDR":
            hdr = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat.append(data)
        at += 12 + n
    w, h, depth, colour, _, _, interlace = hdr
    assert (depth, colour, interlace) == (8, 6, 0), "served PNG is not 8-bit RGBA: %s" % (hdr,)
    raw = zlib.decompress(b"".join(idat))
    stride = w * 4
    out = bytearray(stride * h)
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for i in range(4, stride):
                line[i] = (line[i] + line[i - 4]) & 255
        elif f == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif f == 3:
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif f == 4:
            for i in range(stride):
                a = line[i - 4] if i >= 4 else 0
                b, c = prev[i], prev[i - 4] if i >= 4 else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return (w, h), bytes(out)


def peak_rss_mb(node):
    with open("/proc/%d/status" % node.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def text_sample(i, a_owner, a_watch, b_watch, a, b, xb):
    """One copy by the owner tool on A: ms from A's owner change to B's clip_applied, to
    B's owner change and to A's clip_broadcast (A has read the text and queued it), and
    ms for A's own watcher to hear of the change."""
    payload = ("sample %d %f" % (i, time.time())).encode()
    ma, mb, mbw, maw = a.mark(), b.mark(), b_watch.mark(), a_watch.mark()
    t_owned = a_owner.own(payload)
    _, t_seen_a = a_watch.next_line("CHANGED", PROGRAM_TIMEOUT, since=maw)
    _, t_broadcast = a.wait_event_at("clip_broadcast", ma, timeout=30)
    _, t_applied = b.wait_event_at("clip_applied", mb, timeout=30, **{"from": "alpha"})
    _, t_changed_b = b_watch.next_line("CHANGED", PROGRAM_TIMEOUT, since=mbw)
    served = xclip_out(xb, "UTF8_STRING")
    assert served == payload, "B's clipboard holds %r, not %r" % (served[:80], payload[:80])
    return [(t - t_owned) * 1000.0 for t in (t_applied, t_changed_b, t_broadcast, t_seen_a)]


def main():
    global W, H
    binary, mode = sys.argv[1], sys.argv[2]
    if mode.startswith("screenshot:"):
        mode, size = mode.split(":", 1)
        W, H = (int(v) for v in size.split("x"))
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else (40 if mode == "text" else 12)
    if mode not in ("text", "screenshot"):
        sys.exit("mode must be text or screenshot")
    if len(sys.argv) < 5:
        sys.exit("usage: x11_clip_latency.py NODE_BINARY text|screenshot [SAMPLES] OWNER_BINARY")
    xa, xb = Xvfb(), Xvfb()
    cluster = Cluster(binary)
    tools = []
    ok = False
    try:
        args = ["--discovery=none", "--pasteboard=x11"]
        a = cluster.node("alpha", args=args, env={"DISPLAY": xa.display}).start()
        b = cluster.node("beta", args=args, env={"DISPLAY": xb.display}).start()
        pair_manual(b, a)
        a.wait_status("beta", "known")
        b.wait_status("alpha", "known")
        lifetime = samples * 5 + 60
        b_watch = OwnerTool(sys.argv[4], xb, "watch", lifetime)
        tools = [b_watch]
        if mode == "text":
            a_owner = OwnerTool(sys.argv[4], xa, "own", lifetime)
            a_watch = OwnerTool(sys.argv[4], xa, "watch", lifetime)
            tools += [a_owner, a_watch]
        times, on_b, on_a, floor, refs = [], [], [], [], []
        png_size = 0
        for i in range(samples):
            time.sleep(random.uniform(0.35, 0.65))
            if mode == "text":
                applied, changed, broadcast, seen = text_sample(i, a_owner, a_watch, b_watch, a, b, xb)
                times.append(applied)
                on_b.append(changed)
                on_a.append(broadcast)
                floor.append(seen)
                payload, target = b"reference %d" % i, "UTF8_STRING"
            else:
                rows = screenshot_rows(i)
                payload, target = png_of(rows), "image/png"
                png_size = len(payload)
                mbw = b_watch.mark()
                t0 = time.monotonic()
                xclip_in(xa, target, payload)
                _, t_changed_b = b_watch.next_line("CHANGED", PROGRAM_TIMEOUT, since=mbw)
                served = xclip_out(xb, target)
                times.append((time.monotonic() - t0) * 1000.0)
                on_b.append((t_changed_b - t0) * 1000.0)
                size, pixels = png_pixels(served)
                assert size == (W, H), "served picture is %s" % (size,)
                assert pixels == b"".join(bytes(r) for r in rows), "served pixels differ from the copied ones"
            # Reference: a copy and read by xclip alone, on A's display. (A's node
            # sends it to B too; the next sample waits past that.)
            r0 = time.monotonic()
            xclip_in(xa, target, payload + (b" ref" if mode == "text" else b""))
            xclip_out(xa, target)
            refs.append((time.monotonic() - r0) * 1000.0)

        def stats(values):
            return "p50 %.1f ms, p95 %.1f ms" % (percentile(values, 50), percentile(values, 95))

        if mode == "text":
            print("text: A's CLIPBOARD owner change -> B's clip_applied over %d samples: %s "
                  "(goals p50 30 ms, p95 60 ms), min %.1f, max %.1f" % (samples, stats(times), min(times), max(times)))
            print("  A's owner change -> B's node owns B's CLIPBOARD (seen by a client on B): %s" % stats(on_b))
            print("  A's owner change -> A's clip_broadcast (A woke, read the text, queued it): %s" % stats(on_a))
            print("reference, another client on A hears of A's owner change: %s" % stats(floor))
        else:
            print("screenshot %dx%d (PNG %.1f KB) copy -> served by the peer's display over %d samples: %s "
                  "(goal p50 %s), min %.1f, max %.1f" % (W, H, png_size / 1024.0, samples, stats(times),
                                                           "600 ms" if W * H > 2560 * 1600 else "250 ms",
                                                           min(times), max(times)))
            print("  start of xclip on A -> B's node owns B's CLIPBOARD: %s" % stats(on_b))
        print("reference, raw xclip copy and read on one display: %s" % stats(refs))
        if mode == "screenshot":
            print("peak RSS: sending node %.1f MB, receiving node %.1f MB (goal %d MB each)" % (
                peak_rss_mb(a), peak_rss_mb(b), 200 if W * H > 2560 * 1600 else 112))
        ok = True
    finally:
        for t in tools:
            t.close()
        cluster.close(not ok)
        xa.close()
        xb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
