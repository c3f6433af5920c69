#!/usr/bin/python3
"""Many servers at once: sshclock-time's fleet form against N private sshds on loopback, each
with its own fake server clock (tests/interop/peers/fake_clock.py: real clock + a skew in a
file, never the machine's clock).

For N = 10, 30, 60 (and 1, the baseline) and each run: every server's skew is set to a
different known value (−3600 s … +3600 s), then
  sshclock-time --json now T1 … TN    wall time of the whole run, and the largest true
                                       residual: max |skew after the set| over the N servers
  ansible all -f N -m raw -a "date -s @NOW"   (the anchor: NOW expanded when the command line is
                                       built, as a shell does) wall time and largest residual
The readings-in-flight bound (SSHCLOCK_READINGS_IN_FLIGHT, default: the tool's) is also run at
other values (--readings) for the largest N: the measurement behind kReadingsInFlight in
lib/utils/fleet.

The servers' plain `date` reads, the zone and timedatectl's NTP question go to the fake clock's
compiled stand-in when it is built (--fast-date; a real date costs about a millisecond, the
Python stand-in tens): the sets through sudo still go to the Python stand-in.

Beside the wall time and the residuals: the servers' CPU per target (from their /proc times),
the servers' CPU over the machine's cores (N × that ÷ the core count: the wall time no
schedule could beat while the servers share this machine), the tool's CPU, the machine's busy
cores and the host's steal (the share of this virtual machine's busy time its host gave to
others, /proc/stat).

With --link WIREFILTER_ARGS the servers sit in a network namespace of their own behind a
delaying switch (delayed_link_bench.py's Link: vde_switch + wirefilter, e.g. --link "-d 20+5"
for 20 ± 5 ms each way), the tool and Ansible in the client namespace: each round trip then
costs what it costs over a WAN, where on loopback one server's run is nearly all the servers'
own CPU.

Prints JSON and a Markdown table. Root, after a build:
  bench/fleet_bench.py [--build build] [--runs 5] [--sizes 10,30,60] [--readings 1,16,60]
                      [--no-ansible] [--fast-date PATH|none] [--link WIREFILTER_ARGS]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import delayed_link_bench

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "interop", "peers")
USER = "sshclock-test"
# --tool-prefix: a command the tool runs under (a profiler), split on spaces.
TOOL_PREFIX = []
PASSWORD = "sshclock-pw-\u00d61"


# --link: the servers in a network namespace of their own behind a delaying switch
# (delayed_link_bench.Link), each on its own port of the server address; the tool runs in the
# client namespace. None: every server on loopback, the tool beside them.
LINK = None
LINK_PORTS = iter(range(2300, 2900))


class Peer:
    """One sshd with its own fake clock; started without waiting, then ready()."""

    def __init__(self, fast_date=None):
        cmd = ["/usr/bin/python3", os.path.join(PEERS, "sshd_fixture.py"), "--fake-clock",
               "--log-level", "INFO", "--exit-on-stdin-eof"]
        if fast_date:
            cmd += ["--fast-date", fast_date]
        self.host = "127.0.0.1"
        if LINK:
            port = next(LINK_PORTS)
            self.host = delayed_link_bench.SERVER_IP
            cmd = ["ip", "netns", "exec", LINK.server] + cmd + [
                "--port", str(port), "-o", "ListenAddress %s:%d" % (self.host, port)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def ready(self):
        line = self.proc.stdout.readline()
        if not line:
            return False
        self.info = json.loads(line)
        self.port = self.info["port"]
        self.clock = self.info["clock_dir"]
        return True

    def set_skew(self, seconds):
        with open(os.path.join(self.clock, "skew_ns"), "w") as f:
            f.write("%d\n" % int(round(seconds * 1e9)))

    def skew_ms(self):
        with open(os.path.join(self.clock, "skew_ns")) as f:
            return int(f.read().strip()) / 1e6

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.terminate()


def process_cpu_s(pid):
    """User + system CPU of a process and of its children it has reaped (an sshd: every session
    it ran, with their shells, sudo and date processes)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def machine_busy_s():
    """CPU seconds the whole machine has spent busy (every core, every process)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return (sum(v) - v[3] - v[4]) / os.sysconf("SC_CLK_TCK")


def machine_steal_s():
    """CPU seconds the virtual machine's host gave to others while this one wanted them
    (`steal` in /proc/stat), counted in machine_busy_s() too."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return v[7] / os.sysconf("SC_CLK_TCK")


