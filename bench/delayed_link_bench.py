#!/usr/bin/python3
"""The clock probe over delayed links: network namespaces joined by a delaying switch.

Two network namespaces of our own (sshclk22-c-PID, sshclk22-s-PID), each with a vde_switch and
its tap, joined by wirefilter (per-direction delay, jitter, loss). The server namespace runs the
private sshd with the fake server clock (tests/interop/peers/sshd_fixture.py --fake-clock: real
clock + a skew in a file; the machine's clock is never set), listening on its namespace address
only besides its own loopback. Traffic flows only between the two namespaces' addresses.

Rows (each --runs times, the skew set to +300 s or −3600 s before each run):
  loopback          the client inside the server's namespace, to 127.0.0.1 (no wirefilter)
  20 ± 5 ms         wirefilter -d 20+5      (each way)
  80 ± 20 ms        wirefilter -d 80+20
  20 ms, 2 % loss   wirefilter -d 20 -l 2
  5 / 25 ms         5 ms client→server, 25 ms back (the direction is measured at set-up: both
                    namespaces share the machine's clock, so one-way delays can be timed)
Per run: `sshclock-time --json show` (error = offset − true skew, and whether |error| ≤
offset_bound_ms) and `sshclock-time --json now` (true residual = the stand-in's skew after the
set, and whether it lies within residual_bound_ms of the reported residual).

The reference, chrony's one-shot query, per row when its unpacked chronyd is there
(scripts/install-deps.sh --bench unpacks it in /opt/sshclock-bench/chrony, never installs it):
`chronyd -x` (no control of the clock) serving in the server namespace, `chronyd -Q` (print the
offset, set nothing) in the client namespace, both under setpriv with every capability dropped
(bounding set empty, no new privileges), which is checked before each start and on the running
server (/proc/PID/status: CapPrm and CapEff 0): nothing can set this machine's clock. Its error
is the offset it prints: the two namespaces share the machine's clock, so the truth is 0.

Prints JSON; with --report, replaces its section of docs/performance.md and writes
docs/clock_links.png. Usage (root): bench/delayed_link_bench.py [--build build] [--runs 10]
[--report]. Needs vde-switch and vde-wirefilter (scripts/install-deps.sh --bench).
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "interop", "peers")
# A login user of the tests' own whose sudo rule and its lock no busy test suite shares
# (sshd_fixture.py --user; the same password): the suites' servers of sshclock-test hold that
# user's lock for minutes at a time. --user changes it.
USER = "sshclock-sh-dash"
PASSWORD = "sshclock-pw-\u00d61"
CLIENT_IP, SERVER_IP = "10.222.0.1", "10.222.0.2"
PORT = 2222
SKEWS = [300.0, -3600.0]
RECORD = None  # --record: the probe appends each call's readings here (SSHCLOCK_READINGS_LOG)

# name, wirefilter arguments (None: loopback), target for the median |error| in ms (None: the
# bound must hold the truth)
ROWS = [
    ("loopback", None, 0.2),
    ("20 ± 5 ms each way", ["-d", "20+5"], 1.0),
    ("80 ± 20 ms each way", ["-d", "80+20"], 2.0),
    ("20 ms, 2 % loss", ["-d", "20", "-l", "2"], 1.0),
    ("5 ms out, 25 ms back", "asymmetric", None),
]


CHRONY_PORT = 11123
# Every capability dropped, for good: what chronyd runs under. chronyd insists on uid 0, and
# without CAP_SYS_TIME uid 0 cannot set the clock.
NO_CAPS = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]
CAP_FIELDS = ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")


def capabilities(status_text):
    caps = {}
    for line in status_text.splitlines():
        key, _, value = line.partition(":")
        if key in CAP_FIELDS:
            caps[key] = int(value.strip(), 16)
    return caps


def check_no_capabilities(ns):
    """Fails unless a process started the way chronyd is has no capability at all."""
    shown = run(["ip", "netns", "exec", ns, *NO_CAPS, "cat", "/proc/self/status"]).stdout
    caps = capabilities(shown)
    if len(caps) != len(CAP_FIELDS) or any(caps.values()):
        raise SystemExit("chrony: setpriv left capabilities %r: not running it" % caps)


class Chrony:
    """chronyd -x serving in the server namespace; queries with chronyd -Q (see the top)."""

    def __init__(self, root, link):
        self.chronyd = os.path.join(root, "usr", "sbin", "chronyd")
        self.dir = os.path.join(link.dir, "chrony")
        os.makedirs(self.dir)
        self.server = None
        check_no_capabilities(link.server)
        conf = os.path.join(self.dir, "server.conf")
        with open(conf, "w") as f:
            f.write("port %d\nallow 127.0.0.1\nallow %s/24\nlocal stratum 8\ncmdport 0\n"
                    "pidfile %s\n" % (CHRONY_PORT, SERVER_IP, os.path.join(self.dir, "s.pid")))
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", link.server, *NO_CAPS, self.chronyd, "-x", "-d", "-u", "root",
             "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        try:
            with open("/proc/%d/status" % self.server.pid) as f:
                status = f.read()
        except OSError:
            status = ""
        caps = capabilities(status)
        if "chronyd" not in status.split("\n")[0] or len(caps) != len(CAP_FIELDS) or any(
                caps.values()):
            self.stop()
            raise SystemExit("chrony: the server is not a chronyd without capabilities: %r"
                             % caps)

    def query_ms(self, ns, host):
        check_no_capabilities(ns)
        conf = os.path.join(self.dir, "client-%s.conf" % ns)
        with open(conf, "w") as f:
            f.write("server %s port %d iburst\ncmdport 0\npidfile %s\n"
                    % (host, CHRONY_PORT, os.path.join(self.dir, "c.pid")))
        done = subprocess.run(
            ["ip", "netns", "exec", ns, *NO_CAPS, self.chronyd, "-Q", "-t", "30", "-u", "root",
             "-f", conf], capture_output=True, text=True, timeout=60)
        m = re.search(r"System clock wrong by (-?[0-9.]+) seconds", done.stdout + done.stderr)
        if not m:
            raise SystemExit("chrony -Q gave no offset: " + done.stderr)
        return float(m.group(1)) * 1e3

    def stop(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(timeout=10)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


class Link:
    """Two namespaces, two switches with their taps, and one wirefilter between them."""

    def __init__(self, tag, wirefilter_args):
        self.dir = tempfile.mkdtemp(prefix="sshclk22-net-")
        self.client = "sshclk22-c-%d-%s" % (os.getpid(), tag)
        self.server = "sshclk22-s-%d-%s" % (os.getpid(), tag)
        self.pids = []
        run(["ip", "netns", "add", self.client])
        run(["ip", "netns", "add", self.server])
        for ns, sw, ip in ((self.client, "swc", CLIENT_IP), (self.server, "sws", SERVER_IP)):
            pidfile = os.path.join(self.dir, sw + ".pid")
            run(["ip", "netns", "exec", ns, "vde_switch", "-s", os.path.join(self.dir, sw),
                 "-t", "tap0", "-d", "-p", pidfile])
            self.pids.append(self.read_pid(pidfile))
            run(["ip", "-n", ns, "addr", "add", ip + "/24", "dev", "tap0"])
            run(["ip", "-n", ns, "link", "set", "tap0", "up"])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        self.wirefilter = None
        self.start_wirefilter(wirefilter_args)

    @staticmethod
    def read_pid(path):
        for _ in range(50):
            if os.path.exists(path) and open(path).read().strip():
                return int(open(path).read().strip())
            time.sleep(0.05)
        raise SystemExit("no pid in " + path)

    def start_wirefilter(self, args):
        if self.wirefilter:
            os.kill(self.wirefilter, signal.SIGTERM)
            time.sleep(0.3)
        pidfile = os.path.join(self.dir, "wf.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        run(["wirefilter", "-v", "%s:%s" % (os.path.join(self.dir, "swc"),
                                            os.path.join(self.dir, "sws")),
             *args, "--daemon", "--pidfile", pidfile])
        self.wirefilter = self.read_pid(pidfile)
        time.sleep(0.5)

    def one_way_ms(self):
        """Client→server and server→client delay of one small UDP datagram each (the two
        namespaces share the machine's clock)."""
        server = subprocess.Popen(
            ["ip", "netns", "exec", self.server, "/usr/bin/python3", "-c", """
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('%s', 47222))
d, a = s.recvfrom(64); s.sendto(b'w', a)
d, a = s.recvfrom(64); now = time.time_ns()
s.sendto(struct.pack('!qq', now - struct.unpack('!q', d)[0], time.time_ns()), a)
""" % SERVER_IP])
        time.sleep(0.5)
        out = run(["ip", "netns", "exec", self.client, "/usr/bin/python3", "-c", """
import socket, struct, time
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); c.settimeout(5)
# A first exchange resolves both addresses (ARP crosses the delayed link too); the second is timed.
c.sendto(b'w', ('%s', 47222)); c.recv(64)
c.sendto(struct.pack('!q', time.time_ns()), ('%s', 47222))
d = c.recv(64); now = time.time_ns(); there, sent = struct.unpack('!qq', d)
print(there / 1e6, (now - sent) / 1e6)
""" % (SERVER_IP, SERVER_IP)]).stdout.split()
        server.wait(timeout=5)
        return float(out[0]), float(out[1])

    def close(self):
        for pid in [self.wirefilter] + self.pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except (ProcessLookupError, TypeError):
                pass
        # Whatever still runs in our two namespaces is ours: an sshd session whose connection was
        # still closing when its server stopped would otherwise wait forever on a socket whose
        # namespace is gone.
        for ns in (self.client, self.server):
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in (self.client, self.server):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class Peer:
    def __init__(self, ns, fast_date):
        # The fake clock's compiled date answers the reads (about 1 ms, as a real date), the
        # Python stand-in the sets; without it every reading waits for Python's start-up.
        fast = ["--fast-date", fast_date] if fast_date else []
        for attempt in range(3):
            self.proc = subprocess.Popen(
                ["ip", "netns", "exec", ns, "/usr/bin/python3",
                 os.path.join(PEERS, "sshd_fixture.py"), "--fake-clock", *fast, "--user", USER,
                 "--log-level", "INFO", "--exit-on-stdin-eof", "--port", str(PORT),
                 "-o", "ListenAddress %s:%d" % (SERVER_IP, PORT)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = self.proc.stdout.readline()
            if line:
                break
            # Other servers held the sudo rule's lock past the fixture's wait: try again.
            self.proc.wait(timeout=20)
        else:
            raise SystemExit("the test server did not start three times")
        self.info = json.loads(line)
        self.clock = self.info["clock_dir"]

    def set_skew(self, seconds):
        with open(os.path.join(self.clock, "skew_ns"), "w") as f:
            f.write("%d\n" % int(round(seconds * 1e9)))

    def skew_ns(self):
        with open(os.path.join(self.clock, "skew_ns")) as f:
            return int(f.read().strip())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def tool(build, ns, host, kh, action):
    exe = os.path.join(build, "tools", "sshclock_time", "sshclock-time")
    start = time.monotonic()
    env = dict(os.environ)
    if RECORD:
        env["SSHCLOCK_READINGS_LOG"] = RECORD
    p = subprocess.run(["ip", "netns", "exec", ns, exe, "--known-hosts", kh, "--json", host,
                        str(PORT), USER, action],
                       input=(PASSWORD + "\n").encode(), capture_output=True, timeout=120,
                       env=env)
    wall = time.monotonic() - start
    if p.returncode != 0:
        raise SystemExit("sshclock-time %s failed: %s" % (action, p.stderr.decode()))
    out = json.loads(p.stdout)
    out["wall_s"] = wall
    return out


def mark_truth(*truths_ns):
    """After a tool's calls: each call's true offset, in order, for the recorded readings."""
    if RECORD:
        with open(RECORD, "a") as f:
            f.write(json.dumps({"truth_ns": list(truths_ns)}) + "\n")


def measure_row(build, link, peer, ns, host, runs, chrony_root):
    kh = os.path.join(link.dir, "known_hosts")
    res = {"show_error_ms": [], "show_bound_ms": [], "show_contained": 0, "show_wall_s": [],
           "now_true_ms": [], "now_reported_ms": [], "now_bound_ms": [], "now_contained": 0,
           "round_trip_ms": [], "runs": runs}
    for i in range(runs):
        skew = SKEWS[i % len(SKEWS)] + random.uniform(-0.5, 0.5)
        peer.set_skew(skew)
        show = tool(build, ns, host, kh, "show")
        truth_ms = peer.skew_ns() / 1e6
        mark_truth(peer.skew_ns())
        err = show["offset_ms"] - truth_ms
        res["show_error_ms"].append(err)
        res["show_bound_ms"].append(show["offset_bound_ms"])
        res["show_contained"] += abs(err) <= show["offset_bound_ms"]
        res["show_wall_s"].append(show["wall_s"])
        res["round_trip_ms"].append(show["round_trip_ms"])
        peer.set_skew(skew)
        now = tool(build, ns, host, kh, "now")
        true_residual = peer.skew_ns() / 1e6
        mark_truth(int(round(skew * 1e9)), peer.skew_ns())
        res["now_true_ms"].append(true_residual)
        res["now_reported_ms"].append(now["residual_ms"])
        res["now_bound_ms"].append(now["residual_bound_ms"])
        res["now_contained"] += abs(now["residual_ms"] - true_residual) <= now["residual_bound_ms"]
    # The machine's own /bin/date in the stand-in's place, read only: the two namespaces share
    # the machine's clock, so the true offset is 0 (the login user may not set it anyway).
    res["real_error_ms"], res["real_bound_ms"], res["real_contained"] = [], [], 0
    stand_in = os.path.join(peer.clock, "bin", "date")
    os.rename(stand_in, stand_in + ".stand-in")
    os.symlink("/bin/date", stand_in)
    try:
        for _ in range(runs):
            shown = tool(build, ns, host, kh, "show")
            mark_truth(0)
            res["real_error_ms"].append(shown["offset_ms"])
            res["real_bound_ms"].append(shown["offset_bound_ms"])
            res["real_contained"] += abs(shown["offset_ms"]) <= shown["offset_bound_ms"]
    finally:
        os.unlink(stand_in)
        os.rename(stand_in + ".stand-in", stand_in)
    res["chrony_error_ms"] = []
    if chrony_root:
        chrony = Chrony(chrony_root, link)
        try:
            for _ in range(runs):
                res["chrony_error_ms"].append(chrony.query_ms(ns, host))
        finally:
            chrony.stop()
    return res


def measure(build, runs, only, fast_date, chrony_root, save):
    out = []
    for idx, (name, args, target) in enumerate(ROWS):
        if only and only not in name:
            continue
        link = Link(str(idx), ["-d", "1"] if args in (None, "asymmetric") else args)
        peer = None
        try:
            direction = None
            if args == "asymmetric":
                # Which of LR / RL is client→server: measured, not assumed.
                link.start_wirefilter(["-d", "LR5", "-d", "RL25"])
                there, back = link.one_way_ms()
                if there > back:
                    link.start_wirefilter(["-d", "LR25", "-d", "RL5"])
                    there, back = link.one_way_ms()
                direction = {"client_to_server_ms": there, "server_to_client_ms": back}
            peer = Peer(link.server, fast_date)
            if args is None:
                ns, host = link.server, "127.0.0.1"
            else:
                ns, host = link.client, SERVER_IP
            res = measure_row(build, link, peer, ns, host, runs, chrony_root)
            res.update({"row": name, "target_ms": target, "direction": direction})
            out.append(res)
            print(json.dumps(summarise(res)), file=sys.stderr)
            if save:
                with open(save, "w") as f:
                    json.dump(out, f)
        finally:
            if peer:
                peer.stop()
            link.close()
    return out


def summarise(r):
    med = lambda xs: statistics.median(xs)
    return {
        "row": r["row"],
        "show_median_abs_error_ms": med([abs(x) for x in r["show_error_ms"]]),
        "show_median_error_ms": med(r["show_error_ms"]),
        "show_median_bound_ms": med(r["show_bound_ms"]),
        "show_contained": "%d/%d" % (r["show_contained"], r["runs"]),
        "show_median_wall_s": med(r["show_wall_s"]),
        "now_median_abs_true_ms": med([abs(x) for x in r["now_true_ms"]]),
        "now_median_true_ms": med(r["now_true_ms"]),
        "now_median_bound_ms": med(r["now_bound_ms"]),
        "now_contained": "%d/%d" % (r["now_contained"], r["runs"]),
        "median_round_trip_ms": med(r["round_trip_ms"]),
        "real_median_abs_error_ms": med([abs(x) for x in r["real_error_ms"]]),
        "real_median_bound_ms": med(r["real_bound_ms"]),
        "real_contained": "%d/%d" % (r["real_contained"], r["runs"]),
        "chrony_median_abs_error_ms": med([abs(x) for x in r["chrony_error_ms"]])
        if r.get("chrony_error_ms") else None,
        "chrony_median_error_ms": med(r["chrony_error_ms"]) if r.get("chrony_error_ms") else None,
        "target_ms": r["target_ms"],
        "direction": r["direction"],
    }


BEGIN = "<!-- delayed-link bench: begin -->"
END = "<!-- delayed-link bench: end -->"


def report(rows, runs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    docs = os.path.join(ROOT, "docs")
    fig, ax = plt.subplots(figsize=(9, 4.2))
    names = [r["row"] for r in rows]
    pos = list(range(len(rows)))
    ax.boxplot([[abs(x) for x in r["show_error_ms"]] for r in rows],
               positions=[p - 0.2 for p in pos], widths=0.2, patch_artist=True,
               boxprops={"facecolor": "#9ecae1"})
    ax.boxplot([[abs(x) for x in r["now_true_ms"]] for r in rows],
               positions=[p + 0.05 for p in pos], widths=0.2, patch_artist=True,
               boxprops={"facecolor": "#fdae6b"})
    ax.boxplot([[abs(x) for x in r["real_error_ms"]] for r in rows],
               positions=[p + 0.3 for p in pos], widths=0.2, patch_artist=True,
               boxprops={"facecolor": "#a1d99b"})
    if any(r.get("chrony_error_ms") for r in rows):
        ax.plot([p + 0.3 for p, r in zip(pos, rows) if r.get("chrony_error_ms")],
                [statistics.median([abs(x) for x in r["chrony_error_ms"]])
                 for r in rows if r.get("chrony_error_ms")], "m*", markersize=10,
                label="chrony -Q, median")
    ax.plot(pos, [statistics.median(r["show_bound_ms"]) for r in rows], "k_", markersize=22,
            label="median offset_bound_ms")
    for p, r in zip(pos, rows):
        if r["target_ms"] is not None:
            ax.plot([p - 0.4, p + 0.4], [r["target_ms"]] * 2, "r--", linewidth=1)
    ax.set_yscale("log")
    ax.set_xticks(pos)
    ax.set_xticklabels(names, fontsize=8)
    ax.set_ylabel("|error| (ms, log)")
    ax.set_title("fake clock (compiled date): show (blue), now (orange); real /bin/date: show "
                 "(green); target (red)", fontsize=9)
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "clock_links.png"), dpi=110)

    lines = [BEGIN, "",
             "| link (each way) | `show` median \\|error\\| | `show` median error | "
             "offset_bound_ms, median | truth within the bound | `now` median \\|true residual\\| "
             "| residual_bound_ms, median | truth within the bound | real `/bin/date`: `show` median "
             "\\|error\\| | its offset_bound_ms, median | truth within the bound | chrony `-Q` median "
             "\\|error\\| (median error) | round trip, median | `show` wall time | target |",
             "|" + "---|" * 15]
    for r in rows:
        s = summarise(r)
        chrony = ("%.3f ms (%+.3f ms)" % (s["chrony_median_abs_error_ms"],
                                          s["chrony_median_error_ms"])
                  if s["chrony_median_abs_error_ms"] is not None else "not run")
        lines.append("| %s | **%.3f ms** | %+.3f ms | %.2f ms | %s | **%.3f ms** | %.2f ms | %s "
                     "| %.3f ms | %.2f ms | %s | %s | %.2f ms | %.2f s | %s |" % (
                         r["row"], s["show_median_abs_error_ms"], s["show_median_error_ms"],
                         s["show_median_bound_ms"], s["show_contained"],
                         s["now_median_abs_true_ms"], s["now_median_bound_ms"],
                         s["now_contained"], s["real_median_abs_error_ms"],
                         s["real_median_bound_ms"], s["real_contained"], chrony,
                         s["median_round_trip_ms"], s["show_median_wall_s"],
                         "≤ %.1f ms" % r["target_ms"] if r["target_ms"] is not None
                         else "the bound holds the truth"))
    asym = [r for r in rows if r["direction"]]
    lines.append("")
    lines.append("%d runs per row, measured %s by `bench/delayed_link_bench.py`. " % (
        runs, time.strftime("%Y-%m-%d")) + (
        "The asymmetric row's one-way delays, timed at set-up: %.1f ms client→server, "
        "%.1f ms back." % (asym[0]["direction"]["client_to_server_ms"],
                           asym[0]["direction"]["server_to_client_ms"]) if asym else ""))
    lines += ["", "![clock over delayed links](clock_links.png)", "", END]
    path = os.path.join(docs, "performance.md")
    text = open(path).read()
    if BEGIN in text:
        a, b = text.index(BEGIN), text.index(END) + len(END)
        text = text[:a] + "\n".join(lines) + text[b:]
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines) + "\n"
    open(path, "w").write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--only", help="run only rows whose name contains this")
    ap.add_argument("--report", action="store_true")
    ap.add_argument("--save", help="write the raw results here (JSON)")
    ap.add_argument("--record", help="append every call's readings here (JSON lines)")
    ap.add_argument("--load", help="report from saved raw results instead of measuring")
    ap.add_argument("--chrony-root", default="/opt/sshclock-bench/chrony",
                    help="the unpacked chrony package (default %(default)s)")
    ap.add_argument("--no-chrony", action="store_true", help="without chrony's reference")
    ap.add_argument("--python-date", action="store_true",
                    help="the fake clock's Python stand-in alone, without the compiled date")
    ap.add_argument("--user", default="sshclock-sh-dash",
                    help="the login user (default %(default)s)")
    args = ap.parse_args()
    global RECORD, USER
    USER = args.user
    RECORD = os.path.abspath(args.record) if args.record else None
    if args.load:
        rows = json.load(open(args.load))
    else:
        build = os.path.abspath(args.build)
        fast_date = None
        if not args.python_date:
            fast_date = os.path.join(build, "tests", "interop", "fake_clock_fast_date")
            if not os.access(fast_date, os.X_OK):
                raise SystemExit("no %s: build the tests first (or --python-date)" % fast_date)
        chrony_root = None if args.no_chrony else args.chrony_root
        if chrony_root and not os.access(os.path.join(chrony_root, "usr", "sbin", "chronyd"),
                                         os.X_OK):
            raise SystemExit("no chronyd in %s: scripts/install-deps.sh --bench unpacks it "
                             "(or --no-chrony)" % chrony_root)
        rows = measure(build, args.runs, args.only, fast_date, chrony_root, args.save)
    if args.save:
        json.dump(rows, open(args.save, "w"))
    print(json.dumps([summarise(r) for r in rows], indent=1))
    if args.report:
        report(rows, args.runs)


if __name__ == "__main__":
    main()
