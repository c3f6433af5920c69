#!/usr/bin/python3
"""End-to-end benchmarks of sshclock against OpenSSH's own client, on one private sshd.

Run through scripts/bench.sh, which builds everything first. Writes docs/performance.md,
docs/performance.png and bench-results.json (in the build directory).

Measured, alternating ours and theirs so that machine drift cancels:
  1. one echo call: wall time, client CPU (user+sys, whole process tree), peak RSS
  2. bulk: a command that writes 256 MiB to stdout, MB/s, our peak RSS
  3. Google Benchmark over key exchange compute and packet protection (bench_crypto)
  4. the app's first frame and peak RSS beside a bare Qt Quick Material window
  5. the app's CPU use over 60 s idle on the home screen
plus a loopback capture of one call of each client, and the TCP_QUICKACK experiment.
"""

import argparse
import datetime
import json
import os
import platform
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
USER = "sshclock-test"
PASSWORD = "sshclock-pw-\u00d61"
ECHO = 'echo "SSH connection test successful"'
BULK_BYTES = 256 * 1024 * 1024
BULK = "head -c %d /dev/zero" % BULK_BYTES


def run_measured(argv, stdin_bytes=None, env=None, stdout=subprocess.DEVNULL):
    """Runs argv, returns (wall s, cpu s of the whole tree, peak RSS KiB, exit code)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.DEVNULL,
                         env=env)
    if stdin_bytes is not None:
        p.stdin.write(stdin_bytes)
    p.stdin.close()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, p.returncode


class Sshd:
    def __init__(self, extra=()):
        env = dict(os.environ)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(PEERS, "sshd_fixture.py"),
             "--kex", "curve25519-sha256,curve25519-sha256@libssh.org",
             "--host-key-algorithms", "ssh-ed25519", "--ciphers", "aes128-ctr",
             "--macs", "hmac-sha2-256-etm@openssh.com", "--log-level", "INFO",
             "-o", "ForceCommand=none", "--exit-on-stdin-eof", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.port = self.info["port"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def ours_argv(exe, port, kh, command):
    return [exe, "--known-hosts", kh, "127.0.0.1", str(port), USER, command]


def theirs_argv(port, kh, command):
    return ["sshpass", "-p", PASSWORD, "ssh", "-o", "StrictHostKeyChecking=accept-new",
            "-o", "UserKnownHostsFile=" + kh, "-o", "PubkeyAuthentication=no",
            "-o", "PreferredAuthentications=password", "-o", "GSSAPIAuthentication=no",
            "-o", "LogLevel=ERROR", "-p", str(port), USER + "@127.0.0.1", command]


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def bench_echo(exe, sshd, pairs, tmp, preload=None):
    kh_ours, kh_theirs = os.path.join(tmp, "kh-ours"), os.path.join(tmp, "kh-theirs")
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
    pw = (PASSWORD + "\n").encode()
    # One warm-up each: the first connection also records the host key.
    run_measured(ours_argv(exe, sshd.port, kh_ours, ECHO), pw, env)
    run_measured(theirs_argv(sshd.port, kh_theirs, ECHO))
    ours, theirs = [], []
    for _ in range(pairs):
        w, c, m, rc = run_measured(ours_argv(exe, sshd.port, kh_ours, ECHO), pw, env)
        assert rc == 0, "sshclock-exec failed"
        ours.append((w, c, m))
        if preload is None:
            w, c, m, rc = run_measured(theirs_argv(sshd.port, kh_theirs, ECHO))
            assert rc == 0, "ssh failed"
            theirs.append((w, c, m))
    return ours, theirs


def bench_bulk(exe, sshd, runs, tmp):
    kh_ours, kh_theirs = os.path.join(tmp, "kh-ours"), os.path.join(tmp, "kh-theirs")
    pw = (PASSWORD + "\n").encode()
    ours, theirs = [], []
    for _ in range(runs):
        w, c, m, rc = run_measured(ours_argv(exe, sshd.port, kh_ours, BULK), pw)
        assert rc == 0
        ours.append((BULK_BYTES / w / 1e6, c, m))
        w, c, m, rc = run_measured(theirs_argv(sshd.port, kh_theirs, BULK))
        assert rc == 0
        theirs.append((BULK_BYTES / w / 1e6, c, m))
    return ours, theirs


def capture(exe, sshd, tmp, which):
    """Captures one call on loopback and finds stalls: a gap of 15 ms or more that ends with a
    pure ACK from one side followed at once by data from the other (Nagle waiting for a
    delayed ACK). Returns (wall ms, [(gap ms, side whose write was held)])."""
    pcap = os.path.join(tmp, which + ".pcap")
    cap = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", "tcp port %d" % sshd.port,
                            "-w", pcap], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Wait until tshark reports that it captures.
    deadline = time.time() + 10
    line = b""
    while time.time() < deadline and b"Capturing" not in line:
        line = cap.stderr.readline()
    time.sleep(0.3)
    kh = os.path.join(tmp, "kh-" + which)
    if which == "ours":
        w, *_ = run_measured(ours_argv(exe, sshd.port, kh, ECHO), (PASSWORD + "\n").encode())
    else:
        w, *_ = run_measured(theirs_argv(sshd.port, kh, ECHO))
    time.sleep(0.5)
    cap.send_signal(signal.SIGINT)
    cap.wait(10)
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.time_relative",
                          "-e", "tcp.srcport", "-e", "tcp.len", "-e", "tcp.stream"],
                         capture_output=True, text=True).stdout
    rows = []
    streams = {}
    for ln in out.splitlines():
        t, sport, ln_, stream = ln.split("\t")
        streams.setdefault(stream, []).append((float(t), int(sport), int(ln_)))
    # The call of interest is the last connection in the capture.
    rows = streams[max(streams, key=lambda s: int(s))] if streams else []
    stalls = []
    for i in range(1, len(rows) - 1):
        gap = rows[i][0] - rows[i - 1][0]
        t, sport, length = rows[i]
        nt, nsport, nlength = rows[i + 1]
        if gap >= 0.015 and length == 0 and nlength > 0 and nsport != sport and nt - t < 0.002:
            side = "server" if nsport == sshd.port else "client"
            stalls.append((round(gap * 1000, 1), side))
    return round(w * 1000, 1), stalls


def first_frame(argv, env, tmp, settle=1.5):
    """Time from spawn to the first rendered frame (Qt's render-loop timing log) and the peak
    RSS after `settle` seconds."""
    env = dict(env)
    env["QT_LOGGING_RULES"] = "qt.scenegraph.time.renderloop.debug=true"
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                         cwd=tmp)
    first = None
    os.set_blocking(p.stderr.fileno(), False)
    buf = b""
    deadline = t0 + 20
    while time.perf_counter() < deadline:
        try:
            chunk = p.stderr.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            buf += chunk
            if first is None and re.search(rb"[Ff]rame (rendered|prepared)", buf):
                first = time.perf_counter() - t0
        if first is not None and time.perf_counter() - t0 > settle:
            break
        time.sleep(0.002)
    rss = 0
    with open("/proc/%d/status" % p.pid) as f:
        for ln in f:
            if ln.startswith("VmHWM:"):
                rss = int(ln.split()[1])
    p.kill()
    p.wait()
    return first, rss


def idle_cpu(argv, env, tmp, seconds):
    """CPU use of the idle app in % of one core: (whole process, without Mesa's llvmpipe
    rasterizer threads). Under Xvfb there is no GPU, so OpenGL runs on llvmpipe, whose worker
    threads (one per core) wake for every frame; that share is what a GPU would do instead."""
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                         cwd=tmp)
    time.sleep(5)

    def cpu():
        total = own = 0
        for t in os.listdir("/proc/%d/task" % p.pid):
            base = "/proc/%d/task/%s/" % (p.pid, t)
            try:
                comm = open(base + "comm").read().strip()
                fields = open(base + "stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            ticks = int(fields[11]) + int(fields[12])
            total += ticks
            if not comm.startswith("llvmpipe"):
                own += ticks
        hz = os.sysconf("SC_CLK_TCK")
        return total / hz, own / hz

    (c0, o0), t0 = cpu(), time.perf_counter()
    time.sleep(seconds)
    (c1, o1), t1 = cpu(), time.perf_counter()
    p.kill()
    p.wait()
    return 100.0 * (c1 - c0) / (t1 - t0), 100.0 * (o1 - o0) / (t1 - t0)


def start_xvfb():
    for n in range(90, 110):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            x = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x1024x24", "-nolisten",
                                  "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    return x, ":%d" % n
                time.sleep(0.05)
            x.kill()
    raise RuntimeError("no free X display")


def stats3(samples):
    return {"wall_ms": median([s[0] for s in samples]) * 1000,
            "cpu_ms": median([s[1] for s in samples]) * 1000,
            "rss_mib": median([s[2] for s in samples]) / 1024}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--pairs", type=int, default=30)
    ap.add_argument("--bulk-runs", type=int, default=3)
    ap.add_argument("--frames", type=int, default=10)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--skip-gui", action="store_true")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite the report and plot from the last bench-results.json")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.report_only:
        with open(os.path.join(build, "bench-results.json")) as f:
            write_report(json.load(f))
        return
    exe = os.path.join(build, "tools", "sshclock_exec", "sshclock-exec")
    app = os.path.join(build, "lib", "main", "sshclock")
    bare = os.path.join(build, "bench", "bare_window", "bench_bare_window")
    preload = os.path.join(build, "bench", "quickack_preload.so")
    res = {"date": datetime.date.today().isoformat(), "machine": machine()}
    tmp = tempfile.mkdtemp(prefix="sshclock-bench-")
    os.environ.setdefault("SSHCLOCK_BINARY_DIR", build)
    sshd = Sshd()
    try:
        print("echo calls ...", flush=True)
        ours, theirs = bench_echo(exe, sshd, args.pairs, tmp)
        res["echo"] = {"ours": stats3(ours), "theirs": stats3(theirs), "pairs": args.pairs,
                       "ours_wall_ms": [o[0] * 1000 for o in ours],
                       "theirs_wall_ms": [t[0] * 1000 for t in theirs]}
        print("quickack experiment ...", flush=True)
        qa, _ = bench_echo(exe, sshd, args.pairs, tmp, preload=preload)
        res["echo_quickack"] = stats3(qa)
        print("captures ...", flush=True)
        res["capture"] = {"ours": capture(exe, sshd, tmp, "ours"),
                          "theirs": capture(exe, sshd, tmp, "theirs")}
        print("bulk ...", flush=True)
        bo, bt = bench_bulk(exe, sshd, args.bulk_runs, tmp)
        res["bulk"] = {"ours_mbps": median([b[0] for b in bo]),
                       "theirs_mbps": median([b[0] for b in bt]),
                       "ours_rss_mib": max(b[2] for b in bo) / 1024,
                       "theirs_rss_mib": max(b[2] for b in bt) / 1024,
                       "ours_cpu_s": median([b[1] for b in bo]),
                       "theirs_cpu_s": median([b[1] for b in bt]),
                       "runs": args.bulk_runs}
    finally:
        sshd.stop()
    print("crypto benchmarks ...", flush=True)
    out = subprocess.run([os.path.join(build, "bench", "bench_crypto"),
                          "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         capture_output=True, text=True, check=True).stdout
    res["crypto"] = [{"name": b["name"], "ns": b["real_time"] if b["time_unit"] == "ns" else
                      b["real_time"] * {"us": 1e3, "ms": 1e6}[b["time_unit"]],
                      "bytes_per_second": b.get("bytes_per_second")}
                     for b in json.loads(out)["benchmarks"]]
    if not args.skip_gui:
        print("start-up ...", flush=True)
        res["startup"] = {}
        env_off = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        xvfb, display = start_xvfb()
        try:
            env_x = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=display)
            for mode, env in (("offscreen", env_off), ("xvfb", env_x)):
                a, b = [], []
                for _ in range(args.frames):
                    a.append(first_frame([app], env, tmp))
                    b.append(first_frame([bare], env, tmp))
                res["startup"][mode] = {
                    "app_ms": median([x[0] * 1000 for x in a if x[0]]),
                    "bare_ms": median([x[0] * 1000 for x in b if x[0]]),
                    "app_rss_mib": median([x[1] / 1024 for x in a]),
                    "bare_rss_mib": median([x[1] / 1024 for x in b])}
            print("idle ...", flush=True)
            res["idle_cpu_percent"] = {
                "offscreen": idle_cpu([app], env_off, tmp, args.idle_seconds),
                "xvfb": idle_cpu([app], env_x, tmp, args.idle_seconds)}
        finally:
            xvfb.kill()
            xvfb.wait()
    shutil.rmtree(tmp, ignore_errors=True)
    with open(os.path.join(build, "bench-results.json"), "w") as f:
        json.dump(res, f, indent=1)
    write_report(res)
    print(json.dumps({k: v for k, v in res.items() if k != "crypto"}, indent=1))


def machine():
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for ln in f:
            if ln.startswith("model name"):
                cpu = ln.split(":", 1)[1].strip()
                break
    ssh_v = subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip()
    return {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(),
            "openssh": ssh_v}


def write_report(res):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    docs = os.path.join(ROOT, "docs")
    e = res["echo"]
    fig, ax = plt.subplots(figsize=(7, 3.6))
    ax.boxplot([e["ours_wall_ms"], e["theirs_wall_ms"]], vert=False,
               labels=["sshclock-exec", "OpenSSH ssh"])
    ax.set_xlabel("wall time per echo call (ms), %d alternating pairs" % e["pairs"])
    ax.set_title("One echo call (connect, key exchange, login, exec, close)", fontsize=10)
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "performance.png"), dpi=110)
    o, t = e["ours"], e["theirs"]
    b = res["bulk"]
    lines = []
    w = lines.append
    m = res["machine"]
    w("# Performance")
    w("")
    w("Measured on %s by `scripts/bench.sh` (machine: %s, %d cores, Linux %s; peer: a private "
      "%s sshd on loopback with ed25519, curve25519, aes128-ctr, hmac-sha2-256-etm and password "
      "login)." % (res["date"], m["cpu"], m["cores"], m["kernel"], m["openssh"].split(",")[0]))
    w("")
    w("![wall time per call](performance.png)")
    w("")
    w("## One echo call, ours vs OpenSSH's `ssh` (through sshpass)")
    w("")
    w("| | sshclock-exec | ssh | ours / theirs |")
    w("|---|---|---|---|")
    w("| wall time, median | %.1f ms | %.1f ms | %.2f |" % (o["wall_ms"], t["wall_ms"],
                                                             o["wall_ms"] / t["wall_ms"]))
    w("| client CPU (user+sys), median | %.1f ms | %.1f ms | %.2f |" % (
        o["cpu_ms"], t["cpu_ms"], o["cpu_ms"] / t["cpu_ms"] if t["cpu_ms"] else float("nan")))
    w("| peak RSS, median | %.1f MiB | %.1f MiB | %.2f |" % (o["rss_mib"], t["rss_mib"],
                                                            o["rss_mib"] / t["rss_mib"]))
    w("")
    w("%d pairs, ours and theirs alternating. CPU and RSS are of the whole process tree "
      "(sshpass and ssh for theirs)." % e["pairs"])
    w("")
    q = res["echo_quickack"]
    w("Experiment (benchmark only, not shipped): with `TCP_QUICKACK` turned on after every "
      "read on our socket (an LD_PRELOAD shim, `bench/quickack_preload.cpp`) the median wall "
      "time is %.1f ms (%.1f ms without it)." % (q["wall_ms"], o["wall_ms"]))
    w("")
    c = res["capture"]
    w("Loopback capture of one call each (tshark). A stall is a gap of 15 ms or more that "
      "ends with a pure ACK from one side followed at once by data from the other: the side "
      "that sent the data had it held by Nagle's algorithm until the peer's delayed ACK.")
    w("")
    w("| client | wall time | stalls (gap, side whose write was held) |")
    w("|---|---|---|")
    for who in ("ours", "theirs"):
        wall, stalls = c[who]
        w("| %s | %.1f ms | %s |" % ("sshclock-exec" if who == "ours" else "ssh", wall,
                                       ", ".join("%.1f ms %s" % tuple(s) for s in stalls) or "none"))
    w("")
    w("## Bulk output: 256 MiB on standard output")
    w("")
    w("| | sshclock-exec | ssh | ours / theirs |")
    w("|---|---|---|---|")
    w("| throughput, median of %d | %.0f MB/s | %.0f MB/s | %.2f |" % (
        b.get("runs", 5), b["ours_mbps"], b["theirs_mbps"], b["ours_mbps"] / b["theirs_mbps"]))
    w("| client CPU | %.2f s | %.2f s | %.2f |" % (b["ours_cpu_s"], b["theirs_cpu_s"],
                                                 b["ours_cpu_s"] / b["theirs_cpu_s"]))
    w("| peak RSS | %.1f MiB | %.1f MiB | |" % (b["ours_rss_mib"], b["theirs_rss_mib"]))
    w("")
    w("## Key exchange and packet protection (Google Benchmark, `bench/bench_crypto.cpp`)")
    w("")
    w("Key exchange: our ephemeral key pair plus the shared secret, per exchange. Packets: "
      "seal then open one payload with the same keys.")
    w("")
    w("| benchmark | time | throughput |")
    w("|---|---|---|")
    for r in res["crypto"]:
        tp = ("%.0f MB/s" % (r["bytes_per_second"] / 1e6)) if r.get("bytes_per_second") else ""
        w("| %s | %.1f µs | %s |" % (r["name"], r["ns"] / 1000, tp))
    w("")
    if "startup" in res:
        w("## The app: first frame and memory")
        w("")
        w("Time from spawn to the first rendered frame (Qt's render-loop log), median of "
          "several runs, beside a bare Qt Quick Material window (`bench/bare_window`).")
        w("")
        w("| mode | app | bare window | app / bare | app peak RSS | bare peak RSS |")
        w("|---|---|---|---|---|---|")
        for mode, s in res["startup"].items():
            w("| %s | %.0f ms | %.0f ms | %.2f | %.0f MiB | %.0f MiB |" % (
                mode, s["app_ms"], s["bare_ms"], s["app_ms"] / s["bare_ms"], s["app_rss_mib"],
                s["bare_rss_mib"]))
        w("")
        ic = res["idle_cpu_percent"]
        w("Idle on the home screen with the clock ticking, 60 s, in %% of one core: "
          "%.2f %% offscreen; %.2f %% under Xvfb, of which %.2f %% in the app's own threads "
          "and the rest in Mesa's llvmpipe threads (software OpenGL, what a GPU does on a real "
          "desktop)." % (ic["offscreen"][0], ic["xvfb"][0], ic["xvfb"][1]))
        w("")
    with open(os.path.join(docs, "performance.md.generated"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
