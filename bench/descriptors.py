#!/usr/bin/env python3
"""Connection flood benchmark for mirrovane_server: GET /health latency and 1 MiB uploads while
thousands of connections sit idle, with the server under a low descriptor limit. Started by
bench/run.sh --descriptors; see bench/README.md."""
import argparse
import collections
import multiprocessing
import os
import resource
import selectors
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench import start_server

HERE = Path(__file__).resolve().parent
HOST = "127.0.0.1"
OPENED, CLOSED = 0, 1  # the flood's counters
TRICKLE_HEAD = b"GET /health HTTP/1.1\r\nHost: flood\r\nX-Slow: " + b"a" * 64 + b"\r\n\r\n"


def raise_own_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def start_limited_server(binary, work, nofile):
    """The server with its descriptor limit set to nofile, soft and hard alike, as
    `prlimit --nofile=N:N` would set it; returns the process, its port and its folder."""
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    proc, url, _ = start_server(binary, work, preexec_fn=limit)
    return proc, int(url.rsplit(":", 1)[1]), work / "server"


def exchange(port, request, timeout):
    """Sends one request on a new connection and reads the answer until the server closes."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def health(port, timeout):
    """(None when answered 200, else what went wrong; seconds from connect to the whole answer)"""
    started = time.perf_counter()
    try:
        answer = exchange(port, b"GET /health HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n", timeout)
        ok = answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b'{"status":"ok"}')
        problem = None if ok else answer.split(b"\r\n", 1)[0].decode(errors="replace") or "closed without answer"
    except OSError as e:
        problem = type(e).__name__
    return problem, time.perf_counter() - started


def upload(port, size, timeout):
    """(status line or error, seconds)"""
    boundary = "----mirrovanefd" + os.urandom(8).hex()
    head = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                   for k, v in (("project", "flood"), ("device_id", "bench-dev")))
    head += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="IMG.jpg"\r\n'
             f'Content-Type: image/jpeg\r\n\r\n')
    body = head.encode() + os.urandom(size) + f"\r\n--{boundary}--\r\n".encode()
    request = (f"POST /upload HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
               f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    started = time.perf_counter()
    try:
        answer = exchange(port, request, timeout)
        status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        status = f"{type(e).__name__}: {e}"
    return status, time.perf_counter() - started


def flood(port, count, trickle, refill, stop, counts):
    """Holds `count` connections open, reopening those the server closes every `refill` seconds;
    with `trickle`, each sends the next byte of a request head every 5 s. Runs in its own
    process so that its work does not delay the probes' clocks."""
    raise_own_limit(count + 64)
    sel = selectors.DefaultSelector()
    sent = {}  # socket -> bytes of the head sent so far

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((HOST, port))
        sel.register(s, selectors.EVENT_READ)
        sent[s] = 0
        counts[OPENED] += 1

    for _ in range(count):
        open_one()
    next_refill = time.monotonic() + refill
    next_byte = time.monotonic() + 5
    closed_since_refill = 0
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            sel.unregister(s)
            del sent[s]
            s.close()
            counts[CLOSED] += 1
            closed_since_refill += 1
        now = time.monotonic()
        if trickle and now >= next_byte:
            next_byte = now + 5
            for s, n in sent.items():
                if n < len(TRICKLE_HEAD):
                    try:
                        s.send(TRICKLE_HEAD[n:n + 1])
                        sent[s] = n + 1
                    except OSError:
                        pass
        if now >= next_refill:
            next_refill = now + refill
            for _ in range(closed_since_refill):
                open_one()
            closed_since_refill = 0
    for s in list(sent):
        s.close()


