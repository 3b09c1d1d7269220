#!/usr/bin/env python3
"""Multi-node tests: real morrowfeld-node processes on loopback.

usage: node_tests.py NODE_BINARY TEST_NAME   (or "all")
Exit 0 on success, 1 on failure, 77 when the test cannot run here.
"""

import base64
import os
import selectors
import signal
import socket
import struct
import sys
import threading
import time
import zlib

from harness import Skip, check, pair_manual, quiet_for, run_tests

TESTS = {}


def test(fn):
    TESTS[fn.__name__] = fn
    return fn


def png_rgba(width, height, pixels):
    """A PNG of 8-bit RGBA rows, no filter."""
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    rows = b"".join(b"\0" + pixels[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------------------

@test
def pairing_by_address(c):
    """host_pairing + add_peer_manual: sas codes equal, statuses, session, re-pairing."""
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    ph, pj = pair_manual(alpha, beta)
    check(ph["code"] == pj["code"] and len(ph["code"]) == 6, "both sides show one short code: %s %s" % (ph, pj))
    check(ph["status"] == "newly_trusted" and pj["status"] == "newly_trusted", "newly trusted: %s %s" % (ph, pj))
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    # The session's own `paired` carries the same code, status known.
    alpha.wait_event("paired", device_id="beta", status="known", code=ph["code"])
    # Pairing again with unchanged keys: known on both sides.
    ph2, pj2 = pair_manual(alpha, beta)
    check(ph2["status"] == "known" and pj2["status"] == "known", "re-pairing is known: %s %s" % (ph2, pj2))
    check(ph2["code"] == ph["code"], "the short code depends on the keys alone")
    with open(os.path.join(alpha.data, "trusted")) as f:
        check(f.read().startswith("beta "), "alpha's trust file holds beta")
    alpha.proc.send_signal(signal.SIGINT)
    check(alpha.wait_exit() == 0, "SIGINT exits 0")
    beta.wait_event("disconnected", device_id="alpha")


@test
def pairing_by_device_id(c):
    """join_pairing with an address remembered in the peers file; beta hosts this time."""
    alpha, beta = c.node("alpha"), c.node("beta").start()
    os.makedirs(alpha.data, exist_ok=True)
    with open(os.path.join(alpha.data, "peers"), "w") as f:
        f.write("beta\t%s\n" % beta.address)
    alpha.start()
    check(alpha.err("join_pairing", {"deviceId": "nobody", "pin": "123456"}) ==
          "device 'nobody' not found on the network", "unknown id")
    ma, mb = alpha.mark(), beta.mark()
    code = beta.ok("host_pairing")
    check(alpha.ok("join_pairing", {"deviceId": "beta", "pin": code}) is None, "join_pairing answers null")
    pa = alpha.wait_event("paired", ma, device_id="beta")
    pb = beta.wait_event("paired", mb, device_id="alpha")
    check(pa["code"] == pb["code"], "equal short codes")
    check(pa["status"] == pb["status"] == "newly_trusted", "newly trusted")
    # alpha sorts lower and dials on its timer; beta never dials.
    alpha.wait_status("beta", "known", timeout=12)
    beta.wait_status("alpha", "known")
    check(not beta.find("connecting"), "beta (the higher id) does not dial")


@test
def wrong_code_three_times(c):
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    m = alpha.mark()
    code = alpha.ok("host_pairing")
    wrong = "%06d" % ((int(code) + 1) % 1000000)
    for i in range(3):
        check(beta.err("add_peer_manual", {"host": alpha.address, "pin": wrong}) ==
              "wrong code, or the device didn't respond", "wrong code %d" % i)
    deadline = time.time() + 5
    while len(alpha.find("pair_failed", m, reason="wrong code")) < 3 and time.time() < deadline:
        time.sleep(0.05)
    check(len(alpha.find("pair_failed", m, device_id="(incoming)", reason="wrong code")) == 3, "three failures")
    # The code is used up: the right one no longer works.
    check(beta.err("add_peer_manual", {"host": alpha.address, "pin": code}) ==
          "wrong code, or the device didn't respond", "used-up code")
    alpha.wait_event("pair_failed", m, reason="no active pairing code")
    check(not alpha.find("paired", m) and not beta.find("paired"), "nobody paired")
    # Blank and unreachable hosts.
    check(beta.err("add_peer_manual", {"host": "   ", "pin": code}) == "enter the other device's IP address", "blank")
    dead = "127.0.0.1:%d" % c.node("ghost").port
    text = beta.err("add_peer_manual", {"host": dead, "pin": code})
    check(text.startswith("can't reach %s: " % dead), "unreachable: %s" % text)


@test
def both_dial_one_session_survives(c):
    """alpha remembers beta's address and sorts lower; beta added alpha by address, so
    it dials too. Both ends keep one session: one session `paired` each, no disconnect."""
    alpha, beta = c.node("alpha"), c.node("beta")
    os.makedirs(alpha.data, exist_ok=True)
    with open(os.path.join(alpha.data, "peers"), "w") as f:
        f.write("beta\t%s\n" % beta.address)
    alpha.start()
    beta.start()
    quiet_for(alpha, "connecting", 0, 1.0)  # an untrusted address is never dialled
    code = alpha.ok("host_pairing")
    check(beta.ok("add_peer_manual", {"host": alpha.address, "pin": code}) == "alpha", "paired by address")
    alpha.wait_status("beta", "known", timeout=12)
    beta.wait_status("alpha", "known", timeout=12)
    time.sleep(9)  # two more dial ticks on both sides
    for n, peer in ((alpha, "beta"), (beta, "alpha")):
        sessions = n.find("paired", 0, device_id=peer, status="known")
        check(len(sessions) == 1, "%s: one session paired: %s" % (n.name, sessions))
        check(not n.find("disconnected"), "%s: no disconnected event" % n.name)
        n.wait_status(peer, "known")
    # Rounds of both sides asking to connect at once: both dial on their next tick
    # unless a session already stands; either way one session survives per side.
    both = 0
    for _ in range(3):
        alpha.ok("disconnect_peer", {"deviceId": "beta"})
        beta.ok("disconnect_peer", {"deviceId": "alpha"})
        alpha.wait_status("beta", "paused")
        beta.wait_status("alpha", "paused")
        time.sleep(0.5)
        ma, mb = alpha.mark(), beta.mark()
        check(alpha.ok("connect_peer", {"deviceId": "beta"}) is True, "alpha knows beta's address")
        check(beta.ok("connect_peer", {"deviceId": "alpha"}) is True, "beta knows alpha's address")
        alpha.wait_status("beta", "known", timeout=12)
        beta.wait_status("alpha", "known", timeout=12)
        time.sleep(5)
        for n, peer, m in ((alpha, "beta", ma), (beta, "alpha", mb)):
            sessions = n.find("paired", m, device_id=peer, status="known")
            check(len(sessions) == 1, "%s: one paired per reconnection: %s" % (n.name, sessions))
            check(not n.find("disconnected", m), "%s: the losing connection ends silently" % n.name)
            n.wait_status(peer, "known")
        both += bool(alpha.find("connecting", ma) and beta.find("connecting", mb))
    print("rounds in which both sides dialled: %d of 3" % both)


@test
def trust_spreads_and_conflicts(c):
    alpha, beta, gamma = c.node("alpha").start(), c.node("beta").start(), c.node("gamma").start()
    pair_manual(beta, alpha)
    # Each side registers its session once the other's first frame has opened, so
    # alpha can show beta before beta's session listens to beta's broadcasts: only
    # then would beta's vouching for gamma reach alpha.
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    ma = alpha.mark()
    pair_manual(beta, gamma)
    # beta vouches for gamma to alpha (broadcast after pairing) and for alpha to gamma (trust list).
    ga = alpha.wait_event("group_updated", ma)
    check(ga["added"] == ["gamma"], "alpha learns gamma: %s" % ga)
    gg = gamma.wait_event("group_updated")
    check("alpha" in gg["added"], "gamma learns alpha: %s" % gg)
    alpha.wait_status("gamma", "offline")

    # gamma loses its key: same id, new identity.
    gamma.quit()
    os.remove(os.path.join(gamma.data, "identity.key"))
    gamma.start()
    mb, mg = beta.mark(), gamma.mark()
    # The remembered addresses are loaded just after the node reports listening.
    deadline = time.monotonic() + 5
    while gamma.ok("connect_peer", {"deviceId": "beta"}) is not True:
        check(time.monotonic() < deadline, "gamma knows beta's address")
        time.sleep(0.05)
    beta.wait_event("trust_conflict", mb, device_id="gamma")
    gamma.wait_event("trust_conflict", mg, device_id="beta")

    # alpha pairs with the new gamma: its old key is replaced...
    ma, mb = alpha.mark(), beta.mark()
    ph, _ = pair_manual(alpha, gamma)
    check(ph["status"] == "updated", "alpha replaces gamma's key: %s" % ph)
    # ...and the new key, vouched to beta, is refused there.
    beta.wait_event("error", mb, message="ignored a different key vouched for known device 'gamma'")


@test
def pause_connect_disconnect(c):
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    ma, mb = alpha.mark(), beta.mark()
    check(alpha.ok("disconnect_peer", {"deviceId": "beta"}) is True, "a session was ended")
    beta.wait_event("disconnected", mb, device_id="alpha")
    alpha.wait_status("beta", "paused")
    with open(os.path.join(alpha.data, "paused")) as f:
        check(f.read() == "beta\n", "the pause is saved")
    quiet_for(alpha, "connecting", ma, 5, device_id="beta")
    check(not alpha.find("disconnected", ma), "the side that disconnected reports nothing")
    check(alpha.ok("disconnect_peer", {"deviceId": "beta"}) is False, "no session left to end")
    check(alpha.ok("connect_peer", {"deviceId": "beta"}) is True, "address known")
    alpha.wait_event("connecting", ma, device_id="beta")
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    check(alpha.ok("connect_peer", {"deviceId": "nobody"}) is False, "no address for an unknown id")


def mirror_text(src, dst, text):
    ms, md = src.mark(), dst.mark()
    check(src.ok("pasteboard_set_text", {"text": text}) is None, "set text")
    src.wait_event("clip_broadcast", ms, kind="text")
    dst.wait_event("clip_applied", md, **{"from": src.name, "kind": "text"})
    got = dst.ok("pasteboard_get")
    check(got["text"] == text, "%s's pasteboard holds the text: %s" % (dst.name, got))
    return ms, md


@test
def clips_mirror_both_ways(c):
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")

    ms, md = mirror_text(alpha, beta, "hello from alpha ✓")
    # Echo suppression: beta's poll sees its own write and sends nothing back.
    quiet_for(beta, "clip_broadcast", md, 1.5)
    check(not alpha.find("clip_applied", ms), "alpha never gets its own clip back")
    ms, md = mirror_text(beta, alpha, "and back from beta")
    quiet_for(alpha, "clip_broadcast", md, 1.0)

    # An image each way: PNG in, RGBA on the wire and on the other pasteboard.
    w, h = 3, 2
    for src, dst, first in ((alpha, beta, 0), (beta, alpha, 100)):
        # Different pixels each way: an identical image would be the clip beta just applied.
        pixels = bytes(range(first, first + w * h * 4))
        ms, md = src.mark(), dst.mark()
        src.ok("pasteboard_set_image", {"mime": "image/png", "data": base64.b64encode(png_rgba(w, h, pixels)).decode()})
        src.wait_event("clip_broadcast", ms, kind="image")
        dst.wait_event("clip_applied", md, **{"from": src.name, "kind": "image"})
        img = dst.ok("pasteboard_get")["image"]
        check(img and img["mime"] == "image/x-tallowmere-rgba", "RGBA on %s: %s" % (dst.name, img))
        check(base64.b64decode(img["data"]) == struct.pack(">II", w, h) + pixels, "the pixels arrive unchanged")
        quiet_for(dst, "clip_broadcast", md, 1.0)

    for n in (alpha, beta):
        hist = n.ok("clip_history")
        rows = [(i["kind"], i["preview"], i["bytes"]) for i in hist]
        want = [("image", "", 8 + len(pixels))] * 2 + [("text", "and back from beta", 0),
                                                       ("text", "hello from alpha ✓", 0)]
        check(rows == want, "%s: history newest first on both sides: %s" % (n.name, rows))
        check(list(hist[0].keys()) == ["id", "kind", "preview", "bytes"], "member order")
        n.wait_event("history_updated")

    # A history item copied back is applied here only; a pasted one is taken for a
    # local copy by the next poll and goes out to the peers.
    texts = {i["preview"]: i["id"] for i in alpha.ok("clip_history") if i["kind"] == "text"}
    ma, mb = alpha.mark(), beta.mark()
    check(alpha.ok("clip_history_copy", {"id": texts["hello from alpha ✓"]}) is True, "copy reaches the thread")
    alpha.wait_event("clip_applied", ma, **{"from": "alpha", "kind": "text"})
    check(alpha.ok("pasteboard_get")["text"] == "hello from alpha ✓", "the copied item is on the pasteboard")
    quiet_for(beta, "clip_applied", mb, 1.0)
    check(alpha.ok("clip_history")[0]["preview"] == "hello from alpha ✓", "moved to the front")
    paste = alpha.ok("clip_history_paste", {"id": texts["and back from beta"]})
    check(list(paste.items()) == [("copied", True), ("pasted", False), ("needs_permission", False)], paste)
    alpha.wait_event("clip_broadcast", ma, kind="text")
    beta.wait_event("clip_applied", mb, **{"from": "alpha", "kind": "text"})
    check(beta.ok("pasteboard_get")["text"] == "and back from beta", "the pasted item travels")
    check(alpha.ok("clip_history_paste", {"id": 999999})["copied"] is False, "an unknown id copies nothing")


@test
def image_clip_size_limit(c):
    """An image whose RGBA form fills more than one frame travels in pieces between two
    nodes; one just under the limit travels in one frame."""
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    for (w, h) in ((2048, 2048), (2048, 2000)):
        ma, mb = alpha.mark(), beta.mark()
        png = png_rgba(w, h, bytes([w % 256, h % 256, 7, 255]) * (w * h))
        alpha.ok("pasteboard_set_image", {"mime": "image/png", "data": base64.b64encode(png).decode()})
        alpha.wait_event("clip_broadcast", ma, kind="image", timeout=30)
        beta.wait_event("clip_applied", mb, timeout=30, **{"from": "alpha", "kind": "image"})
        check(beta.ok("clip_history")[0]["bytes"] == 8 + 4 * w * h, "the whole image arrived")
        errors = [e for e in alpha.find("error", ma) if "image" in e.get("message", "")]
        check(not errors, "no error: %s" % errors)
        check(not beta.find("disconnected", mb) and not alpha.find("disconnected", ma), "the session goes on")
    mirror_text(alpha, beta, "after the big image")


@test
def file_transfers(c):
    """send_file to a peer in auto mode, then in prompt mode accepted and declined."""
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    src = os.path.join(alpha.home, "report one.bin")
    body = os.urandom(3 * 1024 * 1024 + 17)
    with open(src, "wb") as f:
        f.write(body)
    ma, mb = alpha.mark(), beta.mark()
    tid = alpha.ok("send_file", {"deviceId": "beta", "path": src})
    check(isinstance(tid, str) and len(tid) == 32 and all(ch in "0123456789abcdef" for ch in tid), tid)
    got = beta.wait_event("file_received", mb, timeout=30, transfer_id=tid)
    check(got["from"] == "alpha" and got["name"] == "report one.bin", got)
    check(os.path.dirname(got["path"]) == os.path.join(beta.home, "Downloads", "Morrowfeld"), got["path"])
    with open(got["path"], "rb") as f:
        check(f.read() == body, "the received file equals the sent one")
    alpha.wait_event("file_sent", ma, timeout=30, transfer_id=tid, to="beta")

    check(beta.ok("set_receive_mode", {"deviceId": "alpha", "mode": "prompt"}) is True, "prompt mode")
    for answer in ("accept_file", "decline_file"):
        ma, mb = alpha.mark(), beta.mark()
        tid = alpha.ok("send_file", {"deviceId": "beta", "path": src})
        offer = beta.wait_event("file_offered", mb, timeout=30, transfer_id=tid)
        check(offer["from"] == "alpha" and offer["size"] == len(body), offer)
        check(beta.ok(answer, {"transferId": tid}) is True, answer)
        if answer == "accept_file":
            beta.wait_event("file_received", mb, timeout=30, transfer_id=tid)
            alpha.wait_event("file_sent", ma, timeout=30, transfer_id=tid)
        else:
            alpha.wait_event("file_canceled", ma, timeout=30, transfer_id=tid)
        check(beta.ok(answer, {"transferId": tid}) is False, "an offer is answered once")
    check(alpha.err("send_file", {"deviceId": "gamma", "path": src}) == "device is not connected", "no session")
    check(alpha.err("send_file", {"deviceId": "beta", "path": "/dev/null"}) == "not a file", "a device file")
    empty = os.path.join(alpha.home, "empty folder")
    os.makedirs(os.path.join(empty, "inner"), exist_ok=True)
    check(alpha.err("send_file", {"deviceId": "beta", "path": empty}) == "no files to send", "a folder without files")


@test
def restart_reconnects_from_peers_file(c):
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    with open(os.path.join(alpha.data, "peers")) as f:
        check(f.read() == "beta\t%s\n" % beta.address, "alpha remembers where beta answered")
    mb = beta.mark()
    check(alpha.quit() == 0, "quit exits 0")
    beta.wait_event("disconnected", mb, device_id="alpha")
    mb = beta.mark()
    alpha.start()
    alpha.wait_event("connecting", device_id="beta", timeout=8)
    alpha.wait_status("beta", "known")
    beta.wait_event("paired", mb, device_id="alpha", status="known")
    mirror_text(alpha, beta, "after the restart")
    # The other way round: beta restarts and alpha's timer finds it again.
    ma = alpha.mark()
    beta.proc.send_signal(signal.SIGTERM)
    check(beta.wait_exit() == 0, "SIGTERM exits 0")
    alpha.wait_event("disconnected", ma, device_id="beta")
    beta.start()
    alpha.wait_event("paired", ma, device_id="beta", status="known", timeout=12)


@test
def dispatcher_rejections_through_the_driver(c):
    alpha = c.node("alpha", args=["--discovery=none", "--send", "/tmp/some file.txt"]).start()
    cases = [
        ("Get_peers", None, "Command Get_peers not found"),
        ("frobnicate", {}, "Command frobnicate not found"),
        ("connect_peer", {}, "invalid args `deviceId` for command `connect_peer`: "
                             "command connect_peer missing required key deviceId"),
        ("clip_history_copy", {"id": "5"}, "invalid args `id` for command `clip_history_copy`: "
                                           "invalid type: string \"5\", expected u64"),
        ("clip_history_copy", {"id": -3}, "invalid args `id` for command `clip_history_copy`: "
                                          "invalid value: integer `-3`, expected u64"),
        ("join_pairing", {"deviceId": "x"}, "invalid args `pin` for command `join_pairing`: "
                                            "command join_pairing missing required key pin"),
        ("send_file", {"deviceId": "beta", "path": "/etc/hostname"}, "device is not connected"),
        ("reveal_file", {"path": "/definitely/not/here"}, "No such file or directory (os error 2)"),
    ]
    for cmd, args, text in cases:
        got = alpha.err(cmd, args)
        check(got == text, "%s: %r != %r" % (cmd, got, text))
    check(alpha.ok("clip_history_copy", {"id": 5, "extra": [1]}) is False, "extra members ignored")
    info = alpha.ok("get_info")
    check(list(info.keys()) == ["device_id", "public_key", "local_ip", "version"], info)
    check(info["device_id"] == "alpha" and len(info["public_key"]) == 16 and info["version"] == "0.2.0", info)
    listening = alpha.find("listening")[0]
    check(listening == {"type": "listening", "device_id": "alpha", "public_key": info["public_key"],
                        "port": alpha.port}, listening)
    check(alpha.ok("take_pending_send") == "/tmp/some file.txt", "the --send path once")
    check(alpha.ok("take_pending_send") is None, "then null")
    check(alpha.ok("hide_main") is None and alpha.ok("update_preflight") is None, "window-only commands")
    check(alpha.ok("reveal_file", {"path": "/tmp/../tmp"}) is None, "an existing path")
    check(alpha.ok("accept_file", {"transferId": "0" * 32}) is False, "no offer")
    check(alpha.ok("cancel_transfer", {"transferId": "zz"}) is False, "bad id")
    check(alpha.ok("set_receive_mode", {"deviceId": "b", "mode": "prompt"}) is True, "mode set")
    check(alpha.ok("get_receive_mode", {"deviceId": "b"}) == "prompt", "mode read back")
    for line in ["garbage", "{\"cmd\":\"get_peers\"}", "[]", "{\"id\":\"7\",\"cmd\":\"get_peers\"}"]:
        n = len(alpha.answers.get("null", []))
        alpha.send_line(line)
        deadline = time.time() + 5
        while len(alpha.answers.get("null", [])) == n and time.time() < deadline:
            time.sleep(0.02)
        got = alpha.answers.get("null", [])
        check(len(got) == n + 1 and "err" in got[-1], "malformed %r answered with id null" % line)
    check(alpha.ok("get_peers") == [], "still answering")
    for line in alpha.raw_lines:
        check(line.startswith("{\"event\":") or line.startswith("{\"id\":"), "stdout holds only JSON lines: " + line)
    # End of input is a quit.
    alpha.proc.stdin.close()
    check(alpha.wait_exit() == 0, "end of stdin exits 0")
    with open(os.path.join(alpha.data, "identity.key"), "rb") as f:
        secret = f.read()
    check(secret.hex() not in alpha.stderr_text(), "the secret is never logged")


def raw(port, payload=b"", hold=0.0, read=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        if payload:
            s.sendall(payload)
        if hold:
            time.sleep(hold)
        if read:
            s.settimeout(5)
            try:
                return s.recv(4096)
            except socket.timeout:
                return "timeout"
            except ConnectionResetError:
                return b""
    finally:
        s.close()


@test
def hostile_raw_sockets(c):
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    port = alpha.port
    m = alpha.mark()
    check(raw(port, b"A") == b"", "a wrong kind byte is closed at once")
    for payload in (b"S" + b"\xff\xff\xff\xff" + os.urandom(64),  # oversized length as the hello
                    b"S" + os.urandom(3000),                        # garbage
                    b"S" + b"\x00" * 40):                           # a hello of zeros
        check(raw(port, payload) != "timeout", "a broken hello is answered by closing: %r" % payload[:8])
        check(alpha.ok("get_peers") == [["beta", "known"]], "still answering")
    alpha.wait_event("error", m)
    check(all(e["message"].startswith("handshake failed: ") for e in alpha.find("error", m)),
          "handshake errors: %s" % alpha.find("error", m))
    raw(port, b"P" + os.urandom(200))                                 # no active code
    alpha.wait_event("pair_failed", m, reason="no active pairing code")
    code = alpha.ok("host_pairing")
    raw(port, b"P" + b"\x00\x10" + os.urandom(500))                   # a code is up: garbage costs an attempt
    alpha.wait_event("pair_failed", m, reason="wrong code")
    alpha.ok("cancel_pairing")
    # Silence: the connection is dropped by the node's own limit, and meanwhile it answers.
    silent = socket.create_connection(("127.0.0.1", port), timeout=5)
    # From 19 other addresses, 8 each at most (one address's share of the places
    # for strangers): the node holds as many as its places allow and turns the rest
    # away, and the silent one keeps its own place.
    burst = []
    for i in range(150):
        try:
            burst.append(connect_from("127.0.0.%d" % (2 + i % 19), port, timeout=5))
        except OSError:
            break
    check(len(burst) >= 100, "the node accepts a burst of connections (%d)" % len(burst))
    t0 = time.time()
    check(alpha.ok("get_peers", timeout=5) == [["beta", "known"]], "answers during the burst")
    check(time.time() - t0 < 5, "promptly")
    for s in burst:
        s.close()
    silent.settimeout(20)
    try:
        closed = silent.recv(1) == b""
    except socket.timeout:
        closed = False
    except ConnectionResetError:
        closed = True
    silent.close()
    check(closed, "a silent connection is closed by the node within 20 s")
    check(alpha.alive(), "alpha is still running")
    alpha.wait_status("beta", "known")
    mirror_text(beta, alpha, "still syncing")
    check(code.isdigit(), "")


def connect_from(source, port, timeout, linger=False):
    """A connection to the node from the loopback address `source`. Its port is
    picked by the connect, as for any outgoing connection: a port picked by the bind
    could be one a node of a test running beside this one is about to listen on."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if linger:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def hello(device_id, key):
    raw = device_id.encode()
    return frame(struct.pack(">H", len(raw)) + raw + key)


def peak_rss(pid):
    """The process's peak resident set, in bytes (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise Skip("no VmHWM in /proc")


def flood(port, source, stop, made, target=400, per_second=400):
    """Keeps up to `target` silent connections from `source` open to `port`, opening
    a new one for each the node closes, at most `per_second` a second, until `stop`
    is set (and for two minutes at the most). `made` counts the connects that
    succeeded."""
    sel = selectors.DefaultSelector()
    open_ = set()
    began = time.monotonic()
    tried = 0
    try:
        while not stop.is_set() and time.monotonic() < began + 120:
            while len(open_) < target and tried < per_second * (time.monotonic() - began):
                tried += 1
                try:
                    # A node whose accept queue is full drops the handshake: give up
                    # on this one soon and go back to replacing the ones it closed.
                    s = connect_from(source, port, timeout=0.5, linger=True)
                except OSError:
                    break
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
                open_.add(s)
                made[0] += 1
            for key, _ in sel.select(timeout=0.05):
                s = key.fileobj
                try:
                    closed = s.recv(4096) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    sel.unregister(s)
                    open_.discard(s)
                    s.close()
    finally:
        for s in open_:
            s.close()
        sel.close()


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


@test
def trusted_reconnects_through_a_flood_of_strangers(c):
    """beta runs with 64 descriptors while another address keeps hundreds of silent
    connections coming, replacing each one beta closes. Were they all let in, they
    would hold every descriptor and fill the accept queue behind them, and alpha's
    dials would time out; turned away past the caps, they leave beta most of its
    descriptors, and alpha, which dials, reconnects every time."""
    limit = 64
    beta = c.node("beta", launcher=["sh", "-c", 'ulimit -n %d && exec "$0" "$@"' % limit]).start()
    alpha = c.node("alpha").start()
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known", timeout=20)
    stop, made = threading.Event(), [0]
    flooder = threading.Thread(target=flood, args=(beta.port, "127.0.0.2", stop, made), daemon=True)
    flooder.start()
    most = [0]

    def held_descriptors():
        # Strangers may take no more than a quarter of them: a node holding three
        # quarters has let the flood in.
        most[0] = max(most[0], open_descriptors(beta.proc.pid))
        check(most[0] < limit * 3 // 4, "beta held %d of its %d descriptors during the flood" % (most[0], limit))

    try:
        # The flood is at full strength before the first reconnect: it has opened
        # twice as many connections as beta has descriptors.
        deadline = time.monotonic() + 30
        while made[0] < 2 * limit and time.monotonic() < deadline:
            time.sleep(0.1)
        check(made[0] >= 2 * limit, "the flood opened only %d connections" % made[0])
        for _ in range(4):
            held_descriptors()
            check(alpha.ok("disconnect_peer", {"deviceId": "beta"}) is True, "alpha pauses beta")
            alpha.wait_status("beta", "paused")
            beta.wait_status("alpha", "offline", timeout=20)
            held_descriptors()
            check(alpha.ok("connect_peer", {"deviceId": "beta"}) is True, "alpha knows beta's address")
            alpha.wait_status("beta", "known", timeout=25)
            beta.wait_status("alpha", "known", timeout=20)
    finally:
        stop.set()
        flooder.join(10)
    print("the flood opened %d connections; beta held at most %d of its %d descriptors" % (made[0], most[0], limit))
    check(beta.alive(), "beta is still running")
    mirror_text(alpha, beta, "through the flood")


@test
def strangers_sending_large_frames_after_the_notice_cost_little_memory(c):
    """40 strangers (8 from each of 5 addresses) each send most of a 16 MiB frame
    right after their hello, while the node waits before closing on them."""
    alpha = c.node("alpha").start()
    alpha.ok("get_peers")
    before = peak_rss(alpha.proc.pid)
    body = struct.pack(">I", 16 * 2**20 - 64) + os.urandom(2**20) * 15
    sent = []

    def stranger(i):
        try:
            s = connect_from("127.0.0.%d" % (2 + i % 5), alpha.port, timeout=20)
        except OSError:
            return
        try:
            s.sendall(b"S" + hello("stranger-%d" % i, os.urandom(32)))
            s.sendall(body)
            sent.append(i)
        except OSError:
            pass  # closed under it once the wait was over
        finally:
            s.close()

    threads = [threading.Thread(target=stranger, args=(i,), daemon=True) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    check(alpha.alive(), "alpha is still running")
    check(alpha.ok("get_peers") == [], "alpha answers and trusts nobody")
    grew = peak_rss(alpha.proc.pid) - before
    print("peak RSS grew by %.1f MiB; %d of 40 strangers sent their whole frame" % (grew / 2**20, len(sent)))
    check(grew < 96 * 2**20, "peak RSS grew by %.0f MiB" % (grew / 2**20))
    check(not alpha.find("trust_conflict"), "strangers raise no trust_conflict: %s" % alpha.find("trust_conflict")[:2])


@test
def avahi_in_namespaces(c):
    ctl = os.environ.get("MF_NETNS_CTL")
    check(ctl, "runs under mdns-netns.sh")
    # alpha in namespace 1 (through the helper), beta here in namespace 2.
    alpha = c.node("alpha", port=47653, args=["--discovery=avahi"], launcher=[ctl, "exec", "1"])
    beta = c.node("beta", port=47653, args=["--discovery=avahi"], launcher=[])
    alpha.start()
    beta.start()
    alpha.wait_event("discovered", device_id="beta", timeout=20)
    beta.wait_event("discovered", device_id="alpha", timeout=20)
    check(not alpha.find("error") and not beta.find("error"), "no errors: %s %s" % (alpha.find("error"), beta.find("error")))
    ma, mb = alpha.mark(), beta.mark()
    code = beta.ok("host_pairing")
    check(alpha.ok("join_pairing", {"deviceId": "beta", "pin": code}) is None, "joined by id")
    pa = alpha.wait_event("paired", ma, device_id="beta")
    pb = beta.wait_event("paired", mb, device_id="alpha")
    check(pa["code"] == pb["code"], "equal codes")
    alpha.wait_status("beta", "known", timeout=12)
    beta.wait_status("alpha", "known")
    mirror_text(alpha, beta, "over the namespace link")


# ---- connections that heal: two nodes in namespaces 1 and 2 of mdns-netns.sh, the
# faults made on the segment between them. MF_HEAL_DEFAULTS=1 runs them with the
# program's own liveness and redial periods and prints the figures (bench/node).

def heal_args():
    if os.environ.get("MF_HEAL_DEFAULTS") == "1":
        return ["--discovery=avahi"]
    # Pings every half second, a silent peer given up after two; redials every 300 ms.
    return ["--discovery=avahi", "--ping-ms=500", "--redial-ms=300"]


def heal_pair(c):
    ctl = os.environ.get("MF_NETNS_CTL")
    if not ctl:
        raise Skip("runs under mdns-netns.sh")
    alpha = c.node("alpha", port=47653, args=heal_args(), launcher=[ctl, "exec", "1"]).start()
    beta = c.node("beta", port=47653, args=heal_args(), launcher=[]).start()
    alpha.wait_event("discovered", device_id="beta", timeout=20)
    beta.wait_event("discovered", device_id="alpha", timeout=20)
    code = beta.ok("host_pairing")
    check(alpha.ok("join_pairing", {"deviceId": "beta", "pin": code}) is None, "joined by id")
    alpha.wait_status("beta", "known", timeout=12)
    beta.wait_status("alpha", "known")
    wait_one_session_each(ctl)
    return ctl, alpha, beta


def netns(ctl, *args):
    import subprocess
    r = subprocess.run([ctl] + list(args), capture_output=True, text=True, timeout=20)
    check(r.returncode == 0, "%s: %s" % (" ".join(args), r.stderr.strip()))


def tcp_sessions(ctl, ns):
    """Established TCP connections of the node in namespace `ns` (1 or this one, 2)."""
    import subprocess
    cmd = ["ss", "-Htn", "state", "established", "(", "sport", "=", ":47653", "or", "dport", "=", ":47653", ")"]
    if ns == 1:
        cmd = [ctl, "exec", "1"] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout
    return [line for line in out.splitlines() if line.strip()]


def wait_one_session_each(ctl, timeout=15.0):
    """Exactly one TCP session on each side, and still one a second later."""
    deadline = time.monotonic() + timeout
    while True:
        counts = (len(tcp_sessions(ctl, 1)), len(tcp_sessions(ctl, 2)))
        if counts == (1, 1):
            time.sleep(1.0)
            counts = (len(tcp_sessions(ctl, 1)), len(tcp_sessions(ctl, 2)))
            if counts == (1, 1):
                return
        check(time.monotonic() < deadline, "one TCP session on each side, not %s: %s %s" %
              (counts, tcp_sessions(ctl, 1), tcp_sessions(ctl, 2)))
        time.sleep(0.2)


def figure(name, seconds):
    sys.stderr.write("FIGURE %s %.2f\n" % (name, seconds))


def clips_both_ways(alpha, beta, tag):
    mirror_text(alpha, beta, "%s: alpha to beta" % tag)
    mirror_text(beta, alpha, "%s: beta to alpha" % tag)


@test
def heal_after_sleep(c):
    """A peer asleep (its frames dropped, its process stopped) is noticed, the clip
    copied meanwhile arrives after the wake, and one session is left on each side."""
    ctl, alpha, beta = heal_pair(c)
    ma, mb = alpha.mark(), beta.mark()
    netns(ctl, "cut", "1")
    alpha.proc.send_signal(signal.SIGSTOP)
    start = time.monotonic()
    try:
        beta.ok("pasteboard_set_text", {"text": "copied while alpha slept"})
        beta.wait_event("reconnecting", mb, device_id="alpha", timeout=40)
        figure("sleep.noticed", time.monotonic() - start)
        time.sleep(3)
    finally:
        alpha.proc.send_signal(signal.SIGCONT)
        netns(ctl, "mend", "1")
    woke = time.monotonic()
    alpha.wait_event("clip_applied", ma, timeout=15, **{"from": "beta", "kind": "text"})
    check(alpha.ok("pasteboard_get")["text"] == "copied while alpha slept", "the missed clip arrived")
    figure("sleep.missed_clip_after_wake", time.monotonic() - woke)
    clips_both_ways(alpha, beta, "after the wake")
    figure("sleep.clips_both_ways_after_wake", time.monotonic() - woke)
    wait_one_session_each(ctl)


@test
def heal_after_partition(c):
    """A partition with both nodes running: both notice, the clip copied during it
    arrives after the heal, and one session is left on each side."""
    ctl, alpha, beta = heal_pair(c)
    ma, mb = alpha.mark(), beta.mark()
    netns(ctl, "cut", "1")
    start = time.monotonic()
    try:
        alpha.ok("pasteboard_set_text", {"text": "copied during the partition"})
        alpha.wait_event("reconnecting", ma, device_id="beta", timeout=40)
        beta.wait_event("reconnecting", mb, device_id="alpha", timeout=40)
        figure("partition.noticed_both", time.monotonic() - start)
        time.sleep(3)
    finally:
        netns(ctl, "mend", "1")
    healed = time.monotonic()
    beta.wait_event("clip_applied", mb, timeout=15, **{"from": "alpha", "kind": "text"})
    check(beta.ok("pasteboard_get")["text"] == "copied during the partition", "the missed clip arrived")
    figure("partition.missed_clip_after_heal", time.monotonic() - healed)
    clips_both_ways(alpha, beta, "after the heal")
    figure("partition.clips_both_ways_after_heal", time.monotonic() - healed)
    wait_one_session_each(ctl)


@test
def heal_transfer_after_partition(c):
    """A file on its way when the network splits goes on by itself once it heals and
    arrives whole, with no user action."""
    import hashlib
    ctl, alpha, beta = heal_pair(c)
    src = os.path.join(alpha.home, "on the way.bin")
    block = os.urandom(1 << 20)
    with open(src, "wb") as f:
        for i in range(256):
            f.write(block[i:] + block[:i])
    with open(src, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    ma, mb = alpha.mark(), beta.mark()
    tid = alpha.ok("send_file", {"deviceId": "beta", "path": src})
    beta.wait_event("file_progress", mb, timeout=30, transfer_id=tid)
    netns(ctl, "cut", "1")
    try:
        alpha.wait_event("reconnecting", ma, device_id="beta", timeout=40)
    finally:
        netns(ctl, "mend", "1")
    got = beta.wait_event("file_received", mb, timeout=60, transfer_id=tid)
    with open(got["path"], "rb") as f:
        check(hashlib.sha256(f.read()).hexdigest() == want, "the file arrived whole")
    alpha.wait_event("file_sent", ma, timeout=30, transfer_id=tid, to="beta")
    wait_one_session_each(ctl)


@test
def heal_after_address_change(c):
    """alpha's address changes under a live session: alpha ends the session bound to
    the old address and dials again from the new one, beta gives up the old
    connection, clips flow again, and one session is left on each side."""
    ctl, alpha, beta = heal_pair(c)
    ma, mb = alpha.mark(), beta.mark()
    start = time.monotonic()
    netns(ctl, "readdr", "1", os.environ["MF_NETNS_ADDR_1"].rsplit(".", 1)[0] + ".11")
    alpha.wait_event("reconnecting", ma, device_id="beta", timeout=20)
    figure("address.noticed_by_mover", time.monotonic() - start)
    clips_both_ways(alpha, beta, "after the move")
    figure("address.clips_both_ways", time.monotonic() - start)
    wait_one_session_each(ctl)
    addresses = " ".join(tcp_sessions(ctl, 2))
    check(".11:" in addresses, "beta's session is with the new address: %s" % addresses)


@test
def x11_pasteboard(c):
    """A node on a real X server's clipboard (Xvfb) mirrors with a node in memory."""
    import subprocess
    if not os.environ.get("DISPLAY"):
        raise Skip("no DISPLAY (run under run-under-xvfb.sh)")
    alpha = c.node("alpha", args=["--discovery=none", "--pasteboard=x11"]).start()
    beta = c.node("beta").start()
    check(alpha.err("pasteboard_set_text", {"text": "x"}) ==
          "pasteboard_set_text drives only the in-memory pasteboard (--pasteboard=memory)", "memory only")
    pair_manual(beta, alpha)
    # A clip copied on beta before beta's own session listens goes to no one, even
    # when alpha already shows beta connected.
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    ma = alpha.mark()
    beta.ok("pasteboard_set_text", {"text": "to the X server"})
    alpha.wait_event("clip_applied", ma, **{"from": "beta", "kind": "text"})
    got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10).stdout
    check(got == "to the X server".encode(), "the X clipboard holds the clip: %r" % got)
    mb = beta.mark()
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        owner.stdin.write("copied in another program".encode())
        owner.stdin.close()
        beta.wait_event("clip_applied", mb, **{"from": "alpha", "kind": "text"})
        check(beta.ok("pasteboard_get")["text"] == "copied in another program", "X copy reaches beta")
    finally:
        owner.kill()
        owner.wait(5)


def png_pixels_unfiltered(png):
    """(width, height) and RGBA rows of an 8-bit RGBA PNG whose rows are unfiltered, as
    the node writes them."""
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "a PNG: %r" % png[:16])
    at, idat, hdr = 8, [], None
    while at < len(png):
        n = struct.unpack(">I", png[at:at + 4])[0]
        kind, data = png[at + 4:at + 8], png[at + 8:at + 8 + n]
        if kind == b"IHDR":
            hdr = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat.append(data)
        at += 12 + n
    w, h = hdr[0], hdr[1]
    check(hdr[2:] == (8, 6, 0, 0, 0), "8-bit RGBA, not interlaced: %s" % (hdr,))
    raw = zlib.decompress(b"".join(idat))
    stride = w * 4 + 1
    check(all(raw[y * stride] == 0 for y in range(h)), "unfiltered rows")
    return (w, h), b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(h))


def screen_pixels(w, h, seed):
    """A picture of a 4K screen's size that no two rows or seeds share."""
    row = bytes((x * 7 + seed) & 255 for x in range(w * 4))
    return b"".join(row[(y * 4) % len(row):] + row[:(y * 4) % len(row)] for y in range(h))


class SecondXvfb:
    """An X server of the test's own beside the one run-under-xvfb.sh started; it is
    stopped when the test ends, and under a timeout if the test does not stop it."""

    def __init__(self):
        import select
        import subprocess
        r, w = os.pipe()
        self.proc = subprocess.Popen(["timeout", "-k", "5", "110", "Xvfb", "-displayfd", str(w), "-screen", "0",
                                      "640x480x24", "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        got = b""
        deadline = time.monotonic() + 10
        while b"\n" not in got and time.monotonic() < deadline:
            if select.select([r], [], [], 0.1)[0]:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                got += chunk
        os.close(r)
        if b"\n" not in got:
            self.close()
            raise Skip("a second Xvfb did not start")
        self.display = ":" + got.split(b"\n")[0].decode()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait(5)


@test
def x11_large_image(c):
    """A 3840x2160 image (twice what one frame holds) copied in another program on one
    X server is served pixel for pixel by the other's, both ways."""
    import subprocess
    if not os.environ.get("DISPLAY"):
        raise Skip("no DISPLAY (run under run-under-xvfb.sh)")
    second = SecondXvfb()
    owners = []
    try:
        displays = {"alpha": os.environ["DISPLAY"], "beta": second.display}
        alpha = c.node("alpha", args=["--discovery=none", "--pasteboard=x11"],
                       env={"DISPLAY": displays["alpha"]}).start()
        beta = c.node("beta", args=["--discovery=none", "--pasteboard=x11"],
                      env={"DISPLAY": displays["beta"]}).start()
        pair_manual(beta, alpha)
        alpha.wait_status("beta", "known")
        beta.wait_status("alpha", "known")
        w, h = 3840, 2160
        for src, dst, seed in ((alpha, beta, 1), (beta, alpha, 2)):
            pixels = screen_pixels(w, h, seed)
            md = dst.mark()
            env = dict(os.environ, DISPLAY=displays[src.name])
            owner = subprocess.Popen(["timeout", "-k", "5", "90", "xclip", "-quiet", "-selection", "clipboard",
                                      "-t", "image/png"], stdin=subprocess.PIPE, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            owners.append(owner)
            owner.stdin.write(png_rgba(w, h, pixels))
            owner.stdin.close()
            dst.wait_event("clip_applied", md, timeout=60, **{"from": src.name, "kind": "image"})
            served = subprocess.run(["timeout", "-k", "5", "30", "xclip", "-o", "-selection", "clipboard",
                                     "-t", "image/png"], capture_output=True, timeout=40,
                                    env=dict(os.environ, DISPLAY=displays[dst.name])).stdout
            size, got = png_pixels_unfiltered(served)
            check(size == (w, h), "%s's X clipboard serves %s" % (dst.name, size))
            check(got == pixels, "%s's X clipboard serves the pixels copied on %s's" % (dst.name, src.name))
        for n in (alpha, beta):
            errors = [e for e in n.find("error") if "image" in e.get("message", "")]
            check(not errors, "%s: no image errors: %s" % (n.name, errors))
    finally:
        for owner in owners:
            owner.kill()
            owner.wait(5)
        second.close()


@test
def wayland_pasteboard(c):
    """A node on a real compositor's clipboard (headless sway, through data control,
    with no surface of its own) mirrors with a node in memory; a compositor that
    cannot be reached, or one without data control, makes --pasteboard=wayland exit
    at once, saying why."""
    import subprocess
    if not os.environ.get("WAYLAND_DISPLAY"):
        raise Skip("no WAYLAND_DISPLAY (run under run-under-sway.sh)")

    def refused(display, why):
        started = time.monotonic()
        gone = subprocess.run(["timeout", "-k", "2", "10", c.binary, "--discovery=none", "--pasteboard=wayland"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=15,
                              env=dict(os.environ, WAYLAND_DISPLAY=display, HOME=c.root))
        check(gone.returncode != 0, "%s: a failed start, not %d" % (display, gone.returncode))
        check(time.monotonic() - started < 5, "%s: the node ends at once" % display)
        check(("no Wayland clipboard: " + why).encode() in gone.stderr, "the log says why: %r" % gone.stderr[-300:])

    refused("wayland-mf-nothing-here", "no Wayland compositor could be reached")
    bare_path = os.environ.get("MF_BARE_COMPOSITOR")
    if bare_path:
        bare = subprocess.Popen(["timeout", "-k", "2", "60", bare_path, "wayland-mf-bare"], stdout=subprocess.PIPE)
        try:
            check(bare.stdout.readline() == b"READY\n", "the bare compositor started")
            refused("wayland-mf-bare", "the compositor offers no data-control protocol (neither "
                    "ext_data_control_manager_v1 nor zwlr_data_control_manager_v1)")
        finally:
            bare.terminate()
            bare.wait(10)

    alpha = c.node("alpha", args=["--discovery=none", "--pasteboard=wayland"]).start()
    beta = c.node("beta").start()
    check("clipboard layer: Wayland (zwlr_data_control_manager_v1)" in alpha.stderr_text(), "the log names the layer")
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    ma = alpha.mark()
    beta.ok("pasteboard_set_text", {"text": "to the compositor"})
    alpha.wait_event("clip_applied", ma, **{"from": "beta", "kind": "text"})
    got = subprocess.run(["timeout", "-k", "2", "10", "wl-paste", "-n"], capture_output=True, timeout=15).stdout
    check(got == "to the compositor".encode(), "wl-paste reads the clip: %r" % got)
    mb = beta.mark()
    # wl-copy serves from the background until the selection changes hands.
    subprocess.run(["timeout", "-k", "2", "10", "wl-copy", "copied in another program"], timeout=15,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    beta.wait_event("clip_applied", mb, **{"from": "alpha", "kind": "text"})
    check(beta.ok("pasteboard_get")["text"] == "copied in another program", "the Wayland copy reaches beta")


@test
def identity_in_the_secret_store(c):
    """--secret-store=libsecret keeps the identity in the keyring: a deleted
    identity.key comes back with the same key; --secret-store=none makes a new one."""
    import subprocess
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise Skip("no session bus (run under run_with_keyring.sh)")
    alpha = c.node("alpha", args=["--discovery=none", "--secret-store=libsecret"]).start()
    key = alpha.ok("get_info")["public_key"]
    alpha.quit()
    with open(os.path.join(alpha.data, "identity.key"), "rb") as f:
        secret = f.read()
    stored = subprocess.run(["secret-tool", "lookup", "service", "com.fernwhistle.morrowfeld",
                             "account", "device-identity"], capture_output=True, timeout=20).stdout.decode().strip()
    check(stored == secret.hex(), "the keyring holds the secret as 64 lower-case hex digits")
    os.remove(os.path.join(alpha.data, "identity.key"))
    alpha.start()
    check(alpha.ok("get_info")["public_key"] == key, "the identity comes back from the keyring")
    alpha.quit()
    with open(os.path.join(alpha.data, "identity.key"), "rb") as f:
        check(f.read() == secret, "identity.key is made to hold the same secret")
    for run in range(1, alpha.runs + 1):
        with open(os.path.join(alpha.home, "stderr.%d.log" % run), "rb") as f:
            check(secret.hex().encode() not in f.read(), "the secret is never logged")
    os.remove(os.path.join(alpha.data, "identity.key"))
    alpha.args = ["--discovery=none"]
    alpha.start()
    check(alpha.ok("get_info")["public_key"] != key, "without the secret store a new identity is made")


if __name__ == "__main__":
    sys.exit(run_tests(__doc__, TESTS, sys.argv,
                       not_in_all=("avahi_in_namespaces", "x11_pasteboard", "wayland_pasteboard", "x11_large_image",
                                   "identity_in_the_secret_store",
                                   "heal_after_sleep", "heal_after_partition", "heal_after_address_change",
                                   "heal_transfer_after_partition")))
