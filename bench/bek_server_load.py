#!/usr/bin/env python3
"""Load, slow-client and hostile-request figures for bek-server.

Starts each given bek-server binary on 127.0.0.1 (and, when one is given or
found, nginx with one worker serving a file of the same size as the
checkacc answer), runs the same checks against each and prints the figures
side by side:

  ab      ab -n 20000 -c 100 -k on the checkacc page: req/s, failures, p99
  wrk     wrk -t4 -c64 -d20s --latency, three times: req/s, p99 (median
          and range), errors
  slow    1000 connections sending a header byte every 3 s; a normal
          request every 250 ms meanwhile: its worst and median latency, and
          when the slow connections were dropped
  head    one request with 1,000,000 header lines (12 MB), then 8 at once:
          the status and the server's RSS
  line    a 64 MiB request line: the status, bytes taken before the close,
          RSS
  stop    SIGTERM with an idle kept-alive connection open: time to exit

Everything runs on 127.0.0.1 and is bounded in count and time (about four
minutes for two servers and nginx). Needs ab (apache2-utils) and wrk, which
scripts/install-deps installs.

  bench/bek_server_load.py --server before=/path/to/old/bek-server \\
                           --server after=build/release/tools/bek-server/bek-server

nginx (--nginx PATH, else from PATH, else no comparison) need not be
installed: "apt-get download nginx && dpkg-deb -x nginx_*.deb DIR" gives
DIR/usr/sbin/nginx without starting the packaged service. It runs with its
own configuration in a temporary directory, on 127.0.0.1 only.
"""

