#!/usr/bin/python3
"""Accuracy of the clock probe on loopback, against the fake server clock (never the real one).

One private sshd with --fake-clock (tests/interop/peers/fake_clock.py: real clock + a skew in
a file), its reads answered by the compiled date (--fast-date, built with the tests; a real
date's ~1 ms start-up instead of Python's 20-30 ms). For each run the skew is set to a known
value, then:
  show     sshclock-time --json show: |measured offset − true skew|
  now      sshclock-time --json now: |reported residual| and |true skew after the set|
  by hand  sshpass + ssh host "date -s '$(date '+%F %T')'" (the local date expanded at the
           moment the command line is built, as a shell does): |true skew after the set|
  real date  sshclock-time --json show with the machine's own /bin/date in the stand-in's place
           (reads only: the probe's read command has no set form, and the login user may not
           set the clock anyway): |measured offset|, the true offset being 0
Runs alternate between the three and between skews of +300 s and −3600 s. Prints JSON; with
--report, replaces its section of docs/performance.md and writes docs/clock_accuracy.png.

Usage (root, after scripts/build.sh): bench/clock_bench.py [--build build] [--runs 20] [--report]
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "interop", "peers")
# A test login user whose sudo rule's lock the busy test suites do not share (sshd_fixture.py
# --user; the same password).
USER = "sshclock-sh-dash"
PASSWORD = "sshclock-pw-\u00d61"
SKEWS = [300.0, -3600.0]


def p95(xs):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = 0.95 * (len(xs) - 1)
    lo = int(k)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def summary(xs):
    return {"median": statistics.median(xs), "p95": p95(xs), "max": max(xs), "n": len(xs)}


class Peer:
    def __init__(self, fast_date):
        fast = ["--fast-date", fast_date] if fast_date else []
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(PEERS, "sshd_fixture.py"), "--fake-clock", *fast,
             "--user", USER, "--log-level", "INFO", "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.clock = self.info["clock_dir"]

    def set_skew(self, seconds):
        with open(os.path.join(self.clock, "skew_ns"), "w") as f:
            f.write("%d\n" % int(round(seconds * 1e9)))

    def skew_ns(self):
        with open(os.path.join(self.clock, "skew_ns")) as f:
            return int(f.read().strip())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def tool(build, peer, kh, action):
    exe = os.path.join(build, "tools", "sshclock_time", "sshclock-time")
    p = subprocess.run([exe, "--known-hosts", kh, "--json", "127.0.0.1",
                        str(peer.info["port"]), USER, action],
                       input=(PASSWORD + "\n").encode(), capture_output=True, timeout=60)
    if p.returncode != 0:
        raise SystemExit("sshclock-time %s failed: %s" % (action, p.stderr.decode()))
    return json.loads(p.stdout)


def by_hand(peer, kh):
    # What `ssh host "date -s '$(date '+%F %T')'"` sends: the local wall clock, truncated to
    # the second, read when the command line is built.
    command = "date -s '%s'" % time.strftime("%F %T")
    p = subprocess.run(
        ["sshpass", "-p", PASSWORD, "ssh", "-o", "StrictHostKeyChecking=accept-new",
         "-o", "UserKnownHostsFile=" + kh, "-o", "PubkeyAuthentication=no",
         "-o", "PreferredAuthentications=password", "-o", "LogLevel=ERROR",
         "-p", str(peer.info["port"]), USER + "@127.0.0.1", command],
        capture_output=True, timeout=60)
    if p.returncode != 0:
        raise SystemExit("by-hand set failed: %s" % p.stderr.decode())


def measure(build, runs, fast_date):
    peer = Peer(fast_date)
    try:
        kh = tempfile.mktemp(prefix="sshclock-clock-bench-kh-")
        res = {"offset_error_ms": [], "residual_reported_ms": [], "residual_true_ms": [],
               "by_hand_true_ms": [], "round_trip_ms": [], "offset_bound_ms": [],
               "residual_bound_ms": []}
        contained = {"show": 0, "now": 0}
        # One warm-up of each (host key learnt, caches warm).
        peer.set_skew(1.0)
        tool(build, peer, kh, "show")
        by_hand(peer, kh + ".ssh")
        for i in range(runs):
            skew = SKEWS[i % len(SKEWS)]
            peer.set_skew(skew)
            shown = tool(build, peer, kh, "show")
            error = shown["offset_ms"] - skew * 1e3
            res["offset_error_ms"].append(abs(error))
            res["offset_bound_ms"].append(shown["offset_bound_ms"])
            contained["show"] += abs(error) <= shown["offset_bound_ms"]
            res["round_trip_ms"].append(shown["round_trip_ms"])

            peer.set_skew(skew)
            now = tool(build, peer, kh, "now")
            res["residual_reported_ms"].append(abs(now["residual_ms"]))
            res["residual_true_ms"].append(abs(peer.skew_ns()) / 1e6)
            res["residual_bound_ms"].append(now["residual_bound_ms"])
            contained["now"] += (abs(now["residual_ms"] - peer.skew_ns() / 1e6)
                                 <= now["residual_bound_ms"])

            peer.set_skew(skew)
            by_hand(peer, kh + ".ssh")
            res["by_hand_true_ms"].append(abs(peer.skew_ns()) / 1e6)
        # The real date, read only (see the top of this file).
        res["real_date_offset_error_ms"] = []
        stand_in = os.path.join(peer.clock, "bin", "date")
        os.rename(stand_in, stand_in + ".stand-in")
        os.symlink("/bin/date", stand_in)
        try:
            for _ in range(runs):
                shown = tool(build, peer, kh, "show")
                res["real_date_offset_error_ms"].append(abs(shown["offset_ms"]))
        finally:
            os.unlink(stand_in)
            os.rename(stand_in + ".stand-in", stand_in)
        res["contained"] = contained
        return res
    finally:
        peer.stop()


def report(res, runs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    docs = os.path.join(ROOT, "docs")
    fig, ax = plt.subplots(figsize=(7, 3.4))
    data = [res["offset_error_ms"], res["residual_true_ms"], res["by_hand_true_ms"]]
    ax.boxplot(data, vert=False, labels=["offset read\n(show)", "after \"now\"\n(true)",
                                         "by hand\n(true)"])
    ax.set_xscale("log")
    ax.set_xlabel("|error| in ms, log scale (%d runs each, skews +300 s / −3600 s)" % runs)
    ax.set_title("Server clock against this computer's, loopback, fake server clock", fontsize=10)
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "clock_accuracy.png"), dpi=110)

    contained = res["contained"]
    s = {k: summary(v) for k, v in res.items() if k != "contained"}
    lines = [
        BEGIN,
        "",
        "Measured %s on loopback against the private sshd with the fake server clock "
        "(`sshd_fixture.py --fake-clock --fast-date`: a `date` serving the real clock plus a "
        "skew kept in a file, its reads answered by the compiled `fake_clock_fast_date`; the "
        "machine's clock is never set). %d runs of each, alternating, with the skew set to "
        "+300 s and −3600 s before each run. \"True\" is the skew the stand-in holds after the "
        "set, read from its file." % (datetime.date.today().isoformat(), runs),
        "",
        "| | median | p95 | max | target |",
        "|---|---|---|---|---|",
        "| \\|measured offset − true skew\\| (`sshclock-time show`) | %.3f ms | %.3f ms | %.3f ms "
        "| ≤ 1 ms median (stretch 0.2 ms) |"
        % (s["offset_error_ms"]["median"], s["offset_error_ms"]["p95"],
           s["offset_error_ms"]["max"]),
        "| its `offset_bound_ms` (truth within it: %d/%d) | %.3f ms | %.3f ms | %.3f ms | |"
        % (contained["show"], runs, s["offset_bound_ms"]["median"], s["offset_bound_ms"]["p95"],
           s["offset_bound_ms"]["max"]),
        "| \\|measured offset\\| with the machine's real `/bin/date` (read only, true offset 0) "
        "| %.3f ms | %.3f ms | %.3f ms | ≤ 1 ms median (stretch 0.2 ms) |"
        % (s["real_date_offset_error_ms"]["median"], s["real_date_offset_error_ms"]["p95"],
           s["real_date_offset_error_ms"]["max"]),
        "| \\|residual after \"now\"\\|, true (stand-in's skew after the set) | %.3f ms | %.3f ms "
        "| %.3f ms | ≤ 2 ms median (stretch 0.5 ms) |"
        % (s["residual_true_ms"]["median"], s["residual_true_ms"]["p95"],
           s["residual_true_ms"]["max"]),
        "| \\|residual after \"now\"\\|, as the read-back reports it | %.3f ms | %.3f ms | %.3f ms "
        "| |" % (s["residual_reported_ms"]["median"], s["residual_reported_ms"]["p95"],
                 s["residual_reported_ms"]["max"]),
        "| its `residual_bound_ms` (truth within it: %d/%d) | %.3f ms | %.3f ms | %.3f ms | |"
        % (contained["now"], runs, s["residual_bound_ms"]["median"],
           s["residual_bound_ms"]["p95"], s["residual_bound_ms"]["max"]),
        "| by hand, `ssh host \"date -s '$(date '+%%F %%T')'\"`, true | %.1f ms | %.1f ms "
        "| %.1f ms | |" % (s["by_hand_true_ms"]["median"], s["by_hand_true_ms"]["p95"],
                           s["by_hand_true_ms"]["max"]),
        "| round trip (keep-alive on the probe's connection) | %.3f ms | %.3f ms | %.3f ms | |"
        % (s["round_trip_ms"]["median"], s["round_trip_ms"]["p95"], s["round_trip_ms"]["max"]),
        "",
        "![clock accuracy](clock_accuracy.png)",
        "",
        "How the probe reads a clock, and how the bound is made, is in the next section. On "
        "loopback the server's `date` start-up fills the readings' whole causal interval, so the "
        "estimate is the lower edge (the reading that waited least on its way back) plus half "
        "the least keep-alive round trip on the same connection; it errs on one side only (the "
        "server looks slightly behind). \"Now\" moves the server's clock by −θ relative to its "
        "own clock at the moment its date runs (`date -s \"-300.000412 seconds\"`), so the "
        "connection time before it does not count; its error is the offset's error again. The "
        "by-hand way sends a wall-clock text truncated to the second and built before the "
        "connection: off by the truncated fraction plus the connection time.",
        "",
        END,
    ]
    path = os.path.join(docs, "performance.md")
    text = open(path).read()
    if BEGIN in text:
        a, b = text.index(BEGIN), text.index(END) + len(END)
        text = text[:a] + "\n".join(lines) + text[b:]
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines) + "\n"
    with open(path, "w") as f:
        f.write(text)
    return s


BEGIN = "<!-- clock bench: begin -->"
END = "<!-- clock bench: end -->"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--report", action="store_true")
    ap.add_argument("--python-date", action="store_true",
                    help="the fake clock's Python stand-in alone, without the compiled date")
    args = ap.parse_args()
    fast_date = None
    if not args.python_date:
        fast_date = os.path.join(os.path.abspath(args.build), "tests", "interop",
                                 "fake_clock_fast_date")
        if not os.access(fast_date, os.X_OK):
            raise SystemExit("no %s: build the tests first (or --python-date)" % fast_date)
    res = measure(args.build, args.runs, fast_date)
    out = {k: summary(v) for k, v in res.items() if k != "contained"}
    out["contained"] = res["contained"]
    print(json.dumps(out, indent=1))
    if args.report:
        report(res, args.runs)


if __name__ == "__main__":
    main()
