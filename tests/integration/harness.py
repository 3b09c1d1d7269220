"""Real morrowfeld-node processes driven over their standard streams.

Each Node has its own HOME (so its own data folder) and port, runs with
--discovery=none unless told otherwise, and listens on loopback traffic only as
the tests use it. Every wait is bounded; a Node that outlives its test is killed
by the Cluster that started it.
"""

import json
import os
import queue
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

DEFAULT_WAIT = 15.0


class TestFailure(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise TestFailure(what)


class Skip(Exception):
    """The test cannot run on this machine: reported as skipped (exit 77)."""


def quiet_for(node, type_, since, seconds, **fields):
    """`node` reports no `type_` event matching `fields` within `seconds`."""
    time.sleep(seconds)
    got = node.find(type_, since, **fields)
    check(not got, "%s: unexpected %s: %s" % (node.name, type_, got))


def free_port():
    """A TCP port nobody uses right now (the node binds it moments later), below the
    kernel's range for outgoing connections, so the tests' many loopback clients never
    take it meanwhile."""
    while True:
        port = random.randint(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


class Node:
    def __init__(self, binary, name, root, port=None, args=(), launcher=(), env=None):
        self.binary = binary
        self.name = name
        self.home = os.path.join(root, name)
        self.port = port or free_port()
        self.port_chosen = port is not None
        self.args = list(args)
        self.launcher = list(launcher)
        self.extra_env = dict(env or {})
        self.proc = None
        self.runs = 0
        os.makedirs(self.home, exist_ok=True)

    @property
    def data(self):
        return os.path.join(self.home, ".tallowmere")

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def start(self):
        # The port free_port() chose is free only when chosen: another test program's
        # node can be given the same one and bind it first. A node whose port the test
        # left to the harness then starts again on another one; a port the test chose
        # stays a failure.
        for _ in range(5):
            self._launch()
            deadline = time.monotonic() + DEFAULT_WAIT
            while True:
                try:
                    self.wait_event("listening", timeout=0.2)
                    return self
                except TestFailure:
                    taken = "Address already in use" in self.stderr_text()
                    if taken or time.monotonic() >= deadline or not self.alive():
                        break
            if not taken:
                self.wait_event("listening", timeout=0)
            if self.port_chosen:
                raise TestFailure("%s: port %d is taken" % (self.name, self.port))
            self.kill()
            self.port = free_port()
        raise TestFailure("%s: every port it was given was taken" % self.name)

    def _launch(self):
        self.runs += 1
        self.killed = False
        env = {k: v for k, v in os.environ.items() if k not in ("COMPUTERNAME", "XDG_DOWNLOAD_DIR")}
        env.update(HOME=self.home, HOSTNAME=self.name, TALLOWMERE_PORT=str(self.port),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        env.update(self.extra_env)
        self.stderr_path = os.path.join(self.home, "stderr.%d.log" % self.runs)
        self._stderr = open(self.stderr_path, "wb")
        cmd = self.launcher + [self.binary] + (self.args or ["--discovery=none"])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, env=env, bufsize=0)
        self.events = []          # every event object, in arrival order
        self.event_times = []     # time.monotonic() at which each event's line was read
        self.raw_lines = []       # every stdout line, for the checks on the stream itself
        self.answers = {}
        self.cond = threading.Condition()
        self.next_id = 1
        self.eof = False
        # The reader writes only into the state of the run it was started for: the
        # reader of a killed run can still be draining that run's pipe when the
        # next run starts, and must not end or fill the new run's stream.
        self.reader = threading.Thread(
            target=self._read, daemon=True,
            args=(self.proc.stdout, self.runs, self.cond, self.events, self.event_times,
                  self.raw_lines, self.answers))
        self.reader.start()

    def _read(self, stdout, run, cond, events, event_times, raw_lines, answers):
        for raw in stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with cond:
                raw_lines.append(line)
                try:
                    obj = json.loads(line)
                except ValueError:
                    obj = {"not_json": line}
                if "event" in obj:
                    events.append(obj["event"])
                    event_times.append(time.monotonic())
                elif "id" in obj:
                    answers.setdefault(json.dumps(obj["id"]), []).append(obj)
                cond.notify_all()
        with cond:
            if run == self.runs:
                self.eof = True
            cond.notify_all()

    # ---- requests ----

    def send_line(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, cmd, args=None, timeout=DEFAULT_WAIT):
        """The answer object {"id":..,"ok":..} or {"id":..,"err":..}."""
        with self.cond:
            rid = self.next_id
            self.next_id += 1
        req = {"id": rid, "cmd": cmd}
        if args is not None:
            req["args"] = args
        self.send_line(json.dumps(req))
        key = json.dumps(rid)
        deadline = time.monotonic() + timeout
        with self.cond:
            while key not in self.answers:
                left = deadline - time.monotonic()
                check(left > 0 and not self.eof, "%s: no answer to %s within %ss" % (self.name, cmd, timeout))
                self.cond.wait(left)
            got = self.answers[key]
            check(len(got) == 1, "%s: %d answers to request %d" % (self.name, len(got), rid))
            return got[0]

    def ok(self, cmd, args=None, timeout=DEFAULT_WAIT):
        a = self.request(cmd, args, timeout)
        check("ok" in a, "%s: %s %s failed: %s" % (self.name, cmd, args, a.get("err")))
        return a["ok"]

    def err(self, cmd, args=None, timeout=DEFAULT_WAIT):
        a = self.request(cmd, args, timeout)
        check("err" in a, "%s: %s %s should have failed, got %s" % (self.name, cmd, args, a))
        return a["err"]

    # ---- events ----

    def mark(self):
        with self.cond:
            return len(self.events)

    def find(self, type_, since=0, **fields):
        with self.cond:
            return [e for e in self.events[since:]
                    if e.get("type") == type_ and all(e.get(k) == v for k, v in fields.items())]

    def wait_event(self, type_, since=0, timeout=DEFAULT_WAIT, **fields):
        return self.wait_event_at(type_, since, timeout, **fields)[0]

    def wait_event_at(self, type_, since=0, timeout=DEFAULT_WAIT, **fields):
        """The first matching event since index `since`, and when it was read."""
        deadline = time.monotonic() + timeout
        with self.cond:
            # Each wake looks only at the events read since the last look: a transfer
            # streams an event a chunk, and rescanning them all on every wake held the
            # lock the reader needs, so events were read late.
            seen = since
            while True:
                for i in range(seen, len(self.events)):
                    e = self.events[i]
                    if e.get("type") == type_ and all(e.get(k) == v for k, v in fields.items()):
                        return e, self.event_times[i]
                seen = max(seen, len(self.events))
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    raise TestFailure("%s: no %s %s within %ss; events: %s" % (
                        self.name, type_, fields, timeout, self.events[since:][-15:]))
                self.cond.wait(left)

    def wait_status(self, peer, status, timeout=DEFAULT_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            peers = dict((p[0], p[1]) for p in self.ok("get_peers"))
            if peers.get(peer) == status:
                return
            check(time.monotonic() < deadline, "%s: %s is %s, not %s" % (self.name, peer, peers.get(peer), status))
            time.sleep(0.1)

    # ---- life ----

    def quit(self, timeout=10):
        check(self.ok("quit") is None, "quit answers null")
        rc = self.wait_exit(timeout)
        check(rc == 0, "%s: quit ends with status %s, not 0" % (self.name, rc))
        return rc

    def wait_exit(self, timeout=10):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise TestFailure("%s did not exit within %ss" % (self.name, timeout))
        self.reader.join(5)
        self._stderr.close()
        return rc

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.killed = True
            self.proc.kill()
            self.proc.wait(5)
            self.reader.join(5)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Cluster:
    """The nodes of one test and their scratch folder; tears everything down."""

    def __init__(self, binary, launcher=()):
        self.binary = binary
        self.launcher = launcher
        self.root = tempfile.mkdtemp(prefix="mf-nodes-")
        self.nodes = []

    def node(self, name, **kw):
        kw.setdefault("launcher", self.launcher)
        n = Node(self.binary, name, self.root, **kw)
        self.nodes.append(n)
        return n

    def crashed(self):
        """Nodes whose last run ended by a signal or a failure status on its own."""
        return ["%s (status %s)" % (n.name, n.proc.returncode) for n in self.nodes
                if n.proc is not None and n.proc.poll() is not None and n.proc.returncode != 0
                and not getattr(n, "killed", False)]

    def sanitizer_reports(self):
        """First lines of every sanitizer report in the nodes' logs so far."""
        found = []
        for n in self.nodes:
            for run in range(1, n.runs + 1):
                path = os.path.join(n.home, "stderr.%d.log" % run)
                if not os.path.exists(path):
                    continue
                with open(path, "rb") as f:
                    for line in f.read().decode("utf-8", "replace").splitlines():
                        if ("Sanitizer" in line and ("ERROR" in line or "WARNING" in line)) or "runtime error:" in line:
                            found.append("%s: %s" % (n.name, line.strip()))
        return found

    def close(self, failed):
        for n in self.nodes:
            if n.proc is not None:
                n.proc.poll()
        for n in self.nodes:
            n.kill()
        if failed:
            for n in self.nodes:
                for run in range(1, n.runs + 1):
                    path = os.path.join(n.home, "stderr.%d.log" % run)
                    if os.path.exists(path):
                        with open(path, "rb") as f:
                            tail = f.read()[-3000:].decode("utf-8", "replace")
                        print("--- %s stderr (run %d)\n%s" % (n.name, run, tail))
                if n.proc is not None:
                    print("--- %s (exit status %s%s) last events: %s" % (
                        n.name, n.proc.returncode, ", killed by the harness" if n.killed else "", n.events[-20:]))
        shutil.rmtree(self.root, ignore_errors=True)


def pair_manual(host, joiner, address=None):
    """`host` shows a code and `joiner` types it with the host's address."""
    mh, mj = host.mark(), joiner.mark()
    code = host.ok("host_pairing")
    check(isinstance(code, str) and len(code) == 6 and code.isdigit(), "a six-digit code: %r" % code)
    got = joiner.ok("add_peer_manual", {"host": address or host.address, "pin": code})
    check(got == host.name, "add_peer_manual answers the host's id, got %r" % got)
    ph = host.wait_event("paired", mh, device_id=joiner.name)
    pj = joiner.wait_event("paired", mj, device_id=host.name)
    return ph, pj


def run_tests(doc, tests, argv, not_in_all=()):
    """The command line of a test script: NODE_BINARY TEST_NAME (or "all", which
    leaves out the tests named in `not_in_all`). Each test gets a cluster of its
    own; a node that ended on its own with a failure, or a sanitizer report in any
    node's log, fails the test. Exit 0, 1 on a failure, 2 on bad usage, 77 when
    the binary is missing or a test cannot run here."""
    if len(argv) != 3:
        print(doc)
        return 2
    binary, name = argv[1], argv[2]
    if not os.access(binary, os.X_OK):
        print("no node binary at %s" % binary)
        return 77
    names = [n for n in tests if n not in not_in_all] if name == "all" else [name]
    failed = 0
    for n in names:
        if n not in tests:
            print("no test %s" % n)
            return 2
        cluster = Cluster(binary)
        ok = skipped = False
        t0 = time.time()
        try:
            tests[n](cluster)
            dead = cluster.crashed()
            check(not dead, "nodes ended on their own with a failure: %s" % dead)
            for node in cluster.nodes:
                node.kill()
            reports = cluster.sanitizer_reports()
            check(not reports, "sanitizer reports: %s" % reports[:5])
            ok = True
        except TestFailure as e:
            print("FAIL %s: %s" % (n, e))
        except Skip as e:
            print("skipped %s: %s" % (n, e))
            skipped = True
        finally:
            cluster.close(not ok and not skipped)
        if skipped:
            return 77
        print("%s %s (%.1fs)" % ("ok" if ok else "FAILED", n, time.time() - t0))
        failed += 0 if ok else 1
    return 1 if failed else 0
