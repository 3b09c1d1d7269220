#!/usr/bin/env python3
"""Copy-to-peer latency between two headless nodes on two X11 displays.

usage: x11_clip_latency.py NODE_BINARY text|screenshot [SAMPLES]

Starts two Xvfb servers and a node on each (--pasteboard=x11), pairs them over
loopback, then copies with xclip on display A:

  text        a short text; the figure is the time from starting xclip on A to
              B's `clip_applied` (B's X11 clipboard then holds the text).
  screenshot  a 2560x1600 picture of flat areas and text-like rows (16 MB of
              RGBA, a PNG of some tens of KB); the figure is the time from
              starting xclip on A until xclip on B has read the image B serves.
              Every served picture is decoded and compared with the copied one,
              pixel for pixel. Also printed: each node's peak RSS.

The reference from the same run is the raw xclip round trip on one display
(copy with xclip, read back with xclip), the part of the figure that no node
can remove. Each sample is copied after a random pause, so copies fall anywhere
in the nodes' 300 ms poll period. Every external program runs under a timeout.
"""

import os
import random
import select
import struct
import subprocess
import sys
import tempfile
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


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else (40 if mode == "text" else 12)
    if mode not in ("text", "screenshot"):
        sys.exit("mode must be text or screenshot")
    xa, xb = Xvfb(), Xvfb()
    cluster = Cluster(binary)
    ok = False
    try:
        args = ["--discovery=none", "--pasteboard=x11"]
        a = cluster.node("alpha", args=args, env={"DISPLAY": xa.display}).start()
        b = cluster.node("beta", args=args, env={"DISPLAY": xb.display}).start()
        pair_manual(b, a)
        a.wait_status("beta", "known")
        b.wait_status("alpha", "known")
        times, refs, after_copy = [], [], []
        png_size = 0
        for i in range(samples):
            time.sleep(random.uniform(0.35, 0.65))
            if mode == "text":
                payload, target, kind = ("sample %d %f" % (i, time.time())).encode(), "UTF8_STRING", "text"
            else:
                rows = screenshot_rows(i)
                payload, target, kind = png_of(rows), "image/png", "image"
                png_size = len(payload)
            mb = b.mark()
            t0 = time.monotonic()
            xclip_in(xa, target, payload)
            t_copied = time.monotonic()
            _, t_applied = b.wait_event_at("clip_applied", mb, timeout=30, **{"from": "alpha"})
            after_copy.append((t_applied - t_copied) * 1000.0)
            if mode == "text":
                times.append((t_applied - t0) * 1000.0)
                served = xclip_out(xb, target)
                assert served == payload, "B's clipboard holds %r, not %r" % (served[:80], payload[:80])
            else:
                served = xclip_out(xb, target)
                times.append((time.monotonic() - t0) * 1000.0)
                size, pixels = png_pixels(served)
                assert size == (W, H), "served picture is %s" % (size,)
                assert pixels == b"".join(bytes(r) for r in rows), "served pixels differ from the copied ones"
            # Reference: the same copy and read by xclip alone, on A's display.
            r0 = time.monotonic()
            xclip_in(xa, target, payload + (b" ref" if mode == "text" else b""))
            xclip_out(xa, target)
            refs.append((time.monotonic() - r0) * 1000.0)
        p50, p95 = percentile(times, 50), percentile(times, 95)
        what = "text copy -> peer's X11 clipboard" if mode == "text" else \
            "screenshot %dx%d (PNG %.1f KB) copy -> served by the peer's display" % (W, H, png_size / 1024.0)
        goal = "goals p50 30 ms, p95 60 ms" if mode == "text" else "goal p50 350 ms"
        print("%s over %d samples: p50 %.1f ms, p95 %.1f ms (%s), min %.1f, max %.1f" % (
            what, samples, p50, p95, goal, min(times), max(times)))
        print("  of which after xclip on A returned (its server owns CLIPBOARD by then or moments later) "
              "to B's clip_applied: p50 %.1f ms, p95 %.1f ms" % (percentile(after_copy, 50), percentile(after_copy, 95)))
        print("reference, raw xclip copy and read on one display: p50 %.1f ms, p95 %.1f ms" % (
            percentile(refs, 50), percentile(refs, 95)))
        if mode == "screenshot":
            print("peak RSS: sending node %.1f MB, receiving node %.1f MB (goal 112 MB each)" % (
                peak_rss_mb(a), peak_rss_mb(b)))
        ok = True
    finally:
        cluster.close(not ok)
        xa.close()
        xb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