import argparse
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHECKACC = "/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K"
CHECKACC_BODY_SIZE = 18  # "0000", length 10, "account ok"
HOST = "127.0.0.1"


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def load_average():
    # The machine's state while a column was measured: the tail latencies
    # follow the other work on the machine.
    return "%.1f %.1f %.1f" % os.getloadavg()


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Server:
    """A server process on 127.0.0.1; `path` is the page to load-test."""

    def __init__(self, label, argv, port=None, path=CHECKACC, env=None):
        self.label = label
        self.path = path
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.port = port
        if self.port is None:
            line = self.proc.stdout.readline().decode(errors="replace")
            match = re.search(r"listening on [\d.]+:(\d+)", line)
            if not match:
                raise RuntimeError(f"{label}: no port in {line!r}")
            self.port = int(match.group(1))
        # Drain the output, so a full pipe never blocks the server.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, self.port), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{label}: not answering on {self.port}")

    def url(self):
        return f"http://{HOST}:{self.port}{self.path}"

    def rss(self):
        # nginx: the worker's RSS is what grows; bek-server: one process.
        return rss_kib(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def run(argv, timeout):
    try:
        return subprocess.run(argv, capture_output=True, text=True,
                              timeout=timeout).stdout
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or b""
        return (out.decode(errors="replace") if isinstance(out, bytes)
                else out) + "\n(timed out)"


def check_ab(server):
    out = run(["ab", "-q", "-n", "20000", "-c", "100", "-k", "-s", "10",
               server.url()], 120)

    def grab(pattern, default="?"):
        match = re.search(pattern, out)
        return match.group(1) if match else default
    return {
        "ab req/s": grab(r"Requests per second:\s+([\d.]+)"),
        "ab failed": grab(r"Failed requests:\s+(\d+)",
                          "run failed" if "timed out" in out or not out
                          else "?"),
        "ab non-2xx": grab(r"Non-2xx responses:\s+(\d+)", "0"),
        "ab p99 ms": grab(r"\s99%\s+(\d+)"),
        "ab max ms": grab(r"100%\s+(\d+)"),
    }


def check_wrk(server, seconds, runs):
    """`runs` runs of wrk; the median and the range of req/s and p99 (the
    tail follows whatever else the machine is doing)."""
    rates, p99s, errors = [], [], []
    for _ in range(runs):
        out = run(["wrk", "-t4", "-c64", f"-d{seconds}s", "--latency",
                   "--timeout", "5s", server.url()], seconds + 60)
        match = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if match:
            rates.append(float(match.group(1)))
        match = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)", out, re.M)
        if match:
            scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[match.group(2)]
            p99s.append(float(match.group(1)) * scale)
        socket_errors = re.search(r"Socket errors: (.*)", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        if socket_errors:
            errors.append(socket_errors.group(1).strip())
        if non2xx:
            errors.append(f"non-2xx {non2xx.group(1)}")

    def spread(values, form):
        if not values:
            return "?"
        if len(values) == 1:
            return form.format(values[0])
        return (form.format(statistics.median(values)) + " (" +
                form.format(min(values)) + "-" + form.format(max(values)) +
                ")")
    return {
        f"wrk req/s ({runs} runs)": spread(rates, "{:.0f}"),
        f"wrk p99 ms ({runs} runs)": spread(p99s, "{:.2f}"),
        "wrk errors": "; ".join(errors) if errors else "none",
    }


def timed_get(port, path, timeout=5.0):
    """Milliseconds for one GET on a new connection, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout) as s:
            s.settimeout(timeout)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                data += chunk
            if not data.startswith(b"HTTP/1.1 "):
                return None
    except OSError:
        return None
    return (time.monotonic() - start) * 1000


def check_slowloris(server, count=1000, duration=15.0, interval=3.0):
    sel = selectors.DefaultSelector()
    opened = []
    start = time.monotonic()
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((HOST, server.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        opened.append(s)
    # Connected once writable; the head starts at once and never ends.
    connected = 0
    for s in opened:
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.monotonic() + 5
    pending = set(opened)
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(0.1):
            s = key.fileobj
            sel.unregister(s)
            pending.discard(s)
            try:
                s.send(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                connected += 1
            except OSError:
                pass
    for s in pending:
        sel.unregister(s)
    alive = {s: start for s in opened if s not in pending}
    for s in alive:
        sel.register(s, selectors.EVENT_READ)
    dropped_at = []
    latencies = []
    next_byte = time.monotonic() + interval
    next_probe = time.monotonic()
    while time.monotonic() - start < duration:
        now = time.monotonic()
        if now >= next_probe:
            ms = timed_get(server.port, server.path)
            latencies.append(ms if ms is not None else float("inf"))
            next_probe = now + 0.25
        if now >= next_byte:
            for s in list(alive):
                try:
                    s.send(b"a")
                except OSError:
                    pass
            next_byte = now + interval
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                alive.pop(s, None)
                dropped_at.append(time.monotonic() - start)
        if not alive and len(latencies) > 4:
            break
    for s in opened:
        s.close()
    answered = [ms for ms in latencies if ms != float("inf")]
    return {
        "slow connected": f"{connected}/{count}",
        "slow probe max ms": (f"{max(latencies):.1f}" if answered and
                              len(answered) == len(latencies) else
                              f"{len(latencies) - len(answered)} of "
                              f"{len(latencies)} unanswered"),
        "slow probe median ms": (f"{statistics.median(answered):.1f}"
                                 if answered else "-"),
        "slow dropped": (f"{len(dropped_at)} at "
                         f"{statistics.median(dropped_at):.1f} s (median)"
                         if dropped_at else "0"),
    }


def send_and_read(port, head_start, filler_line, total_bytes, results):
    """Sends head_start and filler_line until total_bytes; records the
    status line and how many bytes were taken."""
    sent = 0
    status = "no answer"
    try:
        with socket.create_connection((HOST, port), 10) as s:
            s.settimeout(20)
            reply = bytearray()

            def reader():
                try:
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            return
                        reply.extend(chunk)
                except OSError:
                    return
            t = threading.Thread(target=reader)
            t.start()
            block = filler_line * max(1, 65536 // len(filler_line))
            try:
                s.sendall(head_start)
                sent = len(head_start)
                while sent < total_bytes:
                    piece = block[: total_bytes - sent]
                    s.sendall(piece)
                    sent += len(piece)
                s.sendall(b"\r\n" if filler_line != b"a" else
                          b" HTTP/1.1\r\nHost: x\r\n\r\n")
            except OSError:
                pass
            deadline = time.monotonic() + 20
            while b"\r\n" not in reply and time.monotonic() < deadline and \
                    t.is_alive():
                time.sleep(0.01)
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            t.join(20)
            line = bytes(reply).split(b"\r\n", 1)[0].decode(errors="replace")
            status = line or "no answer"
            if b"Connection: close" in reply or b"connection: close" in reply:
                status += " (close)"
    except OSError as error:
        status = f"error {error}"
    results.append((status, sent))


def check_big_heads(server):
    out = {}
    before = server.rss()
    head_start = b"GET " + server.path.encode() + b" HTTP/1.1\r\nHost: x\r\n"
    filler = b"X-Fill: abc\r\n"  # 13 bytes a line
    results = []
    send_and_read(server.port, head_start, filler, 1_000_000 * len(filler),
                  results)
    time.sleep(0.3)
    out["head 1M lines"] = f"{results[0][0]}"
    out["head RSS MB"] = f"{before / 1024:.0f} -> {server.rss() / 1024:.0f}"
    results = []
    threads = [threading.Thread(target=send_and_read,
                                args=(server.port, head_start, filler,
                                      1_000_000 * len(filler), results))
               for _ in range(8)]
    for t in threads:
        t.start()
    peak = 0
    while any(t.is_alive() for t in threads):
        peak = max(peak, server.rss())
        time.sleep(0.05)
    for t in threads:
        t.join()
    time.sleep(0.3)
    out["head x8 RSS MB"] = (f"peak {peak / 1024:.0f}, after "
                             f"{server.rss() / 1024:.0f}")

    before = server.rss()
    results = []
    send_and_read(server.port, b"GET /", b"a", 64 << 20, results)
    time.sleep(0.3)
    status, sent = results[0]
    out["line 64MiB"] = status
    out["line bytes taken MB"] = f"{sent / 1e6:.1f}"
    out["line RSS MB"] = f"{before / 1024:.0f} -> {server.rss() / 1024:.0f}"
    return out


def check_stop(server):
    """SIGTERM with an idle kept-alive connection open."""
    s = socket.create_connection((HOST, server.port), 5)
    s.sendall(f"GET {server.path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    s.settimeout(5)
    try:
        s.recv(4096)
    except OSError:
        pass
    start = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    try:
        server.proc.wait(30)
        elapsed = f"{(time.monotonic() - start) * 1000:.0f}"
    except subprocess.TimeoutExpired:
        elapsed = "> 30000"
    s.close()
    return {"SIGTERM stop ms": elapsed}


def nginx_server(nginx, workdir):
    port = free_port()
    # The worker runs as an unprivileged user and must read the file.
    os.chmod(workdir, 0o755)
    root = os.path.join(workdir, "html")
    os.makedirs(os.path.join(root, "bek"), exist_ok=True)
    with open(os.path.join(root, "bek", "checkacc.bin"), "wb") as f:
        f.write(b"0000\x0a\x00\x00\x00account ok")
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 1;
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {workdir}/body;
  proxy_temp_path {workdir}/proxy;
  fastcgi_temp_path {workdir}/fastcgi;
  uwsgi_temp_path {workdir}/uwsgi;
  scgi_temp_path {workdir}/scgi;
  keepalive_requests 100000;
  server {{
    listen {HOST}:{port} backlog=4096;
    root {root};
    default_type application/octet-stream;
  }}
}}
""")
    return Server("nginx", [nginx, "-p", workdir, "-c", conf], port=port,
                  path="/bek/checkacc.bin?sid=S")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", action="append", default=[],
                        metavar="LABEL=PATH", help="a bek-server binary")
    parser.add_argument("--nginx", default=shutil.which("nginx"),
                        help="nginx binary for the comparison (default: "
                             "from PATH, if any)")
    parser.add_argument("--wrk-seconds", type=int, default=20)
    parser.add_argument("--wrk-runs", type=int, default=3)
    parser.add_argument("--skip", default="",
                        help="comma-separated checks to skip: "
                             "ab,wrk,slow,head,stop")
    args = parser.parse_args()
    if not args.server:
        parser.error("give at least one --server LABEL=PATH")
    for tool in ("ab", "wrk"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing; run scripts/install-deps")
    skip = set(filter(None, args.skip.split(",")))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    columns = []
    table = {}

    def start_bek(label, path):
        return Server(label, [path, "--port", "0", "--quiet",
                              "--async-delay", "0"])

    plans = [(label, path) for label, _, path in
             (s.partition("=") for s in args.server)]
    for label, path in plans:
        columns.append(label)
        server = start_bek(label, path)
        results = {"load average": load_average(),
                   "idle RSS MB": f"{server.rss() / 1024:.0f}"}
        try:
            if "ab" not in skip:
                results.update(check_ab(server))
            if "wrk" not in skip:
                results.update(
                    check_wrk(server, args.wrk_seconds, args.wrk_runs))
            if "slow" not in skip:
                # A server of its own: the slow connections of a server
                # that never drops them would stay behind.
                server.stop()
                server = start_bek(label, path)
                results.update(check_slowloris(server))
            if "head" not in skip:
                server.stop()
                server = start_bek(label, path)
                results.update(check_big_heads(server))
            if "stop" not in skip:
                server.stop()
                server = start_bek(label, path)
                results.update(check_stop(server))
        finally:
            server.stop()
        for key, value in results.items():
            table.setdefault(key, {})[label] = value
        print(f"{label}: done", file=sys.stderr)

    if args.nginx and ("ab" not in skip or "wrk" not in skip):
        with tempfile.TemporaryDirectory() as workdir:
            server = nginx_server(args.nginx, workdir)
            columns.append("nginx")
            results = {"load average": load_average(), "idle RSS MB": "-"}
            try:
                if "ab" not in skip:
                    results.update(check_ab(server))
                if "wrk" not in skip:
                    results.update(
                    check_wrk(server, args.wrk_seconds, args.wrk_runs))
            finally:
                server.stop()
            for key, value in results.items():
                table.setdefault(key, {})["nginx"] = value
    elif "ab" not in skip:
        print("nginx not found: no comparison", file=sys.stderr)

    width = max(len(k) for k in table) + 2
    col = max(22, *(len(v) + 2 for row in table.values()
                    for v in row.values()))
    print("check".ljust(width) + "".join(c.ljust(col) for c in columns))
    for key, row in table.items():
        print(key.ljust(width) +
              "".join(str(row.get(c, "-")).ljust(col) for c in columns))


if __name__ == "__main__":
    main()
