#!/usr/bin/env python3
"""Load benchmark of orvalent-server: throughput and tail latency of the ping
and the result page under wrk, then a soak of many short clients that watches
for errors and for growth of the server's memory and descriptors.

Started by bench/load/run, which builds the server. Traffic stays on loopback;
every phase is bounded in time. The server started here is stopped and the
temporary files are removed on every way out.
"""

import argparse
import array
import asyncio
import ctypes
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024
IP_BIND_ADDRESS_NO_PORT = 24  # not exported by the socket module

RESULT = {
    "client": "cli", "tests": ["ping", "down"], "proto": "http", "port": 8080, "streams": 4,
    "durationSec": 10, "mode": "sequential",
    "ping": {"median": 12.5, "min": 10, "max": 15, "jitter": 1.25, "samples": 25},
    "download": {"mbps": 940.5, "bytes": 1175625000, "seconds": 10, "series": [[0.5, 900], [1, 950]]},
    "device": "LoadBench0000000000000001",
}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


# ------------------------------------------------------------------ the server

class Server:
    def __init__(self, binary, port, workdir):
        self.port = port
        self.log_path = os.path.join(workdir, "server.log")
        self.stopped_by_us = False
        self.proc = None
        self.binary, self.db = binary, os.path.join(workdir, "results.db")

    def start(self):
        with socket.socket() as s:
            # As the server binds: TIME_WAIT left by an earlier run is no conflict.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", self.port))
            except OSError as e:
                raise RuntimeError(f"port {self.port} is taken ({e.strerror}); choose another with --port")

        def die_with_us():
            # Even a SIGKILL of this script must not leave the server running.
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        logf = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [self.binary, "--listen", f"127.0.0.1:{self.port}", "--udp-port", "0", "--db", self.db],
            stdout=logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=die_with_us)
        logf.close()
        end = time.monotonic() + 15
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"orvalent-server exited with {self.proc.returncode}:\n{self.log_tail()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"orvalent-server does not answer on port {self.port} after 15 s")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if not self.alive():
            return
        self.stopped_by_us = True
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            log("orvalent-server did not stop within 10 s of SIGTERM; killing it")
            self.proc.kill()
            self.proc.wait()

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def time_wait_sockets():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                parts = line.split()
                return int(parts[parts.index("tw") + 1])
    return 0


def save_result(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", "/api/results", json.dumps(RESULT), {"Content-Type": "application/json"})
        res = conn.getresponse()
        body = res.read().decode(errors="replace")
        if res.status != 201:
            raise RuntimeError(f"POST /api/results: {res.status} {body.strip()}")
        rid = json.loads(body)["id"]
        conn.request("GET", f"/r/{rid}")
        page = conn.getresponse()
        page.read()
        if page.status != 200:
            raise RuntimeError(f"GET /r/{rid}: {page.status}")
        return rid
    finally:
        conn.close()


# ------------------------------------------------------------------ wrk

def run_wrk(cfg, url, mode):
    cmd = ["wrk", f"-t{cfg.threads}", f"-c{cfg.connections}", f"-d{cfg.wrk_seconds}s", "--timeout", "5s",
           "--latency", "-s", os.path.join(HERE, "wrk.lua"), url, "--", mode]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=cfg.wrk_seconds + 60)
    m = re.search(r"^ORVLOAD (.*)$", r.stdout, re.M)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed ({r.returncode}): {r.stderr.strip() or r.stdout.strip()}")
    f = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    f["rps"] = f["requests"] / (f["duration_us"] / 1e6)
    f["errors"] = sum(f[k] for k in ("connect", "read", "write", "status", "timeout"))
    return f


# ------------------------------------------------------------------ the soak

class HTTPError(Exception):
    pass


