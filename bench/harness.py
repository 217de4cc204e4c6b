#!/usr/bin/env python3
"""Side-by-side benchmarks: orvalent-cli against iperf3, irtt and ping.

Started by bench/run, which installs the tools and builds the programs. Every
figure of the table is measured in this run; every row runs --reps times and
shows the median and the spread [lowest-highest]. Traffic stays on loopback
and on two network namespaces joined by a veth pair, created here and removed
on every way out together with their shaping, filter tables and processes.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

NS_C, NS_S = "orvbench-c", "orvbench-s"
VETH_C, VETH_S = "orvb-c", "orvb-s"
ADDR_C, ADDR_S = "10.231.77.1", "10.231.77.2"
HTTP_PORT, UDP_PORT, IPERF_PORT, IRTT_PORT, PLAIN_PORT = 18080, 15201, 15301, 12112, 15401

started = []          # background processes to stop on the way out
namespaces = []       # namespaces to remove on the way out
workdir = tempfile.mkdtemp(prefix="orvbench-")
STORE_RESULT = json.dumps({
    "client": "cli", "tests": ["down"], "proto": "http", "port": 8080, "streams": 4, "durationSec": 10,
    "mode": "sequential", "download": {"mbps": 940.5, "bytes": 1175625000, "seconds": 10, "series": [[0.5, 900]]},
    "device": "StoreBench000000000001"})
pin_client, pin_server = [], []  # taskset prefixes of section 1 with --pin


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ processes

class Ran:
    def __init__(self, code, out, err, cpu, rss_kib, wall, timed_out):
        self.code, self.out, self.err = code, out, err
        self.cpu, self.rss_kib, self.wall, self.timed_out = cpu, rss_kib, wall, timed_out


def in_ns(ns, cmd):
    return ["ip", "netns", "exec", ns] + cmd if ns else cmd


def measure(cmd, timeout, ns=None, env=None):
    """Runs cmd to its end (killed after timeout s) with its CPU time and peak memory."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.monotonic()
        p = subprocess.Popen(in_ns(ns, cmd), stdout=out, stderr=err, env=env)
        killed = threading.Event()

        def kill():
            killed.set()
            p.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        # The kernel's maximum resident size of a child counts the memory of the
        # forking parent before exec, so the peak is read from /proc instead.
        peak = [0]
        ended = threading.Event()

        def watch():
            while not ended.is_set():
                try:
                    with open(f"/proc/{p.pid}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                peak[0] = max(peak[0], int(line.split()[1]))
                except (OSError, ValueError):
                    pass
                ended.wait(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            _, status, ru = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
            ended.set()
            watcher.join()
        p.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - t0
        out.seek(0)
        err.seek(0)
        return Ran(p.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                   ru.ru_utime + ru.ru_stime, peak[0], wall, killed.is_set())


def background(cmd, ns=None):
    p = subprocess.Popen(in_ns(ns, cmd), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=5)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
    if p in started:
        started.remove(p)


def wait_listening(port, udp=False, ns=None, within=10.0):
    flags = "-Hlun" if udp else "-Hltn"
    end = time.monotonic() + within
    while time.monotonic() < end:
        r = subprocess.run(in_ns(ns, ["ss", flags, f"sport = :{port}"]), capture_output=True, text=True)
        if r.stdout.strip():
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {within} s")


def sh(*cmd, ns=None, check=True):
    r = subprocess.run(in_ns(ns, list(cmd)), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


def cleanup():
    for p in list(started):
        stop(p)
    for ns in list(namespaces):
        sh("ip", "netns", "del", ns, check=False)  # takes the veth pair, qdiscs and nft tables with it
        namespaces.remove(ns)
    shutil.rmtree(workdir, ignore_errors=True)


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


# ------------------------------------------------------------------ figures

def spread(values, digits=2):
    values = [v for v in values if v is not None]
    if not values:
        return "failed", None
    med = statistics.median(values)
    f = f"{{:.{digits}f}}"
    if len(values) == 1:
        return f.format(med), med
    return f"{f.format(med)} [{f.format(min(values))}–{f.format(max(values))}]", med


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


rows = []


def row(test, case, figure, ours, ref_name, ref, digits=2):
    o, om = spread(ours, digits)
    if isinstance(ref, (int, float)):
        r, rm = (f"{ref:.{digits}f}", float(ref))
    else:
        r, rm = spread(ref, digits)
    rows.append((test, case, figure, o, f"{ref_name} {r}", ratio(om, rm)))
    log(f"  {case} · {figure}: {o} | {ref_name} {r}")


def print_table():
    print("| Test | Case | Figure | Orvalent | Reference | Ratio |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


# ------------------------------------------------------------------ the programs

class Tools:
    def __init__(self, build):
        self.cli = os.path.join(build, "apps/cli/orvalent-cli")
        self.server = os.path.join(build, "apps/server/orvalent-server")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(workdir, "config"),
                        NO_PROXY="*", no_proxy="*")

    def start_server(self, addr, ns=None, prefix=()):
        db = os.path.join(workdir, f"store-{ns or 'lo'}.db")
        p = background([*prefix, self.server, "--listen", f"{addr}:{HTTP_PORT}", "--udp-port", str(UDP_PORT),
                        "--db", db], ns)
        wait_listening(HTTP_PORT, ns=ns)
        wait_listening(UDP_PORT, udp=True, ns=ns)
        return p

    def run_cli(self, addr, args, seconds, ns=None, prefix=(), env=None):
        """One orvalent-cli run; its JSON, CPU seconds and peak memory (MiB), or None when it failed."""
        r = measure([*prefix, self.cli, "--server", f"http://{addr}:{HTTP_PORT}", "--no-save", "--json"] + args,
                    seconds + 60, ns, dict(self.env, **(env or {})))
        try:
            j = json.loads(r.out)
        except ValueError:
            j = None
        if r.code != 0 or j is None or "error" in j:
            log(f"    orvalent-cli {' '.join(args)} failed ({r.code}): {r.err.strip()[-300:]}")
            return None, r
        return j, r


def iperf3(addr, streams, down, seconds, ns=None, prefix=()):
    args = [*prefix, "iperf3", "-c", addr, "-p", str(IPERF_PORT), "-P", str(streams), "-t", str(seconds), "-J"]
    if down:
        args.append("-R")
    r = measure(args, seconds + 60, ns)
    try:
        end = json.loads(r.out)["end"]["sum_received"]
        return end["bits_per_second"] / 1e9, end["bytes"], r
    except (ValueError, KeyError):
        log(f"    iperf3 failed ({r.code}): {r.out[-300:]} {r.err[-300:]}")
        return None, None, r


MONITOR_PACE_S = 0.1  # the latency monitor probes every 100 ms


def irtt(addr, interval_s, seconds, ns=None):
    r = measure(["irtt", "client", "-Q", "-o", "-", "-i", f"{interval_s * 1000:g}ms", "-d", f"{seconds}s",
                 f"{addr}:{IRTT_PORT}"], seconds + 60, ns)
    try:
        return json.loads(r.out)["stats"]
    except (ValueError, KeyError):
        log(f"    irtt failed ({r.code}): {r.err[-300:]}")
        return None


def icmp_ping_median(addr, count, interval_s, ns=None):
    r = measure(["ping", "-n", "-c", str(count), "-i", f"{interval_s:g}", addr], count * interval_s + 30, ns)
    times = [float(m) for m in re.findall(r"time=([0-9.]+) ms", r.out)]
    return statistics.median(times) if times else None


# ------------------------------------------------------------------ the link

def make_link():
    for ns in (NS_C, NS_S):
        sh("ip", "netns", "del", ns, check=False)  # left over from a killed run
        sh("ip", "netns", "add", ns)
        namespaces.append(ns)
        sh("ip", "link", "set", "lo", "up", ns=ns)
    sh("ip", "link", "add", VETH_C, "netns", NS_C, "type", "veth", "peer", "name", VETH_S, "netns", NS_S)
    sh("ip", "addr", "add", f"{ADDR_C}/24", "dev", VETH_C, ns=NS_C)
    sh("ip", "addr", "add", f"{ADDR_S}/24", "dev", VETH_S, ns=NS_S)
    sh("ip", "link", "set", VETH_C, "up", ns=NS_C)
    sh("ip", "link", "set", VETH_S, "up", ns=NS_S)


def shape(mbit, queue="50ms"):
    """Rate-limits both directions: the server side's egress is the download, the client side's the upload.
    queue: the longest a packet may wait in the limiter, which sets its depth."""
    burst = "128kb" if mbit <= 100 else "1mb"
    for ns, dev in ((NS_S, VETH_S), (NS_C, VETH_C)):
        if mbit:
            sh("tc", "qdisc", "replace", "dev", dev, "root", "tbf", "rate", f"{mbit}mbit", "burst", burst,
               "latency", queue, ns=ns)
        else:
            sh("tc", "qdisc", "del", "dev", dev, "root", ns=ns, check=False)


def drop_udp(ns, match, permille):
    """Drops that share of the UDP datagrams arriving in ns that match (an nftables expression)."""
    sh("nft", "delete", "table", "inet", "orvbench", ns=ns, check=False)
    if not permille:
        return
    rules = ("table inet orvbench {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
             f"  {match} numgen random mod 1000 < {permille} drop\n }}\n}}\n")
    r = subprocess.run(in_ns(ns, ["nft", "-f", "-"]), input=rules, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"nft: {r.stderr.strip()}")


# ------------------------------------------------------------------ the sections

def process_cpu(p):
    """CPU seconds a running process has used so far (user and system)."""
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def plain_loop_build():
    """The bench's own plain read/write loop, built here: the floor a transfer costs on this machine."""
    exe = os.path.join(workdir, "plain_loop")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "throughput", "plain_loop.cpp")
    subprocess.run(["g++", "-std=c++20", "-O2", "-o", exe, src], check=True)
    return exe


def plain_loop(exe, streams, down, seconds, prefix=()):
    r = measure([*prefix, exe, "127.0.0.1", str(PLAIN_PORT), str(streams), str(seconds), "down" if down else "up"],
                seconds + 60)
    try:
        nbytes, took = r.out.split()
        return float(nbytes) * 8 / float(took) / 1e9, float(nbytes), r
    except ValueError:
        log(f"    plain loop failed ({r.code}): {r.err[-300:]}")
        return None, None, r


def per_gb(rows_of, key_cpu, key_server):
    """Client and server CPU together, per GB, run by run."""
    return [c + s for c, s in zip(rows_of[key_cpu], rows_of[key_server]) if c is not None and s is not None]


def loopback_capacity(tools, cfg):
    log("1. Loopback capacity and cost")
    server = tools.start_server("127.0.0.1", prefix=pin_server)
    ip = background([*pin_server, "iperf3", "-s", "-p", str(IPERF_PORT)])
    wait_listening(IPERF_PORT)
    plain_exe = plain_loop_build()
    plain = background([*pin_server, plain_exe, "serve", str(PLAIN_PORT)])
    wait_listening(PLAIN_PORT)
    secs = cfg.loop_seconds
    for streams in cfg.streams:
        for down in (True, False):
            d = "download" if down else "upload"
            ref = {"gbps": [], "cpu": [], "mem": [], "server": []}
            floor = {"gbps": [], "cpu": [], "mem": [], "server": []}
            ours = {p: {"gbps": [], "cpu": [], "mem": [], "server": []} for p in ("http", "ws")}
            # One run of each tool per round, so that a slow spell of the
            # machine weighs on all of them alike.
            for _ in range(cfg.reps):
                before = process_cpu(ip)
                gbps, nbytes, r = iperf3("127.0.0.1", streams, down, secs, prefix=pin_client)
                if gbps is not None:
                    ref["gbps"].append(gbps)
                    ref["cpu"].append(r.cpu / (nbytes / 1e9))
                    ref["mem"].append(r.rss_kib / 1024)
                    ref["server"].append((process_cpu(ip) - before) / (nbytes / 1e9))
                before = process_cpu(plain)
                gbps, nbytes, r = plain_loop(plain_exe, streams, down, secs, prefix=pin_client)
                if gbps is not None and nbytes:
                    floor["gbps"].append(gbps)
                    floor["cpu"].append(r.cpu / (nbytes / 1e9))
                    floor["mem"].append(r.rss_kib / 1024)
                    floor["server"].append((process_cpu(plain) - before) / (nbytes / 1e9))
                for proto in ("http", "ws"):
                    before = process_cpu(server)
                    j, r = tools.run_cli("127.0.0.1", ["--down" if down else "--up", "--proto", proto,
                                                       "--streams", str(streams), "--duration", str(secs)], secs,
                                         prefix=pin_client)
                    if j is not None:
                        t = j[d]
                        ours[proto]["gbps"].append(t["mbps"] / 1000)
                        ours[proto]["cpu"].append(r.cpu / (t["bytes"] / 1e9) if t["bytes"] else None)
                        ours[proto]["mem"].append(r.rss_kib / 1024)
                        # The server's whole cost in the run: the phase and its set-up.
                        if t["bytes"]:
                            ours[proto]["server"].append((process_cpu(server) - before) / (t["bytes"] / 1e9))
            for proto in ("http", "ws"):
                o = ours[proto]
                case = f"{proto.upper()} {d}, {streams} stream{'s' if streams > 1 else ''}"
                row("1 loopback", case, "Gbit/s", o["gbps"], "iperf3", ref["gbps"])
                row("1 loopback", case, "client CPU s per GB", o["cpu"], "iperf3", ref["cpu"], 3)
                row("1 loopback", case, "client peak MiB", o["mem"], "iperf3", ref["mem"], 1)
                row("1 loopback", case, "server CPU s per GB", o["server"], "iperf3", ref["server"], 3)
                # Loopback's receive work is charged to whichever side's system
                # call runs it, so the split between the two moves with timing;
                # the sum is what the transfer cost the machine.
                row("1 loopback", case, "client + server CPU s per GB", per_gb(o, "cpu", "server"), "iperf3",
                    per_gb(ref, "cpu", "server"), 3)
            case = f"plain read/write loop, {d}, {streams} stream{'s' if streams > 1 else ''}"
            row("1 loopback", case, "Gbit/s", floor["gbps"], "iperf3", ref["gbps"])
            row("1 loopback", case, "client CPU s per GB", floor["cpu"], "iperf3", ref["cpu"], 3)
            row("1 loopback", case, "server CPU s per GB", floor["server"], "iperf3", ref["server"], 3)
            row("1 loopback", case, "client + server CPU s per GB", per_gb(floor, "cpu", "server"), "iperf3",
                per_gb(ref, "cpu", "server"), 3)
    stop(plain)
    stop(ip)
    stop(server)


def shaped_link(tools, cfg):
    log("2. Accuracy on a shaped link")
    server = tools.start_server(ADDR_S, NS_S)
    ip = background(["iperf3", "-s", "-p", str(IPERF_PORT)], NS_S)
    wait_listening(IPERF_PORT, ns=NS_S)
    for mbit in cfg.rates:
        shape(mbit)
        for secs in cfg.shaped_seconds:
            for down in (True, False):
                d = "download" if down else "upload"
                ref = []
                ours = {"http": [], "ws": []}
                # Turn by turn on the same link, so that both tools see the same minute.
                for _ in range(cfg.reps):
                    for proto in ("http", "ws"):
                        j, _ = tools.run_cli(ADDR_S, ["--down" if down else "--up", "--proto", proto,
                                                      "--duration", str(secs)], secs, NS_C)
                        ours[proto].append(j[d]["mbps"] if j else None)
                    gbps, _, _ = iperf3(ADDR_S, 8, down, secs, NS_C)
                    ref.append(gbps * 1000 if gbps is not None else None)
                for proto in ("http", "ws"):
                    case = f"tbf {mbit} Mbit/s, {proto.upper()} {d}, 8 streams, {secs} s"
                    row("2 shaped", case, "Mbit/s vs configured", ours[proto], "tbf", mbit)
                    row("2 shaped", case, "Mbit/s vs iperf3", ours[proto], "iperf3", ref)
                    # The worst single run against iperf3's median, in per cent.
                    refs = sorted(v for v in ref if v is not None)
                    runs = [v for v in ours[proto] if v is not None]
                    if refs and runs:
                        mid = statistics.median(refs)
                        worst = max((v - mid) / mid * 100 for v in runs)
                        least = min((v - mid) / mid * 100 for v in runs)
                        far = worst if abs(worst) >= abs(least) else least
                        rows.append(("2 shaped", case, "largest run off iperf3's median, %", f"{far:+.2f}", "", "–"))
    shape(0)
    stop(ip)
    stop(server)


def loss_accuracy(tools, cfg):
    log("3. Packet-loss accuracy")
    server = tools.start_server(ADDR_S, NS_S)
    irtt_server = background(["irtt", "server", "-b", f"{ADDR_S}:{IRTT_PORT}", "-i", "0"], NS_S)
    wait_listening(IRTT_PORT, udp=True, ns=NS_S)
    ports = f"{{ {UDP_PORT}, {IRTT_PORT} }}"
    cases = (("up", 10, NS_S, f"udp dport {ports}"), ("down", 20, NS_C, f"udp sport {ports}"))
    for way, permille, ns, match in cases:
        drop_udp(ns, match, permille)
        for rate, secs in ((50, cfg.loss_seconds_slow), (1000, cfg.loss_seconds_fast)):
            figs = {k: [] for k in ("loss", "up", "down", "iloss", "iup", "idown")}
            for _ in range(cfg.reps):
                # Both at once: the drops are independent per datagram, and this halves the time.
                res = {}
                t = threading.Thread(target=lambda: res.__setitem__("irtt", irtt(ADDR_S, 1 / rate, secs, NS_C)))
                t.start()
                j, _ = tools.run_cli(ADDR_S, ["--udp", "--udp-rate", str(rate), "--duration", str(secs)], secs, NS_C)
                t.join()
                u = j["udp"] if j else None
                figs["loss"].append(u["lossPct"] if u else None)
                figs["up"].append(u["upLossPct"] if u and u["upLossPct"] >= 0 else None)
                figs["down"].append(u["downLossPct"] if u and u["downLossPct"] >= 0 else None)
                s = res.get("irtt")
                figs["iloss"].append(s["packet_loss_percent"] if s else None)
                figs["iup"].append(s["upstream_loss_percent"] if s else None)
                figs["idown"].append(s["downstream_loss_percent"] if s else None)
            pct = permille / 10
            up_cfg, down_cfg = (pct, 0.0) if way == "up" else (0.0, pct)
            total_cfg = 100 * (1 - (1 - up_cfg / 100) * (1 - down_cfg / 100))
            case = f"{pct:g} % dropped on the way {way}, {rate}/s for {secs} s"
            row("3 loss", case, "LossPct vs configured", figs["loss"], "configured", total_cfg)
            row("3 loss", case, "LossPct vs irtt", figs["loss"], "irtt", figs["iloss"])
            row("3 loss", case, "UpLossPct vs configured", figs["up"], "configured", up_cfg)
            row("3 loss", case, "UpLossPct vs irtt", figs["up"], "irtt", figs["iup"])
            row("3 loss", case, "DownLossPct vs configured", figs["down"], "configured", down_cfg)
            row("3 loss", case, "DownLossPct vs irtt", figs["down"], "irtt", figs["idown"])
        drop_udp(ns, match, 0)
    stop(irtt_server)
    stop(server)


def latency(tools, cfg):
    log("4. Latency")
    for where, addr, ns in (("loopback", "127.0.0.1", None), ("veth link", ADDR_S, NS_C)):
        server_ns = NS_S if ns else None
        server = tools.start_server(addr, server_ns)
        irtt_server = background(["irtt", "server", "-b", f"{addr}:{IRTT_PORT}", "-i", "0"], server_ns)
        wait_listening(IRTT_PORT, udp=True, ns=server_ns)
        secs = cfg.latency_seconds
        ours = {"http": [], "ws": [], "udp": []}
        # irtt at each test's own pace: a machine left idle between packets
        # is slower to wake, so the pace alone moves a round trip.
        ref_irtt, ref_irtt_probe, ref_ping = [], [], []
        for _ in range(cfg.reps):
            for proto in ("http", "ws"):
                j, _ = tools.run_cli(addr, ["--ping", "--proto", proto, "--duration", str(secs)], secs, ns)
                ours[proto].append(j["ping"]["median"] if j else None)
            s = irtt(addr, MONITOR_PACE_S, secs, ns)
            ref_irtt_probe.append(s["rtt"]["median"] / 1e6 if s else None)
            # The packet-loss test's round trips, at irtt's pace.
            j, _ = tools.run_cli(addr, ["--udp", "--udp-rate", "100", "--duration", str(secs)], secs, ns)
            ours["udp"].append(j["udp"]["rttMedian"] if j else None)
            s = irtt(addr, 0.01, secs, ns)
            ref_irtt.append(s["rtt"]["median"] / 1e6 if s else None)
            ref_ping.append(icmp_ping_median(addr, max(10, secs * 50), 0.02, ns))
        for proto, values in ours.items():
            case = f"{proto.upper()} probe median, {where}"
            if proto != "udp":
                row("4 latency", case, "ms vs irtt at 100 ms", values, "irtt", ref_irtt_probe, 3)
            row("4 latency", case, "ms vs irtt at 10 ms", values, "irtt", ref_irtt, 3)
            row("4 latency", case, "ms vs ping", values, "ping", ref_ping, 3)
        stop(irtt_server)
        stop(server)


def timed_pings(addr, ns):
    """ICMP ping every 100 ms in the background; stop_pings() gives (unix time, ms) of each reply."""
    p = subprocess.Popen(in_ns(ns, ["ping", "-n", "-D", "-i", "0.1", addr]), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    started.append(p)
    return p


def stop_pings(p):
    stop(p)
    out = p.stdout.read()
    return [(float(t), float(ms)) for t, ms in re.findall(r"^\[([0-9.]+)\].*time=([0-9.]+) ms", out, re.M)]


def loaded_latency(tools, cfg):
    log("6. Latency under load")
    secs = cfg.loaded_seconds
    warm = min(secs / 5, 3)
    server = tools.start_server(ADDR_S, NS_S)
    # A deep queue: ping beside the test, from the same side, over the same seconds.
    shape(20, "200ms")
    for down in (True, False):
        d = "download" if down else "upload"
        for proto in ("http", "ws"):
            ours, ref = [], []
            for _ in range(cfg.reps):
                pings = timed_pings(ADDR_S, NS_C)
                t0 = time.time()
                j, _ = tools.run_cli(ADDR_S, ["--down" if down else "--up", "--proto", proto,
                                              "--duration", str(secs)], secs, NS_C)
                t1 = time.time()
                replies = [ms for t, ms in stop_pings(pings) if t0 + warm + 0.2 <= t <= t1 - 0.2]
                lat = j[d].get("latency") if j else None
                ours.append(lat["median"] if lat and lat["samples"] > 0 else None)
                ref.append(statistics.median(replies) if replies else None)
            case = f"tbf 20 Mbit/s, 200 ms queue, {proto.upper()} {d}, 8 streams, {secs} s"
            row("6 loaded", case, "loaded median ms vs ping", ours, "ping", ref)
    # No limiter: loaded and idle should match, unless the machine itself
    # queues; ping beside each run shows what the network stack adds.
    shape(0)
    for proto in ("http", "ws"):
        idle, ping_idle = [], []
        loaded = {"download": [], "upload": []}
        ping_loaded = {"download": [], "upload": []}
        for _ in range(cfg.reps):
            pings = timed_pings(ADDR_S, NS_C)
            j, _ = tools.run_cli(ADDR_S, ["--ping", "--proto", proto, "--duration", str(secs)], secs, NS_C)
            replies = [ms for _, ms in stop_pings(pings)]
            idle.append(j["ping"]["median"] if j else None)
            ping_idle.append(statistics.median(replies) if replies else None)
            for d, flag in (("download", "--down"), ("upload", "--up")):
                pings = timed_pings(ADDR_S, NS_C)
                t0 = time.time()
                j, _ = tools.run_cli(ADDR_S, [flag, "--proto", proto, "--duration", str(secs)], secs, NS_C)
                t1 = time.time()
                replies = [ms for t, ms in stop_pings(pings) if t0 + warm + 0.2 <= t <= t1 - 0.2]
                lat = j[d].get("latency") if j else None
                loaded[d].append(lat["median"] if lat and lat["samples"] > 0 else None)
                ping_loaded[d].append(statistics.median(replies) if replies else None)
        for d, values in loaded.items():
            case = f"unshaped veth, {proto.upper()} {d}, 8 streams, {secs} s"
            row("6 loaded", case, "loaded median ms vs idle", values, "idle", idle, 3)
            row("6 loaded", case, "ping ms during the run vs idle", ping_loaded[d], "ping idle", ping_idle, 3)
    stop(server)
    # What the probes cost: the same transfer on loopback with and without them.
    server = tools.start_server("127.0.0.1", prefix=pin_server)
    off = {"ORVALENT_NO_LOADED_PROBES": "1"}
    for proto in ("http", "ws"):
        for d, flag in (("download", "--down"), ("upload", "--up")):
            with_, without = [], []
            for _ in range(cfg.reps):
                for env, into in ((None, with_), (off, without)):
                    j, _ = tools.run_cli("127.0.0.1", [flag, "--proto", proto, "--duration", str(cfg.loop_seconds)],
                                         cfg.loop_seconds, None, pin_client, env)
                    into.append(j[d]["mbps"] / 1000 if j else None)
            case = f"loopback, {proto.upper()} {d}, 8 streams, {cfg.loop_seconds} s"
            row("6 loaded", case, "Gbit/s with probes vs without", with_, "without", without)
    stop(server)


def long_runs(tools, cfg):
    log("5. The cost of long runs")
    server = tools.start_server("127.0.0.1")
    secs = cfg.long_seconds
    runs = (("latency monitor (HTTP)", ["--ping", "--duration", str(secs)]),
            ("UDP test, 10000/s", ["--udp", "--udp-rate", "10000", "--duration", str(secs)]))
    for name, args in runs:
        cpu, mem = [], []
        for _ in range(cfg.reps):
            j, r = tools.run_cli("127.0.0.1", args, secs)
            cpu.append(100 * r.cpu / r.wall if j else None)
            mem.append(r.rss_kib / 1024 if j else None)
        case = f"{name}, {secs} s"
        rows.append(("5 long runs", case, "client CPU % of a core", spread(cpu, 1)[0], "–", "–"))
        rows.append(("5 long runs", case, "client peak MiB", spread(mem, 1)[0], "–", "–"))
        log(f"  {case}: CPU {spread(cpu, 1)[0]} %, peak {spread(mem, 1)[0]} MiB")
    stop(server)


def wrk_figures(out):
    m = re.search(r"ORVLOAD requests=(\d+) duration_us=(\d+) status=(\d+) errors=(\d+)", out)
    if not m:
        return None
    requests, us, bad, errors = (int(g) for g in m.groups())
    if bad or errors or not requests:
        log(f"    {bad} refused and {errors} failed of {requests} requests")
        return None
    return requests / (us / 1e6)


def result_store(tools, cfg):
    log("7. The result store")
    here = os.path.dirname(os.path.abspath(__file__))
    script = os.path.join(here, "load", "store.lua")
    # A cluster of the benchmark's own, committing to disk as a real one does.
    pgdir = tempfile.mkdtemp(prefix="orvbench-pg-")
    postgres = os.path.join(here, "..", "tests", "support", "postgres.sh")
    address = subprocess.run([postgres, "start", pgdir, "--durable"], capture_output=True, text=True,
                             check=True).stdout.strip()
    secs, conns = cfg.store_seconds, 16
    try:
        for name, db in (("SQLite", os.path.join(workdir, "store-bench.db")), ("PostgreSQL", address)):
            saves, reads = [], []
            for _ in range(cfg.reps):
                server = background([tools.server, "--listen", f"127.0.0.1:{HTTP_PORT}", "--udp-port", "0",
                                     "--db", db, "--max-saves-per-minute", "1000000"])
                wait_listening(HTTP_PORT)
                url = f"http://127.0.0.1:{HTTP_PORT}"
                r = measure(["wrk", "-t2", f"-c{conns}", f"-d{secs}s", "-s", script, url, "--", "save"], secs + 30)
                saves.append(wrk_figures(r.out))
                ids = os.path.join(workdir, "store-ids")
                with open(ids, "w") as f:
                    for _ in range(200):
                        c = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=10)
                        c.request("POST", "/api/results", body=STORE_RESULT, headers={"Content-Type": "application/json"})
                        f.write(json.loads(c.getresponse().read())["id"] + "\n")
                        c.close()
                r = measure(["wrk", "-t2", f"-c{conns}", f"-d{secs}s", "-s", script, url, "--", "read", ids],
                            secs + 30)
                reads.append(wrk_figures(r.out))
                stop(server)
            case = f"{name}, {conns} clients, {secs} s"
            rows.append(("7 result store", case, "saves/s", spread(saves, 0)[0], "–", "–"))
            rows.append(("7 result store", case, "result pages/s", spread(reads, 0)[0], "–", "–"))
            log(f"  {case}: {spread(saves, 0)[0]} saves/s, {spread(reads, 0)[0]} pages/s")
    finally:
        subprocess.run([postgres, "stop", pgdir], capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="shorter runs (about a third of the time)")
    ap.add_argument("--smoke", action="store_true", help="one short run of every row, to check the harness")
    ap.add_argument("--only", default="1,2,3,4,5,6,7", help="sections to run, e.g. 1,3")
    ap.add_argument("--streams", default="1,8,128", help="stream counts of section 1, e.g. 8")
    ap.add_argument("--rates", default="10,100,1000", help="section 2: link rates in Mbit/s, e.g. 10,100")
    ap.add_argument("--shaped-seconds", dest="shaped_given", default="", help="section 2: phase lengths, e.g. 5,10")
    ap.add_argument("--pin", action="store_true",
                    help="section 1: clients on the first core, servers on the second (needs 2 cores)")
    cfg = ap.parse_args()
    if cfg.pin:
        if (os.cpu_count() or 1) < 2:
            ap.error("--pin needs at least 2 cores")
        pin_client[:] = ["taskset", "-c", "0"]
        pin_server[:] = ["taskset", "-c", "1"]
    cfg.streams = tuple(int(s) for s in cfg.streams.split(",") if s.strip())
    cfg.rates = tuple(int(s) for s in cfg.rates.split(",") if s.strip())
    cfg.loop_seconds, cfg.shaped_seconds, cfg.latency_seconds, cfg.long_seconds = 5, (5, 10), 10, 60
    cfg.loss_seconds_slow, cfg.loss_seconds_fast = 20, 10
    cfg.loaded_seconds = 10
    cfg.store_seconds = 10
    if cfg.quick:
        cfg.loaded_seconds = 6
        cfg.store_seconds = 5
        cfg.loop_seconds, cfg.shaped_seconds, cfg.latency_seconds, cfg.long_seconds = 3, (4,), 4, 20
        cfg.loss_seconds_slow, cfg.loss_seconds_fast = 10, 5
    if cfg.smoke:
        cfg.reps = 1
        cfg.loop_seconds = cfg.latency_seconds = cfg.long_seconds = 1
        cfg.shaped_seconds = (1,)
        cfg.loss_seconds_slow = cfg.loss_seconds_fast = 2
        cfg.loaded_seconds = 2
        cfg.store_seconds = 2
    if cfg.shaped_given:
        cfg.shaped_seconds = tuple(int(s) for s in cfg.shaped_given.split(",") if s.strip())
    only = {int(s) for s in cfg.only.split(",") if s.strip()}

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    tools = Tools(cfg.build)
    t0 = time.monotonic()
    try:
        if only & {2, 3, 4, 6}:
            make_link()
        sections = {1: loopback_capacity, 2: shaped_link, 3: loss_accuracy, 4: latency, 5: long_runs,
                    6: loaded_latency, 7: result_store}
        for n in sorted(only):
            sections[n](tools, cfg)
    finally:
        cleanup()
    print(f"Orvalent benchmarks: {cfg.reps} run(s) per row, median [lowest–highest]; "
          f"{os.cpu_count()} cores{'; section 1 pinned: clients core 0, servers core 1' if cfg.pin else ''}; "
          f"{time.monotonic() - t0:.0f} s in all.\n")
    print_table()
    return 0


if __name__ == "__main__":
    sys.exit(main())
