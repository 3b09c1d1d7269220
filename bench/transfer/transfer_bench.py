#!/usr/bin/env python3
"""1 GiB of random data from one headless node to another over loopback, end to
end (send_file to file_received, every SHA-256 pass included), against the
baseline program doing the same work serially and with the receiver hashing as it
writes (pipelined); RUNS runs of each, interleaved, medians printed. For the nodes
also: CPU seconds of both processes per GiB, from send_file to file_sent, and the
delay from send_file to the first chunk at each end (the sender's first progress,
the receiver's first chunk written). Put TMPDIR on tmpfs (e.g. /dev/shm).

usage: transfer_bench.py NODE_BINARY BASELINE_BINARY [RUNS] [EARLIER_NODE_BINARY]

With EARLIER_NODE_BINARY (another build of the node, say the one before a change)
that node is measured too, in every run, and its figures printed alongside.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
from harness import Cluster, pair_manual  # noqa: E402

SIZE = 1 << 30


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def cpu_seconds(pid):
    """User plus system time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def node_run(binary, source):
    c = Cluster(binary)
    try:
        alpha, beta = c.node("alpha").start(), c.node("beta").start()
        pair_manual(beta, alpha)
        alpha.wait_status("beta", "known")
        mb, ma = beta.mark(), alpha.mark()
        cpu_before = cpu_seconds(alpha.proc.pid) + cpu_seconds(beta.proc.pid)
        start = time.monotonic()
        tid = alpha.ok("send_file", {"deviceId": "beta", "path": source})
        _, at = beta.wait_event_at("file_received", mb, timeout=600, transfer_id=tid)
        seconds = at - start
        alpha.wait_event("file_sent", 0, timeout=60, transfer_id=tid)
        cpu = cpu_seconds(alpha.proc.pid) + cpu_seconds(beta.proc.pid) - cpu_before
        _, sent_first = alpha.wait_event_at("file_progress", ma, transfer_id=tid, direction="send",
                                            transferred=1 << 20)
        _, got_first = beta.wait_event_at("file_progress", mb, transfer_id=tid, direction="recv",
                                          transferred=1 << 20)
        rss = (peak_rss_mb(alpha.proc.pid), peak_rss_mb(beta.proc.pid))
        return seconds, rss, cpu * (1 << 30) / SIZE, (sent_first - start, got_first - start)
    finally:
        c.close(False)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def baseline_run(binary, source, scratch, pipelined=False, cpu=None):
    args = [binary] + (["--pipelined"] if pipelined else []) + [source, scratch]
    before = children_cpu()
    out = subprocess.run(args, capture_output=True, check=True, timeout=600)
    if cpu is not None:
        cpu.append((children_cpu() - before) * (1 << 30) / SIZE)
    seconds, size = out.stdout.split()
    assert int(size) == SIZE
    os.remove(os.path.join(scratch, "baseline.bin"))
    return float(seconds)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    node, baseline = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    earlier = sys.argv[4] if len(sys.argv) > 4 else None
    scratch = tempfile.mkdtemp(prefix="mf-transfer-bench-")
    try:
        source = os.path.join(scratch, "random.bin")
        with open(source, "wb") as f:
            for _ in range(SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))
        base, piped, ours, rss, before, cpus, firsts = [], [], [], [], [], [], []
        base_cpu, piped_cpu = [], []
        for i in range(runs):
            base.append(baseline_run(baseline, source, scratch, cpu=base_cpu))
            piped.append(baseline_run(baseline, source, scratch, pipelined=True, cpu=piped_cpu))
            s, r, cpu, first = node_run(node, source)
            ours.append(s)
            rss.append(r)
            cpus.append(cpu)
            firsts.append(first)
            print("run %d: serial baseline %.2f s, pipelined baseline %.2f s, nodes %.2f s, "
                  "peak RSS sender %.1f MB receiver %.1f MB, %.2f CPU-s/GiB, first chunk sent %.0f ms, "
                  "written %.0f ms" % (i + 1, base[-1], piped[-1], s, r[0], r[1], cpu, first[0] * 1e3,
                                       first[1] * 1e3))
            if earlier:
                before.append(node_run(earlier, source)[0])
                print("       earlier nodes %.2f s" % before[-1])
            sys.stdout.flush()
        mbps = lambda s: SIZE / 1e6 / s  # noqa: E731
        b, p, n = mbps(statistics.median(base)), mbps(statistics.median(piped)), mbps(statistics.median(ours))
        print("serial baseline:    median %.0f MB/s (%.2f s)" % (b, statistics.median(base)))
        print("pipelined baseline: median %.0f MB/s (%.2f s)" % (p, statistics.median(piped)))
        print("nodes:              median %.0f MB/s (%.2f s)" % (n, statistics.median(ours)))
        if before:
            e = mbps(statistics.median(before))
            print("earlier nodes:      median %.0f MB/s (%.2f s), ratio to serial %.2f" %
                  (e, statistics.median(before), e / b))
        print("ratio to serial:    %.2f (goal >= 2.00)" % (n / b))
        print("CPU, both nodes:    median %.2f CPU-s per GiB (goal <= 4.0); baseline serial %.2f, "
              "pipelined %.2f" % (statistics.median(cpus), statistics.median(base_cpu), statistics.median(piped_cpu)))
        print("first chunk:        median %.0f ms sent, %.0f ms written at the receiver (goal: first byte "
              "within 50 ms)" % (statistics.median(f[0] for f in firsts) * 1e3,
                                 statistics.median(f[1] for f in firsts) * 1e3))
        print("ratio to pipelined: %.2f" % (n / p))
        print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        print("peak RSS: sender %.1f MB, receiver %.1f MB (goal <= 64 MB each)" %
              (max(r[0] for r in rss), max(r[1] for r in rss)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
