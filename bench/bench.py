#!/usr/bin/env python3
"""Upload throughput benchmark for mirrovane_server; started by bench/run.sh."""
import argparse
import filecmp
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
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
UNITS = {"": 1, "k": 1024, "m": 1024 ** 2, "g": 1024 ** 3}
SAMPLE = 5


def parse_size(text):
    m = re.fullmatch(r"(\d+)([kmg]?)", text.strip().lower())
    if not m:
        raise argparse.ArgumentTypeError(f"bad size {text!r} (use e.g. 100k, 4m)")
    return text.strip().lower(), int(m.group(1)) * UNITS[m.group(2)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssWatch:
    """Peak resident memory of one run. VmHWM (reset first) catches spikes between polls;
    polling VmRSS still gives a figure where the kernel refuses the reset."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        try:
            Path(f"/proc/{pid}/clear_refs").write_text("5")
            self.reset = True
        except OSError:
            self.reset = False
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        while not self.stop.wait(0.05):
            self.peak = max(self.peak, proc_kib(self.pid, "VmRSS"))

    def finish_mib(self):
        self.stop.set()
        self.thread.join()
        if self.reset:
            self.peak = max(self.peak, proc_kib(self.pid, "VmHWM"))
        return self.peak / 1024


def start_server(binary, work, preexec_fn=None):
    """Starts a copy of the server in work/server, storing into work/photos; preexec_fn runs in
    the child before the server does (to set its limits, say)."""
    folder, root = work / "server", work / "photos"
    folder.mkdir()
    root.mkdir()
    # The server finds config.json beside its real path, so it must be a copy, not a link.
    exe = folder / "mirrovane_server"
    shutil.copy2(binary, exe)
    port = free_port()
    (folder / "config.json").write_text(json.dumps({"upload_root": str(root), "port": port}))
    log = open(folder / "stdout.log", "wb")
    proc = subprocess.Popen([str(exe)], cwd=folder, stdout=log, stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
    url = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server exited with {proc.returncode}:\n"
                     + (folder / "stdout.log").read_text(errors="replace")[-2000:])
        try:
            with urllib.request.urlopen(url + "/health", timeout=1) as r:
                if r.status == 200:
                    return proc, url, root
        except OSError:
            time.sleep(0.1)
    proc.terminate()
    sys.exit("server did not answer /health within 30 s")


def build_body(path, photo, project, boundary):
    head = "".join(
        f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
        for k, v in (("project", project), ("device_id", "bench-dev"),
                     ("username", "bench"), ("device_label", "bench")))
    head += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
             f'filename="IMG_0001.jpg"\r\nContent-Type: image/jpeg\r\n\r\n')
    with open(path, "wb") as f:
        f.write(head.encode())
        f.write(photo)
        f.write(f"\r\n--{boundary}--\r\n".encode())


def stored_photos(root, project):
    return sorted((root / project).glob("*/photo_*"))


def settle(root, project):
    """wrk stops mid-flight; the server may still be storing bodies it already received, and
    counting before that ends would report photos as missing or short."""
    last, stable_since, deadline = None, time.monotonic(), time.monotonic() + 60
    while time.monotonic() < deadline:
        now = [(p.name, p.stat().st_size) for p in stored_photos(root, project)]
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= 1.0:
            return
        time.sleep(0.2)


def run_wrk(args, url, body, boundary):
    cmd = ["wrk", "-t1", f"-c{args.conns}", f"-d{args.duration}s", "--timeout", "120s",
           "-s", str(HERE / "upload.lua"), url + "/upload", "--", str(body), boundary]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + 300)
    m = re.search(r"^BENCH (.*)$", out.stdout, re.M)
    if out.returncode != 0 or not m:
        sys.exit(f"wrk failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}


def fmt_ms(us):
    return f"{us / 1000:.1f} ms" if us < 10_000_000 else f"{us / 1e6:.1f} s"


def bench_size(args, proc, url, root, work, label, size):
    project = f"bench-{label}"
    photo_path, body = work / f"photo-{label}.jpg", work / f"body-{label}.bin"
    photo = os.urandom(size)
    photo_path.write_bytes(photo)
    boundary = "----mirrovanebench" + os.urandom(8).hex()
    build_body(body, photo, project, boundary)
    del photo

    watch = RssWatch(proc.pid)
    r = run_wrk(args, url, body, boundary)
    rss = watch.finish_mib()
    settle(root, project)

    ok = r["requests"] - r["non2xx"]
    secs = r["duration_us"] / 1e6
    stored = stored_photos(root, project)
    sized = [p for p in stored if p.stat().st_size == size]
    sample = random.sample(sized, min(SAMPLE, len(sized)))
    same = sum(filecmp.cmp(p, photo_path, shallow=False) for p in sample)
    print(f"   {r['requests']} answers, {ok} 2xx, {len(stored)} stored", file=sys.stderr)
    verified = f"{len(sized)}/{len(stored)} sized, {same}/{len(sample)} identical"
    good = len(stored) >= ok and len(sized) == len(stored) and same == len(sample)
    if len(stored) < ok:
        verified += f", only {len(stored)} stored for {ok} 2xx"
    notes = []
    if r["non2xx"]:
        notes.append(f"{r['non2xx']} non-2xx answers")
    errs = {k: r[k] for k in ("connect", "read", "write", "timeout") if r[k]}
    if errs:
        notes.append("socket errors " + ", ".join(f"{k} {v}" for k, v in errs.items()))

    # Free the disk before the next size: 32 MB photos at full speed add up quickly.
    shutil.rmtree(root / project, ignore_errors=True)
    body.unlink()
    photo_path.unlink()
    row = [label, str(args.conns), f"{ok / secs:.1f}", f"{ok * size / secs / 1e6:.1f}",
           fmt_ms(r["p50_us"]), fmt_ms(r["p99_us"]), f"{rss:.1f}",
           verified + ("" if good else " **FAIL**")]
    return row, good, notes


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sizes", default="100k,4m,32m",
                    type=lambda s: [parse_size(x) for x in s.split(",") if x.strip()])
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--duration", type=int, default=10, help="seconds per size")
    ap.add_argument("--server", type=Path, default=HERE.parent / "build" / "mirrovane_server")
    args = ap.parse_args()
    if not args.server.is_file():
        sys.exit(f"no server binary at {args.server}; build it first (scripts/start.sh)")

    # SIGTERM should clean up like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = Path(tempfile.mkdtemp(prefix="mirrovane-bench-"))
    proc = None
    try:
        proc, url, root = start_server(args.server.resolve(), work)
        rows, all_good, notes = [], True, []
        for label, size in args.sizes:
            print(f"-- {label}: {args.conns} connections for {args.duration} s", file=sys.stderr)
            row, good, extra = bench_size(args, proc, url, root, work, label, size)
            rows.append(row)
            all_good &= good
            notes += [f"{label}: {n}" for n in extra]
        head = ["size", "conns", "uploads/s", "MB/s", "p50", "p99", "peak RSS MiB", "verified"]
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join("---" for _ in head) + "|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        for n in notes:
            print(f"\nnote: {n}")
        return 0 if all_good else 1
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
