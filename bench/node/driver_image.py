#!/usr/bin/env python3
"""How long the headless node's driver takes to answer `pasteboard_set_image`.

usage: driver_image.py NODE_BINARY [SAMPLES]

One node with the in-memory pasteboard. Each sample sends a 2560x1600 RGBA
picture as an uncompressed TIFF (16 MB, 21 MB of base64 in one request line)
and times the request from its first byte to its answer; the line is encoded as
JSON before the clock starts, as the client's own encoding (seconds for 22 MB on a
busy machine) is no part of the node's answer time. The reference from the same run
is the same request with a 1x1 PNG. Prints medians and the node's peak RSS.
"""

import base64
import json
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cluster  # noqa: E402
from x11_clip_latency import peak_rss_mb  # noqa: E402

W, H = 2560, 1600


def tiff_rgba(w, h, pixels):
    """A little-endian baseline TIFF: one strip of 8-bit RGBA, no compression."""
    entries = []
    head = 8
    n_entries = 11
    ifd_size = 2 + n_entries * 12 + 4
    bps_at = head + ifd_size
    data_at = bps_at + 8

    def entry(tag, typ, count, value):
        entries.append(struct.pack("<HHII", tag, typ, count, value))

    entry(256, 4, 1, w)                  # ImageWidth
    entry(257, 4, 1, h)                  # ImageLength
    entry(258, 3, 4, bps_at)             # BitsPerSample 8,8,8,8
    entry(259, 3, 1, 1)                  # Compression none
    entry(262, 3, 1, 2)                  # RGB
    entry(273, 4, 1, data_at)            # StripOffsets
    entry(277, 3, 1, 4)                  # SamplesPerPixel
    entry(278, 4, 1, h)                  # RowsPerStrip
    entry(279, 4, 1, len(pixels))        # StripByteCounts
    entry(284, 3, 1, 1)                  # PlanarConfiguration contiguous
    entry(338, 3, 1, 2)                  # ExtraSamples: unassociated alpha
    ifd = struct.pack("<H", n_entries) + b"".join(entries) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", head) + ifd + struct.pack("<HHHH", 8, 8, 8, 8) + pixels


def tiny_png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\x10\x20\x30\xff")) + chunk(b"IEND", b""))


def timed_ok(node, cmd, args, timeout=60):
    """Milliseconds from writing the request line to its `ok` answer."""
    with node.cond:
        rid = node.next_id
        node.next_id += 1
    line = json.dumps({"id": rid, "cmd": cmd, "args": args}).encode() + b"\n"
    key = json.dumps(rid)
    t0 = time.monotonic()
    node.proc.stdin.write(line)
    node.proc.stdin.flush()
    deadline = t0 + timeout
    with node.cond:
        while key not in node.answers:
            left = deadline - time.monotonic()
            if left <= 0 or node.eof:
                raise RuntimeError("no answer to %s within %ss" % (cmd, timeout))
            node.cond.wait(left)
        answer = node.answers[key][0]
    elapsed = (time.monotonic() - t0) * 1000.0
    if "ok" not in answer:
        raise RuntimeError("%s failed: %s" % (cmd, answer.get("err")))
    return elapsed


def median(v):
    s = sorted(v)
    return s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2.0


def main():
    binary = sys.argv[1]
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    cluster = Cluster(binary)
    ok = False
    try:
        node = cluster.node("alpha", args=["--discovery=none", "--pasteboard=memory"]).start()
        row = bytes(range(256)) * (W * 4 // 256)
        big, small = [], []
        for i in range(samples):
            pixels = bytearray(row * H)
            pixels[0:4] = struct.pack(">I", i)  # a new picture every time
            text = base64.b64encode(tiff_rgba(W, H, bytes(pixels))).decode()
            big.append(timed_ok(node, "pasteboard_set_image", {"mime": "image/tiff", "data": text}))
            small.append(timed_ok(node, "pasteboard_set_image",
                                  {"mime": "image/png", "data": base64.b64encode(tiny_png()).decode()}))
        print("pasteboard_set_image of a %dx%d RGBA TIFF (%.1f MB of base64): median %.1f ms, max %.1f ms "
              "over %d samples (goal 300 ms)" % (W, H, len(text) / 1e6, median(big), max(big), samples))
        print("reference, the same request with a 1x1 PNG: median %.1f ms" % median(small))
        print("peak RSS of the node: %.1f MB" % peak_rss_mb(node))
        ok = True
    finally:
        cluster.close(not ok)
    return 0


if __name__ == "__main__":
    sys.exit(main())
