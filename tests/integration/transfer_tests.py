#!/usr/bin/env python3
"""File transfers between real morrowfeld-node processes on loopback.

usage: transfer_tests.py NODE_BINARY TEST_NAME
Exit 0 on success, 1 on failure, 77 when the test cannot run here.
"""

import glob
import hashlib
import os
import stat
import subprocess
import sys
import time

from harness import Skip, TestFailure, check, pair_manual, quiet_for, run_tests

TESTS = {}
MiB = 1 << 20


def test(fn):
    TESTS[fn.__name__] = fn
    return fn


def save_dir(node):
    return os.path.join(node.home, "Downloads", "Morrowfeld")


def recv_dir(node):
    return os.path.join(node.data, "transfers", "recv")


def send_dir(node):
    return os.path.join(node.data, "transfers", "send")


def make_file(node, name, size, seed=b""):
    """`size` bytes that differ for every name and seed, written in node's home."""
    path = os.path.join(node.home, name)
    block = hashlib.sha256(name.encode() + seed).digest() * (MiB // 32)
    with open(path, "wb") as f:
        left = size
        n = 0
        while left > 0:
            piece = hashlib.sha256(block[:64] + n.to_bytes(8, "big")).digest() + block[32:]
            f.write(piece[:min(left, len(piece))])
            left -= min(left, len(piece))
            n += 1
    return path


def sha_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MiB), b""):
            h.update(piece)
    return h.hexdigest()


def settled_size(path, quiet=1.0, timeout=15):
    """The file's size once it has not changed for `quiet` seconds: a chunk that was
    already on its way to the disk when the session ended still lands."""
    deadline = time.monotonic() + timeout
    size, since = os.path.getsize(path), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = os.path.getsize(path)
        if now != size:
            size, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return size


def paired(c):
    alpha, beta = c.node("alpha").start(), c.node("beta").start()
    # alpha types beta's address: the lower id then knows where to dial again.
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    return alpha, beta


def send(src, dst, path):
    tid = src.ok("send_file", {"deviceId": dst.name, "path": path})
    check(isinstance(tid, str) and len(tid) == 32 and all(ch in "0123456789abcdef" for ch in tid), tid)
    return tid


def received(src, dst, tid, path, since_src=0, since_dst=0, timeout=60):
    got = dst.wait_event("file_received", since_dst, timeout=timeout, transfer_id=tid)
    src.wait_event("file_sent", since_src, timeout=timeout, transfer_id=tid)
    check(got["from"] == src.name and got["name"] == os.path.basename(path), got)
    check(os.path.dirname(got["path"]) == save_dir(dst), "saved in the save folder: %s" % got["path"])
    check(sha_of(got["path"]) == sha_of(path), "the saved bytes are the sent bytes")
    return got


def no_records(node, tid, timeout=10):
    # A saved transfer's done record stays on purpose: it answers a repeated offer.
    # The node removes a transfer's records before it reports the end; the bounded
    # poll is a margin only.
    deadline = time.monotonic() + timeout
    while True:
        left = [p for p in glob.glob(os.path.join(node.data, "transfers", "*", tid + ".*")) if not p.endswith(".done")]
        if not left or time.monotonic() >= deadline:
            break
        time.sleep(0.05)
    check(not left, "%s keeps no records of %s: %s" % (node.name, tid, left))


def write_job(node, tid, path, dest):
    """The send job `send_file` records, as a sender that never read the Done has it."""
    with open(os.path.join(send_dir(node), tid + ".job"), "w") as f:
        f.write("id=%s\npath=%s\ndest=%s\nname=%s\nsize=%d\n" % (
            tid, path, dest, os.path.basename(path), os.path.getsize(path)))