def children_cpu_s():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def sudo_stamps_cleared():
    """sudo keeps one time stamp record per parent process in /run/sudo/ts/USER and drops none;
    after a day of tests the test user's file is a megabyte, which every sudo reads record by
    record under one lock: 60 servers sharing that user then queue behind each other (a real
    fleet has a sudo per machine). Only cached credentials are lost; every test sudo here runs
    from a fresh session, which never has one."""
    try:
        os.unlink("/run/sudo/ts/" + USER)
    except FileNotFoundError:
        pass


def skews_for(n, run):
    # Spread over ±1 h, different per server and per run.
    return [((i * 7919 + run * 104729) % 7201) - 3600.0 for i in range(n)]


def run_tool(build, peers, kh, readings=None, span=None, readings_log=None):
    env = dict(os.environ)
    if readings_log:
        env["SSHCLOCK_READINGS_LOG"] = readings_log
    if readings:
        env["SSHCLOCK_READINGS_IN_FLIGHT"] = str(readings)
    if span:
        env["SSHCLOCK_TURN_SPAN"] = span
    targets = ["%s@%s:%d" % (USER, p.host, p.port) for p in peers]
    netns = ["ip", "netns", "exec", LINK.client] if LINK else []
    t0 = time.monotonic()
    r = subprocess.run(netns + TOOL_PREFIX + [os.path.join(build, "tools", "sshclock_time", "sshclock-time"),
                        "--known-hosts", kh, "--json", "now"] + targets,
                       input=PASSWORD + "\n", capture_output=True, text=True, env=env,
                       timeout=300)
    wall = time.monotonic() - t0
    lines = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    failed = [l for l in lines if not l.get("ok")]
    if r.returncode != 0 or failed:
        sys.stderr.write("fleet_bench: sshclock-time failed (%d): %s\n%s\n" % (
            r.returncode, [f.get("error") for f in failed][:3], r.stderr[-500:]))
    return wall, len(failed), lines


def bound_check(peers, before_skews_ms, lines):
    """Each server's truth against what the tool reported for it: the offset before the set
    within offset_ms ± offset_bound_ms, the skew after it within residual_ms ±
    residual_bound_ms. A truth outside its bound is a fault in the bound."""
    by_port = {l.get("port"): l for l in lines}
    out = []
    for p, before in zip(peers, before_skews_ms):
        l = by_port.get(p.port)
        if not l or not l.get("ok"):
            continue
        after = p.skew_ms()
        row = {"port": p.port, "true_offset_ms": before, "offset_ms": l.get("offset_ms"),
               "offset_bound_ms": l.get("offset_bound_ms"), "true_residual_ms": after,
               "residual_ms": l.get("residual_ms"),
               "residual_bound_ms": l.get("residual_bound_ms")}
        row["offset_outside"] = (l.get("offset_bound_ms") is not None and
                                 abs(before - l["offset_ms"]) > l["offset_bound_ms"])
        row["residual_outside"] = (l.get("residual_bound_ms") is not None and
                                   abs(after - l["residual_ms"]) > l["residual_bound_ms"])
        out.append(row)
    return out


def run_ansible(peers, workdir):
    inv = os.path.join(workdir, "hosts.ini")
    with open(inv, "w") as f:
        f.write("[fleet]\n")
        for i, p in enumerate(peers):
            f.write("s%d ansible_host=%s ansible_port=%d\n" % (i, p.host, p.port))
        f.write("[fleet:vars]\nansible_user=%s\nansible_password=%s\n" % (USER, PASSWORD))
    os.chmod(inv, 0o600)
    env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="False", HOME=workdir,
               ANSIBLE_NOCOLOR="1")
    t0 = time.monotonic()
    # The shell's way: the time is expanded when the command line is built.
    now = "%.9f" % time.time()
    netns = ["ip", "netns", "exec", LINK.client] if LINK else []
    r = subprocess.run(netns + ["ansible", "all", "-i", inv, "-f", str(len(peers)), "-m", "raw",
                        "-a", "date -s @" + now], capture_output=True, text=True, env=env,
                       timeout=600)
    wall = time.monotonic() - t0
    if r.returncode != 0:
        sys.stderr.write("fleet_bench: ansible failed: %s\n" % r.stdout[-800:])
    return wall