class Soak:
    """Clients that connect, make a few requests, let the server close, and go again."""

    def __init__(self, cfg, server, result_id):
        self.cfg, self.server = cfg, server
        self.paths = ["/api/ping?r={}", "/api/info", f"/r/{result_id}"]
        self.names = ["ping", "info", "result page"]
        self.errors = Counter()
        self.requests = self.connections = 0
        self.latencies = array.array("d")
        self.connect_times = array.array("d")
        self.measuring = False
        self.stop_at = 0.0
        self.next_slot = 0.0
        self.samples = []  # (seconds into the soak, rss KiB, fds, TIME_WAIT sockets)
        self.server_died = False
        self.sources = [f"127.0.0.{i + 1}" for i in range(cfg.sources)]

    async def connect(self, n):
        if len(self.sources) == 1:
            return await asyncio.open_connection("127.0.0.1", self.server.port)
        s = socket.socket()
        try:
            # The port is then chosen at connect, per destination, not at bind.
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((self.sources[n % len(self.sources)], 0))
            s.setblocking(False)
            await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", self.server.port))
        except BaseException:
            s.close()
            raise
        return await asyncio.open_connection(sock=s)

    @staticmethod
    async def response(reader):
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
            raise HTTPError("bad status line")
        status = int(parts[1])
        length, close = None, False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value)
            elif name == "connection":
                close = value.strip().lower() == "close"
            elif name == "transfer-encoding":
                raise HTTPError("unexpected transfer-encoding")
        if length is None:
            raise HTTPError("no content-length")
        await reader.readexactly(length)
        return status, close

    async def one_connection(self, n):
        cfg = self.cfg
        writer = None
        try:
            t0 = time.perf_counter()
            async with asyncio.timeout(cfg.timeout):
                reader, writer = await self.connect(n)
            if self.measuring:
                self.connections += 1
                self.connect_times.append(time.perf_counter() - t0)
            for k in range(cfg.requests_per_connection):
                last = k == cfg.requests_per_connection - 1
                path = self.paths[k % len(self.paths)].format(random.getrandbits(40))
                req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ("Connection: close\r\n" if last else "") + "\r\n"
                t0 = time.perf_counter()
                async with asyncio.timeout(cfg.timeout):
                    writer.write(req.encode())
                    status, close = await self.response(reader)
                if self.measuring:
                    self.requests += 1
                    self.latencies.append(time.perf_counter() - t0)
                if not 200 <= status < 300:
                    self.errors[f"HTTP {status} on {self.names[k % len(self.paths)]}"] += 1
                if close != last:
                    self.errors["server closed early" if close else "no Connection: close"] += 1
                if close:
                    break
            # Waiting for the server's FIN leaves TIME_WAIT on its side, not on
            # our ports, so the connection rate does not run out of them.
            async with asyncio.timeout(cfg.timeout):
                extra = await reader.read(1)
            if extra:
                self.errors["bytes after the last response"] += 1
        except TimeoutError:
            self.errors["timeout"] += 1
        except asyncio.IncompleteReadError:
            self.errors["connection closed mid-response"] += 1
        except HTTPError as e:
            self.errors[f"bad response: {e}"] += 1
        except (OSError, ValueError) as e:
            name = getattr(e, "errno", None)
            self.errors[os.strerror(name) if isinstance(name, int) else type(e).__name__] += 1
        finally:
            if writer is not None:
                writer.close()

    async def client(self, n):
        loop = asyncio.get_running_loop()
        while loop.time() < self.stop_at and not self.server_died:
            if self.cfg.soak_rate > 0:
                now = loop.time()
                slot = max(now, self.next_slot)
                self.next_slot = slot + 1.0 / self.cfg.soak_rate
                if slot > now:
                    await asyncio.sleep(slot - now)
            before = sum(self.errors.values())
            await self.one_connection(n)
            if sum(self.errors.values()) != before:
                await asyncio.sleep(0.05)  # an error is no reason to hammer the server

    async def sample(self, t):
        if not self.server.alive():
            self.server_died = True
            return
        self.samples.append((t, self.server.rss_kib(), self.server.fds(), time_wait_sockets()))

    async def run(self):
        cfg = self.cfg
        loop = asyncio.get_running_loop()
        start = loop.time()
        warm_end = start + cfg.warmup_seconds
        self.stop_at = warm_end + cfg.soak_seconds
        tasks = [asyncio.create_task(self.client(i)) for i in range(cfg.clients)]
        cpu0 = None
        try:
            log(f"soak: {cfg.clients} clients, {cfg.warmup_seconds} s warm-up, then {cfg.soak_seconds} s")
            while loop.time() < warm_end and not self.server_died:
                await asyncio.sleep(min(0.5, max(0.0, warm_end - loop.time())))
                if not self.server.alive():
                    self.server_died = True
            self.measuring = True
            cpu0 = self.server.cpu_seconds() if self.server.alive() else None
            t_measure = loop.time()
            last_log = t_measure
            done_requests = 0
            while not self.server_died:
                t = loop.time() - t_measure
                await self.sample(t)
                if t >= cfg.soak_seconds:
                    break
                if loop.time() - last_log >= cfg.log_seconds and self.samples:
                    dt = loop.time() - last_log
                    _, rss, fds, tw = self.samples[-1]
                    log(f"soak {t:5.0f}/{cfg.soak_seconds} s: {(self.requests - done_requests) / dt:7.0f} req/s, "
                        f"RSS {rss / 1024:.1f} MiB, {fds} fds, {tw} TIME_WAIT, "
                        f"{sum(self.errors.values())} errors")
                    last_log, done_requests = loop.time(), self.requests
                await asyncio.sleep(min(cfg.sample_seconds, max(0.0, cfg.soak_seconds - t)))
            self.elapsed = loop.time() - t_measure
            self.cpu = (self.server.cpu_seconds() - cpu0) if cpu0 is not None and self.server.alive() else None
        finally:
            self.stop_at = 0.0
            # Clients end on their own within a request timeout; this is a backstop.
            _, pending = await asyncio.wait(tasks, timeout=cfg.timeout * 3 + 5)
            for p in pending:
                p.cancel()
            if pending:
                await asyncio.wait(pending)
                self.errors["client stuck at the end"] += len(pending)


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q / 100 * len(sorted_values)))]