class FdWatch:
    """Peak number of descriptors the server holds, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        while not self.stop.wait(0.05):
            try:
                self.peak = max(self.peak, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                pass

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def run_scenario(args, proc, port, name, count, trickle):
    shared_counts = multiprocessing.Array("q", 2)
    stop = multiprocessing.Event()
    flooder = None
    if count:
        flooder = multiprocessing.Process(target=flood, args=(port, count, trickle, args.refill, stop, shared_counts))
        flooder.start()
        time.sleep(1.0)  # the first wave is in the server's queue or table by now
    fds = FdWatch(proc.pid)
    latencies, failures, uploads = [], collections.Counter(), []
    started = time.monotonic()

    def send_uploads():
        for i in range(args.uploads):
            time.sleep(max(0.0, started + args.duration * (i + 0.5) / args.uploads - time.monotonic()))
            uploads.append(upload(port, args.upload_size, 30))

    uploader = threading.Thread(target=send_uploads)
    uploader.start()
    while time.monotonic() - started < args.duration:
        problem, seconds = health(port, 5.0)
        latencies.append(seconds)
        if problem:
            failures[problem] += 1
        time.sleep(args.probe_interval)
    uploader.join()
    peak_fds = fds.finish()
    return {"name": name, "stop": stop, "flooder": flooder, "latencies": latencies, "failures": failures,
            "uploads": uploads, "peak_fds": peak_fds, "counts": shared_counts}


def end_scenario(result):
    if result["flooder"]:
        result["stop"].set()
        result["flooder"].join(30)


def report(result):
    lat = result["latencies"]
    ok_uploads = sum(status.startswith("HTTP/1.1 200 ") for status, _ in result["uploads"])
    upload_ms = "/".join(ms(s) for _, s in result["uploads"]) or "-"
    counts = result["counts"]
    flood = f"{counts[OPENED]} opened, {counts[CLOSED]} closed by server" if result["flooder"] else "-"
    failed = ", ".join(f"{n} {problem}" for problem, n in result["failures"].items()) or "0"
    return [result["name"], str(len(lat)), failed, ms(statistics.median(lat)),
            ms(percentile(lat, 0.99)), ms(max(lat)), f"{ok_uploads}/{len(result['uploads'])}", upload_ms,
            str(result["peak_fds"]), flood]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--server", type=Path, default=HERE.parent / "build" / "mirrovane_server")
    ap.add_argument("--nofile", type=int, default=256, help="the server's descriptor limit, soft and hard")
    ap.add_argument("--idle", type=int, default=2000, help="connections that send nothing")
    ap.add_argument("--trickle", type=int, default=1000, help="connections that send a head byte every 5 s")
    ap.add_argument("--duration", type=float, default=20, help="seconds of probing per scenario")
    ap.add_argument("--probe-interval", type=float, default=0.02, help="seconds between /health probes")
    ap.add_argument("--refill", type=float, default=1.0, help="seconds between reopening closed flood connections")
    ap.add_argument("--uploads", type=int, default=4, help="1 MiB uploads per scenario")
    ap.add_argument("--upload-size", type=int, default=1024 * 1024)
    args = ap.parse_args()
    if not args.server.is_file():
        sys.exit(f"no server binary at {args.server}; build it first (scripts/start.sh)")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    raise_own_limit(max(args.idle, args.trickle) + 256)

    work = Path(tempfile.mkdtemp(prefix="mirrovane-fd-"))
    proc = None
    try:
        proc, port, folder = start_limited_server(args.server.resolve(), work, args.nofile)
        rows, good = [], True
        for name, count, trickle in (("no flood", 0, False),
                                     (f"{args.idle} idle", args.idle, False),
                                     (f"{args.trickle} trickling", args.trickle, True)):
            print(f"-- {name}", file=sys.stderr)
            result = run_scenario(args, proc, port, name, count, trickle)
            last = name.endswith("trickling")
            if last:
                # Stopped while the flood still holds its connections: idle ones must not hold it up.
                stop_started = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                code = proc.wait(30)
                stop_seconds = time.monotonic() - stop_started
            end_scenario(result)
            row = report(result)
            good &= not result["failures"] and row[6].split("/")[0] == row[6].split("/")[1]
            rows.append(row)
        # Oldest first: the backups the log rotated into (.5 to .1), then the log itself.
        logs = folder / "logs"
        files = [logs / f"mirrovane_server.log.{n}" for n in range(5, 0, -1)] + [logs / "mirrovane_server.log"]
        log = "".join(f.read_text(errors="replace") for f in files if f.exists())
        header = ["scenario", "probes", "failed", "p50 ms", "p99 ms", "max ms", "uploads 200", "upload ms",
                  "peak fds", "flood"]
        print(f"\nserver descriptor limit {args.nofile}; "
              + next((l.split("| ", 3)[3] for l in log.splitlines() if "Open file limit" in l), "?"))
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for row in rows:
            print("| " + " | ".join(row) + " |")
        # The server's own time for each upload, from its request lines: disk stalls show here.
        server_ms = [l.rsplit(" ", 1)[1] for l in log.splitlines() if " | http | " in l and " POST /upload " in l]
        print(f"\nserver-side upload times, in order: {' '.join(server_ms)}")
        warnings = [l for l in log.splitlines() if "| WARNING |" in l]
        kinds = {"accept failed": 0, "connection limit": 0, "other": 0}
        for line in warnings:
            kind = next((k for k in kinds if k in line), "other")
            kinds[kind] += 1
        print(f"WARNING lines: {len(warnings)} (accept failed {kinds['accept failed']}, "
              f"connection limit {kinds['connection limit']}, other {kinds['other']})")
        print(f"stop under flood: exit {code} after {stop_seconds:.2f} s, "
              f"'Server stopped' logged: {'Server stopped' in log}")
        good &= code == 0 and kinds["accept failed"] == 0
        proc = None
        sys.exit(0 if good else 1)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