def measure(args):
    sizes = [int(s) for s in args.sizes.split(",")]
    most = max(sizes)
    peers = []
    try:
        # Started side by side. When one cannot start (the shared sudo rule taken alone by
        # other tests) all stop and start again later: servers kept waiting would hold up the
        # others' tests that wait for the rule in turn.
        for attempt in range(6):
            peers = [Peer(args.fast_date) for _ in range(most)]
            started = [p.ready() for p in peers]
            if all(started):
                break
            for p in peers:
                p.stop()
            peers = []
            time.sleep(30)
        if not peers:
            raise SystemExit("fleet_bench: the %d servers could not be started" % most)
        workdir = tempfile.mkdtemp(prefix="sshclock-fleet-bench-")
        kh = os.path.join(workdir, "known_hosts")
        # The keys are recorded once, outside the timed runs.
        run_tool(args.build, peers, kh)
        rows = []
        configs = [(1, None, None)] + [(n, None, None) for n in sizes]
        configs += [(most, int(k), None) for k in args.readings.split(",") if k]
        if args.command_turns:
            configs += [(n, None, "command") for n in sizes]
        for n, readings, span in configs:
            walls, residuals, failures, outside = [], [], 0, 0
            server_cpu, tool_cpu, busy, steal = [], [], [], []
            for run in range(args.runs):
                skews = skews_for(n, run)
                for p, s in zip(peers[:n], skews):
                    p.set_skew(s)
                if not args.keep_sudo_stamps:
                    sudo_stamps_cleared()
                time.sleep(0.5)  # the last run's sessions wound up
                servers0 = sum(process_cpu_s(p.info["pid"]) for p in peers[:n])
                tool0, busy0, steal0 = children_cpu_s(), machine_busy_s(), machine_steal_s()
                log = None
                if args.details:
                    log = "%s.readings-%d-%s-%d.jsonl" % (args.details, n, readings or "d", run)
                wall, failed, lines = run_tool(args.build, peers[:n], kh, readings, span, log)
                busy_s = machine_busy_s() - busy0
                busy.append(busy_s / wall)
                steal.append((machine_steal_s() - steal0) / busy_s if busy_s > 0 else 0.0)
                tool_cpu.append(children_cpu_s() - tool0)
                time.sleep(0.5)
                server_cpu.append((sum(process_cpu_s(p.info["pid"]) for p in peers[:n]) -
                                   servers0) / n)
                failures += failed
                walls.append(wall)
                residuals.append(max(abs(p.skew_ms()) for p in peers[:n]))
                checked = bound_check(peers[:n], [s * 1000.0 for s in skews], lines)
                outside += sum(1 for c in checked if c["offset_outside"] or c["residual_outside"])
                if args.details:
                    with open(args.details, "a") as f:
                        for c in checked:
                            c.update({"n": n, "readings_in_flight": readings or "default",
                                      "run": run})
                            f.write(json.dumps(c) + "\n")
            rows.append({"tool": "sshclock-time", "n": n,
                         "readings_in_flight": readings or "default",
                         "turn_span": span or "readings",
                         "wall_s_median": statistics.median(walls),
                         "largest_residual_ms": max(residuals),
                         "residual_ms_median_of_largest": statistics.median(residuals),
                         "failures": failures, "truths_outside_bound": outside,
                         "server_cpu_ms_per_target": 1000 * statistics.median(server_cpu),
                         "tool_cpu_ms": 1000 * statistics.median(tool_cpu),
                         "machine_busy_cores": statistics.median(busy),
                         "steal_share": statistics.median(steal),
                         # No schedule can beat this: the servers' CPU spread over every core.
                         "servers_cpu_over_cores_ms": n * 1000 * statistics.median(server_cpu) /
                         os.cpu_count(),
                         "runs": args.runs})
            print(json.dumps(rows[-1]), flush=True)
        if not args.no_ansible:
            for n in sizes:
                walls, residuals = [], []
                for run in range(args.runs):
                    for p, s in zip(peers[:n], skews_for(n, run)):
                        p.set_skew(s)
                    walls.append(run_ansible(peers[:n], workdir))
                    residuals.append(max(abs(p.skew_ms()) for p in peers[:n]))
                rows.append({"tool": "ansible -m raw", "n": n,
                             "wall_s_median": statistics.median(walls),
                             "largest_residual_ms": max(residuals),
                             "residual_ms_median_of_largest": statistics.median(residuals),
                             "runs": args.runs})
                print(json.dumps(rows[-1]), flush=True)
        return rows
    finally:
        for p in peers:
            p.stop()