def slope_per_min(samples):
    """Least-squares growth of the resident size over the soak, in MiB per minute."""
    if len(samples) < 3:
        return 0.0
    ts = [s[0] for s in samples]
    ys = [s[1] / 1024 for s in samples]
    mt, my = sum(ts) / len(ts), sum(ys) / len(ys)
    var = sum((t - mt) ** 2 for t in ts)
    return 0.0 if var == 0 else 60 * sum((t - mt) * (y - my) for t, y in zip(ts, ys)) / var


def settle(server, seconds):
    """Lets lingering closes finish, so descriptor counts compare like with like."""
    time.sleep(seconds)
    return server.rss_kib(), server.fds()


# ------------------------------------------------------------------ main

def main():
    ap = argparse.ArgumentParser(prog="bench/load/run", description=__doc__.split("\n\n")[0])
    ap.add_argument("--server-bin", required=True)
    ap.add_argument("--port", type=int, default=18090)
    ap.add_argument("--quick", action="store_true", help="a few seconds per phase and a 20 s soak")
    ap.add_argument("--threads", type=int, default=2, help="wrk threads")
    ap.add_argument("--connections", type=int, default=50, help="wrk keep-alive connections")
    ap.add_argument("--wrk-seconds", type=int, default=20, help="length of each wrk run")
    ap.add_argument("--clients", type=int, default=200, help="concurrent soak clients")
    ap.add_argument("--soak-seconds", type=int, default=300)
    ap.add_argument("--warmup-seconds", type=int, default=30, help="soak load before the first memory figure")
    ap.add_argument("--requests-per-connection", type=int, default=3,
                    help="soak requests per connection: ping, info, result page, ping, ...")
    ap.add_argument("--soak-rate", type=float, default=0, help="cap on new soak connections per second (0: none)")
    ap.add_argument("--sources", type=int, default=1,
                    help="spread soak clients over 127.0.0.1 .. 127.0.0.N")
    ap.add_argument("--timeout", type=float, default=10, help="seconds a soak connect or request may take")
    ap.add_argument("--sample-seconds", type=float, default=5, help="memory sampling period")
    cfg = ap.parse_args()
    if cfg.quick:
        cfg.wrk_seconds, cfg.soak_seconds, cfg.warmup_seconds = 3, 20, 5
        cfg.sample_seconds = 2
    cfg.log_seconds = max(cfg.sample_seconds, 10 if not cfg.quick else 5)
    if cfg.connections < cfg.threads:
        ap.error("--connections must be at least --threads")
    if not 1 <= cfg.sources <= 254 or cfg.requests_per_connection < 1 or cfg.clients < 1:
        ap.error("--sources 1..254, --requests-per-connection and --clients at least 1")
    # The server caps connections per address (512) and in all (2048).
    if cfg.clients > 2048 or cfg.connections > 2048 or -(-cfg.clients // cfg.sources) > 512 or cfg.connections > 512:
        ap.error("stay under the server's connection caps: 512 per address, 2048 in all")
    if shutil.which("wrk") is None:
        ap.error("wrk is not installed (scripts/setup installs it)")

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    workdir = tempfile.mkdtemp(prefix="orvload-")
    server = Server(cfg.server_bin, cfg.port, workdir)
    t_all = time.monotonic()
    try:
        server.start()
        idle_rss = server.rss_kib()
        rid = save_result(cfg.port)
        base = f"http://127.0.0.1:{cfg.port}"
        log(f"server up (pid {server.proc.pid}, RSS {idle_rss / 1024:.1f} MiB); result {rid}")

        wrk = {}
        for name, url, mode in (("ping", f"{base}/api/ping", "ping"), ("page", f"{base}/r/{rid}", "get")):
            log(f"wrk {name}: {cfg.threads} threads, {cfg.connections} connections, {cfg.wrk_seconds} s")
            cpu0 = server.cpu_seconds()
            wrk[name] = run_wrk(cfg, url, mode)
            wrk[name]["cpu"] = (server.cpu_seconds() - cpu0) / (wrk[name]["duration_us"] / 1e6)
            if not server.alive():
                raise RuntimeError(f"orvalent-server died under wrk:\n{server.log_tail()}")
            f = wrk[name]
            log(f"  {f['rps']:.0f} req/s, p99 {f['p99_us'] / 1000:.2f} ms, {f['errors']} errors")

        before_rss, before_fds = settle(server, 3)
        soak = Soak(cfg, server, rid)
        asyncio.run(soak.run())
        died = soak.server_died or not server.alive()
        after_rss = after_fds = None
        if not died:
            after_rss, after_fds = settle(server, 3)
            died = not server.alive()
    finally:
        server.stop()
        tail = server.log_tail()
        shutil.rmtree(workdir, ignore_errors=True)

    lat = sorted(soak.latencies)
    conn = sorted(soak.connect_times)
    errors = sum(soak.errors.values())
    samples = soak.samples
    warm = samples[0][1] if samples else 0
    end = samples[-1][1] if samples else 0
    peak = max((s[1] for s in samples), default=0)
    flat = end <= warm + max(0.10 * warm, 4 * 1024)
    elapsed = getattr(soak, "elapsed", 0) or 1

    def ms(us):
        return f"{us / 1000:.2f}"

    def wrk_row(title, f):
        bad = f"{f['errors']} errors" if f["errors"] == 0 else (
            f"**{f['errors']} errors** (connect {f['connect']}, read {f['read']}, write {f['write']}, "
            f"non-2xx {f['status']}, timeout {f['timeout']})")
        return (f"| {title} (wrk -t{cfg.threads} -c{cfg.connections}, {cfg.wrk_seconds} s) | "
                f"{f['rps']:,.0f} req/s; p50 {ms(f['p50_us'])} ms, p99 {ms(f['p99_us'])} ms, "
                f"max {ms(f['max_us'])} ms; server CPU {100 * f['cpu']:.0f} %; {bad} |")

    err_text = "0 errors" if errors == 0 else "**{} errors** (warm-up included): {}".format(
        errors, ", ".join(f"{k} {v}" for k, v in soak.errors.most_common()))
    cpu_text = f"; server CPU {100 * soak.cpu / elapsed:.0f} %" if getattr(soak, "cpu", None) is not None else ""
    tw_peak = max((s[3] for s in samples), default=0)
    print(f"orvalent-server under load: {os.cpu_count()} cores shared by server and load; "
          f"{time.monotonic() - t_all:.0f} s in all.\n")
    print("| Figure | Value |")
    print("|---|---|")
    print(wrk_row("`GET /api/ping?r=…`", wrk["ping"]))
    print(wrk_row("`GET /r/<id>`", wrk["page"]))
    print(f"| Soak: {cfg.clients} clients, {cfg.requests_per_connection} requests per connection, "
          f"{cfg.soak_seconds} s after {cfg.warmup_seconds} s warm-up | "
          f"{soak.requests / elapsed:,.0f} req/s, {soak.connections / elapsed:,.0f} connections/s; "
          f"p50 {1000 * percentile(lat, 50):.2f} ms, p99 {1000 * percentile(lat, 99):.2f} ms, "
          f"max {1000 * (lat[-1] if lat else float('nan')):.2f} ms; connect p99 {1000 * percentile(conn, 99):.2f} ms, "
          f"max {1000 * (conn[-1] if conn else float('nan')):.2f} ms{cpu_text}; {err_text}; "
          f"TIME_WAIT sockets up to {tw_peak:,} |")
    mem = (f"idle {idle_rss / 1024:.1f}, before soak {before_rss / 1024:.1f}, warm {warm / 1024:.1f}, "
           f"peak {peak / 1024:.1f}, end {end / 1024:.1f}")
    if after_rss is not None:
        mem += f", idle after {after_rss / 1024:.1f}"
    verdict = "flat" if flat else "**grew**"
    print(f"| Server memory (VmRSS, MiB) | {mem}; {verdict} "
          f"(end − warm {(end - warm) / 1024:+.1f} MiB, trend {slope_per_min(samples):+.2f} MiB/min) |")
    fds_text = f"{before_fds} before the soak, up to {max((s[2] for s in samples), default=0)} during"
    if after_fds is not None:
        fds_text += f", {after_fds} after"
    print(f"| Server descriptors | {fds_text} |")
    if died:
        print("| Server | **died during the soak** |")

    if died:
        log(f"orvalent-server died (exit {server.proc.returncode}):\n{tail}")
    if errors:
        log(f"soak errors: {dict(soak.errors)}")
    if wrk["ping"]["errors"] or wrk["page"]["errors"]:
        log("wrk saw errors; see the table")
    if server.proc.returncode not in (0, None) and not died:
        log(f"orvalent-server exited with {server.proc.returncode} when stopped")
    if tail.count("\n") > 1:
        log(f"server log (last lines):\n{tail}")
    return 1 if errors or died else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        log(f"bench/load: {e}")
        sys.exit(1)