def on_own_tmpfs(node, size):
    """Starts `node` in a mount namespace of its own with its download folder on a
    fresh tmpfs of `size`; the mount goes with the process. Skips where this
    machine does not let the test mount."""
    mount = os.path.join(node.home, "other-fs")
    os.makedirs(mount, exist_ok=True)
    script = 'mount -t tmpfs -o size=%s tmpfs "$0" && exec "$@"' % size
    launcher = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, mount]
    try:
        probe = subprocess.run(launcher + ["true"], capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Skip("cannot run unshare here: %s" % e)
    if probe.returncode != 0:
        raise Skip("cannot mount a tmpfs in a mount namespace of its own here: %s" %
                   probe.stderr.decode("utf-8", "replace").strip())
    node.launcher = launcher
    node.extra_env["XDG_DOWNLOAD_DIR"] = mount
    node.start()
    return os.path.join(mount, "Morrowfeld")


def inside(node, path):
    """`path` as the node's own mount namespace sees it."""
    return "/proc/%d/root%s" % (node.proc.pid, path)


# ---------------------------------------------------------------------------

@test
def auto_mode_moves_exact_bytes(c):
    alpha, beta = paired(c)
    for name, size in [("photo.jpg", 3 * MiB + 12345), ("empty.txt", 0), ("one", 1)]:
        path = make_file(alpha, name, size)
        ma, mb = alpha.mark(), beta.mark()
        tid = send(alpha, beta, path)
        got = received(alpha, beta, tid, path, ma, mb)
        check(os.path.basename(got["path"]) == name, got)
        check(not beta.find("file_offered", mb), "auto mode offers nothing to the user")
        progress = [e for e in alpha.find("file_progress", ma, transfer_id=tid)]
        check([e["transferred"] for e in progress] == [min(size, (i + 1) * MiB) for i in range((size + MiB - 1) // MiB)],
              "one send progress per chunk: %s" % progress)
        no_records(alpha, tid)
        no_records(beta, tid)
    # The same name again gets the next free name; nothing is replaced.
    path = os.path.join(alpha.home, "photo.jpg")
    before = sha_of(os.path.join(save_dir(beta), "photo.jpg"))
    with open(path, "ab") as f:
        f.write(b"changed")
    tid = send(alpha, beta, path)
    got = received(alpha, beta, tid, path)
    check(os.path.basename(got["path"]) == "photo (1).jpg", got)
    check(sha_of(os.path.join(save_dir(beta), "photo.jpg")) == before, "the first file is untouched")
    # And back the other way.
    back = make_file(beta, "reply.bin", 2 * MiB)
    tid = send(beta, alpha, back)
    received(beta, alpha, tid, back)


@test
def prompt_mode_accept_decline(c):
    alpha, beta = paired(c)
    check(beta.ok("set_receive_mode", {"deviceId": "alpha", "mode": "prompt"}) is True, "prompt set")
    check(beta.ok("get_receive_mode", {"deviceId": "alpha"}) == "prompt", "prompt read back")
    path = make_file(alpha, "report.pdf", 2 * MiB + 7)
    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    offered = beta.wait_event("file_offered", mb, transfer_id=tid)
    check(offered == {"type": "file_offered", "transfer_id": tid, "from": "alpha", "name": "report.pdf",
                      "size": 2 * MiB + 7}, offered)
    quiet_for(beta, "file_progress", mb, 0.5)
    check(beta.ok("accept_file", {"transferId": tid}) is True, "first accept")
    check(beta.ok("accept_file", {"transferId": tid}) is False, "second accept finds nothing")
    received(alpha, beta, tid, path, ma, mb)

    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    beta.wait_event("file_offered", mb, transfer_id=tid)
    check(beta.ok("decline_file", {"transferId": tid}) is True, "declined")
    check(beta.ok("decline_file", {"transferId": tid}) is False, "declined once")
    beta.wait_event("file_canceled", mb, transfer_id=tid, reason="declined")
    alpha.wait_event("file_canceled", ma, transfer_id=tid, reason="declined")
    no_records(alpha, tid)
    check(not os.path.exists(os.path.join(save_dir(beta), "report (1).pdf")), "nothing saved")

    # An offer canceled while it waits for the user: no event on the receiver, but
    # the sender stops waiting for an answer and drops its job.
    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    beta.wait_event("file_offered", mb, transfer_id=tid)
    check(beta.ok("cancel_transfer", {"transferId": tid}) is False, "a pending offer is no running transfer")
    check(beta.ok("accept_file", {"transferId": tid}) is False, "the offer is gone")
    alpha.wait_event("file_canceled", ma, transfer_id=tid, reason="canceled")
    no_records(alpha, tid)
    check(not beta.find("file_canceled", mb, transfer_id=tid), "no event on the receiver")


@test
def offers_above_two_gibibytes(c):
    alpha, beta = paired(c)
    check(beta.ok("set_receive_mode", {"deviceId": "alpha", "mode": "prompt"}) is True, "prompt")
    for name, size in [("exact.bin", 2 << 30), ("over.bin", (2 << 30) + 1)]:
        path = os.path.join(alpha.home, name)
        with open(path, "wb") as f:
            f.truncate(size)  # sparse: nothing is written
        ma, mb = alpha.mark(), beta.mark()
        tid = send(alpha, beta, path)
        offered = beta.wait_event("file_offered", mb, timeout=90, transfer_id=tid)
        check(offered["size"] == size, "the receiver is offered all %d bytes: %s" % (size, offered))
        check(beta.ok("decline_file", {"transferId": tid}) is True, "declined")
        alpha.wait_event("file_canceled", ma, transfer_id=tid, reason="declined")


@test
def file_above_two_gibibytes_arrives_byte_exact(c):
    # Sparse but for marked pieces at the start, across the 2 GiB mark and at the
    # end, so that an offset cut to 31 bits shows.
    alpha, beta = paired(c)
    size = (3 << 30) + 17
    path = os.path.join(alpha.home, "disk.img")
    marks = [0, (2 << 30) - MiB // 2, size - 4096]
    with open(path, "wb") as f:
        f.truncate(size)
        for i, at in enumerate(marks):
            f.seek(at)
            f.write(hashlib.sha256(b"mark %d" % i).digest() * 128)
    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    got = beta.wait_event("file_received", mb, timeout=180, transfer_id=tid)
    alpha.wait_event("file_sent", ma, timeout=60, transfer_id=tid)
    check(os.path.getsize(got["path"]) == size, "all %d bytes: %d" % (size, os.path.getsize(got["path"])))
    with open(path, "rb") as sent, open(got["path"], "rb") as saved:
        for at in marks:
            sent.seek(at)
            saved.seek(at)
            check(saved.read(4096) == sent.read(4096), "the piece at %d is the sent one" % at)
    # The rest is the receiver's own check of the whole file against the sender's
    # digest, which passed for it to be saved.
    no_records(beta, tid)
    no_records(alpha, tid)


@test
def many_files_and_a_folder_in_one_send_file(c):
    # 40 paths and a folder of three levels with Unicode names and an empty file:
    # each file arrives under its own name, one after another.
    alpha, beta = paired(c)
    paths = [make_file(alpha, "part-%02d.bin" % i, 1000 + i) for i in range(40)]
    tree = os.path.join(alpha.home, "Fotos Ünïcødé")
    deep = os.path.join(tree, "2025 — été", "日本")
    os.makedirs(deep)
    files = {os.path.join(tree, "übersicht.txt"): b"top", os.path.join(tree, "2025 — été", "vide.txt"): b"",
             os.path.join(deep, "写真.jpg"): os.urandom(3 * MiB + 1)}
    for path, body in files.items():
        with open(path, "wb") as f:
            f.write(body)
    os.symlink(paths[0], os.path.join(tree, "a link.bin"))  # not followed, not sent
    ma, mb = alpha.mark(), beta.mark()
    started = alpha.ok("send_file", {"deviceId": "beta", "paths": paths + [tree]})
    expected = paths + sorted(files)
    check([s["name"] for s in started] == [os.path.basename(p) for p in expected], started)
    for s, path in zip(started, expected):
        got = beta.wait_event("file_received", mb, timeout=60, transfer_id=s["transferId"])
        check(got["name"] == os.path.basename(path), got)
        check(sha_of(got["path"]) == sha_of(path), "the saved bytes of %s are the sent bytes" % path)
        alpha.wait_event("file_sent", ma, timeout=30, transfer_id=s["transferId"])
    check(not alpha.find("file_canceled", ma), "nothing was refused")
    check(not os.path.exists(os.path.join(save_dir(beta), "a link.bin")), "the link was not followed")


def kill_mid_way(victim, watcher_side, tid, since, at_least):
    """Kills `victim` once `watcher_side` reports `at_least` bytes received."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        got = [e for e in watcher_side.find("file_progress", since, transfer_id=tid) if e["direction"] == "recv"]
        if got and got[-1]["transferred"] >= at_least:
            victim.kill()
            return
        time.sleep(0.002)
    raise TestFailure("the transfer never reached %d bytes" % at_least)


def resume_after_kill(c, kill_receiver):
    alpha, beta = paired(c)
    size = 512 * MiB
    path = make_file(alpha, "movie.mkv", size)
    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    victim = beta if kill_receiver else alpha
    kill_mid_way(victim, beta, tid, mb, 64 * MiB)
    part = os.path.join(recv_dir(beta), tid + ".part")
    if kill_receiver:
        kept = os.path.getsize(part)
        check(0 < kept < size, "a partial file stays: %d" % kept)
        check(os.path.exists(os.path.join(recv_dir(beta), tid + ".meta")), "its record stays")
        check(os.path.exists(os.path.join(send_dir(alpha), tid + ".job")), "the job stays")
        quiet_for(alpha, "file_sent", ma, 0.5)
        check(not alpha.find("file_canceled", ma), "an interrupted send reports nothing")
        ma = alpha.mark()
        beta.start()
        mb = 0
    else:
        check(os.path.exists(os.path.join(send_dir(alpha), tid + ".job")), "the job stays")
        beta.wait_event("disconnected", mb, device_id="alpha")
        kept = settled_size(part)
        check(0 < kept < size, "a partial file stays: %d" % kept)
        check(not beta.find("file_canceled", mb), "an interrupted receive reports nothing")
        mb = beta.mark()
        alpha.start()
        ma = 0
    first = beta.wait_event("file_progress", mb, timeout=30, transfer_id=tid, direction="recv")
    check(first["transferred"] == kept and first["total"] == size,
          "the resumed offer asks from the .part length %d: %s" % (kept, first))
    sent = alpha.wait_event("file_progress", ma, timeout=30, transfer_id=tid, direction="send")
    check(kept < sent["transferred"] <= kept + MiB, "only the missing bytes travel: %s after %d" % (sent, kept))
    received(alpha, beta, tid, path, ma, mb, timeout=120)
    check(len(alpha.find("file_sent", 0, transfer_id=tid)) == 1, "sent once")
    no_records(alpha, tid)
    no_records(beta, tid)


@test
def resume_after_receiver_restart(c):
    resume_after_kill(c, kill_receiver=True)


@test
def resume_after_sender_restart(c):
    resume_after_kill(c, kill_receiver=False)


def cut_then(c, change):
    """Cuts a transfer by killing the receiver, applies `change`, restarts it."""
    alpha, beta = paired(c)
    size = 512 * MiB
    path = make_file(alpha, "data.bin", size)
    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    kill_mid_way(beta, beta, tid, mb, 64 * MiB)
    change(alpha, beta, tid, path)
    ma = alpha.mark()
    beta.start()
    return alpha, beta, tid, path, ma


@test
def changed_file_restarts_from_zero(c):
    def change(alpha, beta, tid, path):
        # Same size, other bytes: the resumed offer's digest no longer matches .meta.
        with open(path, "r+b") as f:
            f.write(b"\xff" * 4096)
    alpha, beta, tid, path, ma = cut_then(c, change)
    first = beta.wait_event("file_progress", 0, timeout=30, transfer_id=tid, direction="recv")
    check(first["transferred"] == 0, "a .meta that no longer matches restarts from 0: %s" % first)
    received(alpha, beta, tid, path, ma, 0, timeout=120)


@test
def corrupted_part_fails_the_check(c):
    def change(alpha, beta, tid, path):
        part = os.path.join(recv_dir(beta), tid + ".part")
        with open(part, "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 0x55]))
    alpha, beta, tid, path, ma = cut_then(c, change)
    reason = "received file failed integrity check"
    beta.wait_event("file_canceled", 0, timeout=120, transfer_id=tid, reason=reason)
    alpha.wait_event("file_canceled", ma, timeout=30, transfer_id=tid, reason=reason)
    check(not os.listdir(save_dir(beta)) if os.path.isdir(save_dir(beta)) else True, "no saved file")
    check(not alpha.find("file_sent", 0, transfer_id=tid), "never reported as sent")
    no_records(alpha, tid)
    no_records(beta, tid)


def loose_entries(node):
    """Folders and files of node's data folder that others than the user can use."""
    loose = []
    for root, dirs, files in os.walk(node.data):
        for p in [root] + [os.path.join(root, n) for n in files]:
            st = os.lstat(p)
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o077:
                loose.append("%s %o" % (os.path.relpath(p, node.home), st.st_mode & 0o7777))
    return loose


@test
def data_folder_is_private_under_a_loose_umask(c):
    """Under umask 022 both nodes keep every folder and file of their data folders
    to their user, also those an older version left open; a saved file still gets
    the usual mode."""
    os.umask(0o022)
    # beta's data folder as an older version left it.
    old = os.path.join(c.root, "beta", ".tallowmere")
    stale = os.path.join(old, "transfers", "recv", "00" * 16 + ".part")
    os.makedirs(os.path.dirname(stale))
    for name, path in [("trusted", os.path.join(old, "trusted")), ("part", stale)]:
        with open(path, "w") as f:
            f.write("")
        os.chmod(path, 0o644)
    for folder in [old, os.path.join(old, "transfers"), os.path.dirname(stale)]:
        os.chmod(folder, 0o755)

    alpha, beta = paired(c)
    check(beta.ok("set_receive_mode", {"deviceId": "alpha", "mode": "auto"}) is True, "mode set")
    path = make_file(alpha, "private.bin", 512 * MiB)
    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    kill_mid_way(beta, beta, tid, mb, 64 * MiB)
    kept = {
        alpha: ["identity.key", "device_id", "trusted", "peers", os.path.join("transfers", "send", tid + ".job")],
        beta: ["identity.key", "device_id", "trusted", "receive-prefs",
               os.path.join("transfers", "recv", tid + ".part"), os.path.join("transfers", "recv", tid + ".meta")],
    }
    for node, names in kept.items():
        for name in names:
            check(os.path.exists(os.path.join(node.data, name)), "%s has %s" % (node.name, name))
        check(not loose_entries(node), "%s keeps its data folder private: %s" % (node.name, loose_entries(node)))

    beta.start()
    got = received(alpha, beta, tid, path, ma, 0, timeout=120)
    check(stat.S_IMODE(os.stat(got["path"]).st_mode) == 0o644, "a saved file has the usual mode: %o"
          % stat.S_IMODE(os.stat(got["path"]).st_mode))
    for node in (alpha, beta):
        check(not loose_entries(node), "%s keeps its data folder private: %s" % (node.name, loose_entries(node)))


@test
def cancel_on_either_side(c):
    alpha, beta = paired(c)
    path = make_file(alpha, "big.iso", 512 * MiB)
    # The sender cancels: one file_canceled "canceled" on each side, and neither
    # keeps a record of the transfer.
    ma, mb = alpha.mark(), beta.mark()
    tid = send(alpha, beta, path)
    beta.wait_event("file_progress", mb, transfer_id=tid, direction="recv")
    check(alpha.ok("cancel_transfer", {"transferId": tid}) is True, "canceled")
    check(alpha.ok("cancel_transfer", {"transferId": tid}) is False, "once")
    alpha.wait_event("file_canceled", ma, transfer_id=tid, reason="canceled")
    beta.wait_event("file_canceled", mb, transfer_id=tid, reason="canceled")
    quiet_for(alpha, "file_sent", ma, 1.0, transfer_id=tid)
    check(len(alpha.find("file_canceled", ma, transfer_id=tid)) == 1, "exactly one event")
    check(len(beta.find("file_canceled", mb, transfer_id=tid)) == 1, "exactly one event on the receiver")
    no_records(alpha, tid)
    no_records(beta, tid)
    check(not beta.find("file_received", mb, transfer_id=tid), "the receiver never saves it")
    # The receiver cancels: its records go, nothing is saved, and the sender drops
    # the job rather than offering the file again.
    ma, mb = alpha.mark(), beta.mark()
    tid2 = send(alpha, beta, path)
    beta.wait_event("file_progress", mb, transfer_id=tid2, direction="recv")
    check(beta.ok("cancel_transfer", {"transferId": tid2}) is True, "canceled on the receiver")
    beta.wait_event("file_canceled", mb, transfer_id=tid2, reason="canceled")
    alpha.wait_event("file_canceled", ma, transfer_id=tid2, reason="canceled")
    quiet_for(beta, "file_received", mb, 1.0)
    no_records(beta, tid2)
    no_records(alpha, tid2)
    check(not alpha.find("file_sent", ma, transfer_id=tid2), "not reported as sent")
    check(alpha.ok("cancel_transfer", {"transferId": tid2}) is False, "nothing left to cancel on the sender")


@test
def save_folder_on_another_file_system(c):
    alpha = c.node("alpha").start()
    beta = c.node("beta")
    # Room for a 3 MiB file with the 64 MiB kept free.
    saves = on_own_tmpfs(beta, "80m")
    pair_manual(beta, alpha)
    alpha.wait_status("beta", "known")
    beta.wait_status("alpha", "known")
    path = make_file(alpha, "photo.jpg", 3 * MiB + 5)
    for name in ("photo.jpg", "photo (1).jpg"):
        ma, mb = alpha.mark(), beta.mark()
        tid = send(alpha, beta, path)
        got = beta.wait_event("file_received", mb, timeout=60, transfer_id=tid)
        alpha.wait_event("file_sent", ma, timeout=60, transfer_id=tid)
        check(got["path"] == os.path.join(saves, name), "saved on the other file system: %s" % got)
        check(sha_of(inside(beta, got["path"])) == sha_of(path), "the saved bytes are the sent bytes")
        no_records(beta, tid)
        no_records(alpha, tid)
    left = sorted(os.listdir(inside(beta, saves)))
    check(left == ["photo (1).jpg", "photo.jpg"], "no staging copy stays: %s" % left)


def restart_on_tmpfs(alpha, beta, size):
    beta.quit()
    saves = on_own_tmpfs(beta, size)
    alpha.wait_status("beta", "known", timeout=30)
    beta.wait_status("alpha", "known", timeout=30)
    return saves


@test
def save_folder_without_room_refuses_at_the_offer(c):
    alpha, beta = paired(c)
    saves = restart_on_tmpfs(alpha, beta, "1m")
    path = make_file(alpha, "photo.jpg", 3 * MiB + 5)
    reason = "not enough space in other-fs/Morrowfeld: needs 71 MB, 1 MB free"
    for mode in ("auto", "prompt"):
        check(beta.ok("set_receive_mode", {"deviceId": "alpha", "mode": mode}) is True, mode)
        ma, mb = alpha.mark(), beta.mark()
        tid = send(alpha, beta, path)
        if mode == "prompt":
            beta.wait_event("file_offered", mb, transfer_id=tid)
            check(beta.ok("accept_file", {"transferId": tid}) is True, "accepted")
        failed = {"reason": reason, "name": "photo.jpg", "failed": True}
        beta.wait_event("file_canceled", mb, timeout=60, transfer_id=tid, direction="recv", **failed)
        alpha.wait_event("file_canceled", ma, timeout=60, transfer_id=tid, direction="send", **failed)
        # Refused before it streamed: no byte was accepted, sent or written.
        check(not beta.find("file_progress", mb, transfer_id=tid), "nothing received")
        check(not alpha.find("file_progress", ma, transfer_id=tid), "nothing sent")
        check(not alpha.find("file_sent", ma, transfer_id=tid), "not reported as sent")
        no_records(beta, tid)
        no_records(alpha, tid)
    there = inside(beta, saves)
    left = os.listdir(there) if os.path.exists(there) else []
    check(left == [], "nothing in the save folder: %s" % left)


@test
def save_folder_filling_during_transfers_ends_cleanly(c):
    # Each file fits with the margin kept free, both together do not: the second
    # save finds the disk full after both were accepted.
    alpha, beta = paired(c)
    saves = restart_on_tmpfs(alpha, beta, "160m")
    check(beta.ok("set_receive_mode", {"deviceId": "alpha", "mode": "prompt"}) is True, "prompt")
    paths = [make_file(alpha, name, 90 * MiB) for name in ("one.bin", "two.bin")]
    before = [sha_of(p) for p in paths]
    ma, mb = alpha.mark(), beta.mark()
    tids = [send(alpha, beta, p) for p in paths]
    for tid in tids:
        beta.wait_event("file_offered", mb, timeout=60, transfer_id=tid)
    for tid in tids:
        check(beta.ok("accept_file", {"transferId": tid}) is True, "accepted")
    reason = "could not save file in other-fs/Morrowfeld: No space left on device (os error 28)"
    deadline = time.monotonic() + 120
    ended = {}
    while len(ended) < 2 and time.monotonic() < deadline:
        for tid in tids:
            if beta.find("file_received", mb, transfer_id=tid):
                ended[tid] = "received"
            elif beta.find("file_canceled", mb, transfer_id=tid):
                ended[tid] = "canceled"
        time.sleep(0.1)
    check(len(ended) == 2, "both transfers ended: %s" % ended)
    # Copies made side by side may both find the disk full; at least one does.
    lost = [t for t in tids if ended[t] == "canceled"]
    kept = [t for t in tids if ended[t] == "received"]
    check(lost, "the full disk refused a save: %s" % ended)
    for tid in lost:
        beta.wait_event("file_canceled", mb, transfer_id=tid, reason=reason, direction="recv", failed=True)
        alpha.wait_event("file_canceled", ma, timeout=60, transfer_id=tid, reason=reason, direction="send", failed=True)
        check(not alpha.find("file_sent", ma, transfer_id=tid), "a refused file is not reported as sent")
        no_records(beta, tid)
    for tid in kept:
        alpha.wait_event("file_sent", ma, timeout=60, transfer_id=tid)
    kept_names = sorted(os.path.basename(paths[tids.index(t)]) for t in kept)
    left = sorted(os.listdir(inside(beta, saves)))
    check(left == kept_names, "no partial copy stays: %s" % left)
    check([sha_of(p) for p in paths] == before, "the source files are untouched")


@test
def saved_file_is_not_saved_again_after_restart(c):
    alpha, beta = paired(c)
    path = make_file(alpha, "photo.jpg", 2 * MiB + 3)
    tid = send(alpha, beta, path)
    received(alpha, beta, tid, path)
    # The receiver restarts, and the sender, which never read the Done, still has
    # its job: the next session offers the same transfer again.
    beta.quit()
    write_job(alpha, tid, path, "beta")
    ma = alpha.mark()
    beta.start()
    alpha.wait_event("file_sent", ma, timeout=60, transfer_id=tid)
    check(not beta.find("file_progress", 0, transfer_id=tid), "nothing received again: %s" % beta.events)
    check(not beta.find("file_received", 0, transfer_id=tid), "nothing saved again")
    check(sorted(os.listdir(save_dir(beta))) == ["photo.jpg"], "one file: %s" % os.listdir(save_dir(beta)))
    no_records(alpha, tid)
    no_records(beta, tid)


@test
def descriptor_limit_raised_to_the_hard_limit(c):
    node = c.node("alpha", launcher=["sh", "-c", 'ulimit -Sn 256 && exec "$@"', "sh"])
    node.start()
    with open("/proc/%d/limits" % node.proc.pid) as f:
        line = [l for l in f if l.startswith("Max open files")][0].split()
    soft, hard = line[3], line[4]
    check(soft == hard, "the soft limit on open files is raised to the hard one: %s" % line)


if __name__ == "__main__":
    sys.exit(run_tests(__doc__, TESTS, sys.argv))