def table(rows):
    one = next(r["wall_s_median"] for r in rows if r["tool"] == "sshclock-time" and r["n"] == 1)
    out = ["| tool | servers | readings in flight | turn over | wall time (median) | "
           "× one server | largest true residual | median of the largest | truths outside "
           "their bound | servers' CPU per target | servers' CPU over the cores | tool's CPU "
           "| machine busy | host's steal |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]

    def opt(r, key, fmt):
        return fmt % r[key] if key in r else "–"

    for r in rows:
        out.append("| %s | %d | %s | %s | %.0f ms | %.2f × | %.3f ms | %.3f ms | %s | %s | %s | "
                   "%s | %s | %s |" % (
                       r["tool"], r["n"], r.get("readings_in_flight", "–"),
                       r.get("turn_span", "–"), r["wall_s_median"] * 1000,
                       r["wall_s_median"] / one, r["largest_residual_ms"],
                       r["residual_ms_median_of_largest"], opt(r, "truths_outside_bound", "%d"),
                       opt(r, "server_cpu_ms_per_target", "%.0f ms"),
                       opt(r, "servers_cpu_over_cores_ms", "%.0f ms"),
                       opt(r, "tool_cpu_ms", "%.0f ms"),
                       opt(r, "machine_busy_cores", "%.1f cores"),
                       "%.0f %%" % (100 * r["steal_share"]) if "steal_share" in r else "–"))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="10,30,60")
    ap.add_argument("--no-ansible", action="store_true")
    ap.add_argument("--details", default=None,
                    help="append every server's truth and reported bounds to this file (JSON "
                    "lines), and each run's readings (SSHCLOCK_READINGS_LOG) beside it")
    ap.add_argument("--readings", default="1,16,60",
                    help="other readings-in-flight bounds to run at the largest size")
    ap.add_argument("--command-turns", action="store_true",
                    help="also run every size with each turn held over the whole command "
                    "(SSHCLOCK_TURN_SPAN=command), as the tool did before its turns were "
                    "narrowed to the readings")
    ap.add_argument("--fast-date", default=None,
                    help="the fake clock's compiled date for plain reads (default: "
                    "BUILD/tests/interop/fake_clock_fast_date when built; 'none': the Python "
                    "stand-in alone, as before it existed)")
    ap.add_argument("--keep-sudo-stamps", action="store_true",
                    help="leave the test user's sudo time stamp file as it is (see "
                    "sudo_stamps_cleared)")
    ap.add_argument("--tool-prefix", default="",
                    help="run the tool under this command (split on spaces), e.g. "
                    "'perf record -g -o perf.data'")
    ap.add_argument("--link", default=None,
                    help="the servers behind a delayed link: wirefilter's arguments, e.g. "
                    "'-d 20+5' (20 ± 5 ms each way); needs vde-switch and vde-wirefilter")
    args = ap.parse_args()
    TOOL_PREFIX[:] = args.tool_prefix.split()
    global LINK
    if args.link:
        LINK = delayed_link_bench.Link("fleet", args.link.split())
    if args.fast_date is None:
        built = os.path.join(args.build, "tests", "interop", "fake_clock_fast_date")
        args.fast_date = built if os.access(built, os.X_OK) else None
    elif args.fast_date == "none":
        args.fast_date = None
    try:
        rows = measure(args)
    finally:
        if LINK:
            LINK.close()
    print(table(rows))


if __name__ == "__main__":
    main()
