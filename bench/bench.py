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
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import probes

HERE = Path(__file__).resolve().parent
UNITS = {"": 1, "k": 1024, "m": 1024 ** 2, "g": 1024 ** 3}
SAMPLE = 5
DEVICE = "bench-dev"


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


def start_server(binary, work, users=None, preexec_fn=None, config=None, env=None):
    """Starts a copy of the server in work/server, storing into work/photos, with users as its
    users.json when given; preexec_fn runs in the child before the server does (to set its
    limits, say). config: keys that replace or add to config.json's; env: variables added to
    the server's environment."""
    folder, root = work / "server", work / "photos"
    folder.mkdir(parents=True)
    root.mkdir()
    # The server finds config.json beside its real path, so it must be a copy, not a link.
    exe = folder / "mirrovane_server"
    shutil.copy2(binary, exe)
    if users is not None:
        (folder / "users.json").write_text(users_json(users))
    port = free_port()
    (folder / "config.json").write_text(json.dumps({"upload_root": str(root), "port": port, **(config or {})}))
    log = open(folder / "stdout.log", "wb")
    proc = subprocess.Popen([str(exe)], cwd=folder, stdout=log, stderr=subprocess.STDOUT, preexec_fn=preexec_fn,
                            env={**os.environ, **(env or {})})
    # Over TLS the health check trusts any certificate: the benchmark only needs the server up.
    tls = "tls_cert_file" in (config or {})
    url = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
    context = ssl._create_unverified_context() if tls else None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server exited with {proc.returncode}:\n"
                     + (folder / "stdout.log").read_text(errors="replace")[-2000:])
        try:
            with urllib.request.urlopen(url + "/health", timeout=1, context=context) as r:
                if r.status == 200:
                    return proc, url, root
        except OSError:
            time.sleep(0.1)
    proc.terminate()
    sys.exit("server did not answer /health within 30 s")


def stop_server(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def users_json(entries):
    """users.json as the server writes it (LF line ends): with it, a known device sending
    the same names again needs no write."""
    users = [{"device_id": d, "username": u, "device_label": l} for d, u, l in entries]
    return json.dumps({"users": users}, indent=2, ensure_ascii=True)


def build_body(path, photo, project, boundary):
    head = "".join(
        f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
        for k, v in (("project", project), ("device_id", DEVICE),
                     ("username", "bench"), ("device_label", "bench")))
    head += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
             f'filename="IMG_0001.jpg"\r\nContent-Type: image/jpeg\r\n\r\n')
    with open(path, "wb") as f:
        f.write(head.encode())
        f.write(photo)
        f.write(f"\r\n--{boundary}--\r\n".encode())


def warm_up(url):
    """One small upload from the benchmark's device, so that the server has read its registry
    before the clock starts, as it has in any server that has run for a while."""
    boundary = "----mirrovanewarmup"
    path = Path(tempfile.mkstemp(prefix="warm-up-")[1])
    try:
        build_body(path, b"warm-up", "bench-warm-up", boundary)
        request = urllib.request.Request(url + "/upload", data=path.read_bytes(), method="POST", headers={
            "Content-Type": f"multipart/form-data; boundary={boundary}"})
        with urllib.request.urlopen(request, timeout=120) as r:
            if r.status != 200:
                sys.exit(f"warm-up upload answered {r.status}")
    finally:
        path.unlink()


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


def run_wrk(args, url, body, boundary, new_devices, conns):
    cmd = ["wrk", "-t1", f"-c{conns}", f"-d{args.duration}s", "--timeout", "120s",
           "-s", str(HERE / "upload.lua"), url + "/upload", "--", str(body), boundary]
    if new_devices:
        cmd.append(DEVICE)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + 300)
    m = re.search(r"^BENCH (.*)$", out.stdout, re.M)
    if out.returncode != 0 or not m:
        sys.exit(f"wrk failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}


def fmt_ms(us):
    return f"{us / 1000:.1f} ms" if us < 10_000_000 else f"{us / 1e6:.1f} s"


def measure(args, proc, url, root, work, label, size, new_devices=False, conns=None):
    """One wrk run of `size`-byte photos; returns its figures and the stored-photo check."""
    project = f"bench-{label}"
    photo_path, body = work / f"photo-{label}.jpg", work / f"body-{label}.bin"
    photo = os.urandom(size)
    photo_path.write_bytes(photo)
    boundary = "----mirrovanebench" + os.urandom(8).hex()
    build_body(body, photo, project, boundary)
    del photo

    watch = RssWatch(proc.pid)
    r = run_wrk(args, url, body, boundary, new_devices, conns or args.conns[0])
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
    return {"answers": r["requests"], "ok": ok, "rate": ok / secs, "mbs": ok * size / secs / 1e6, "p50": r["p50_us"],
            "p99": r["p99_us"], "rss": rss, "verified": verified, "good": good, "notes": notes}


def size_rows(args, work):
    print("-- probes: one flushed file at a time, 8 durable writers, one large flushed file", file=sys.stderr)
    probe = probes.measure_all(work)
    proc = None
    try:
        proc, url, root = start_server(args.server.resolve(), work)
        rows, all_good, notes = [], True, []
        for label, size in args.sizes:
            for conns in args.conns:
                print(f"-- {label}: {conns} connections for {args.duration} s", file=sys.stderr)
                m = measure(args, proc, url, root, work, f"{label}-c{conns}", size, conns=conns)
                # Small photos are judged by files per second against 8 durable writers and, over
                # one connection, by latency against one flushed file; large ones by MB/s against
                # the disk's own write speed (a server that flushes cannot beat it for long).
                rate, mbs, p50 = f"{m['rate']:.1f}", f"{m['mbs']:.1f}", fmt_ms(m["p50"])
                if size <= 1024 ** 2:
                    rate += f" ({m['rate'] / probe['durable_files_per_s']:.2f}x)"
                    if conns == 1:
                        p50 += f" ({m['p50'] / 1000 / probe['single_p50_ms']:.2f}x)"
                else:
                    mbs += f" ({m['mbs'] / probe['disk_mb_per_s']:.2f}x)"
                rows.append([label, str(conns), rate, mbs, p50, fmt_ms(m["p99"]), f"{m['rss']:.1f}",
                             m["verified"] + ("" if m["good"] else " **FAIL**")])
                all_good &= m["good"]
                notes += [f"{label} x {conns}: {n}" for n in m["notes"]]
    finally:
        stop_server(proc)
    notes.append(f"probes: 8 durable writers x 100 KiB {probe['durable_files_per_s']:.0f} files/s; "
                 f"one 100 KiB file written, flushed, folder flushed p50 {probe['single_p50_ms']:.2f} ms; "
                 f"one 512 MiB file written and flushed {probe['disk_mb_per_s']:.0f} MB/s. "
                 "A ratio beside a figure is to the probe it is judged by.")
    head = ["size", "conns", "uploads/s", "MB/s", "p50", "p99", "peak RSS MiB", "verified"]
    return head, rows, all_good, notes


def registry_rows(args, work):
    """For each registry size a fresh server with that many devices in users.json, once with
    a known device sending every photo and once with a new device for every photo."""
    label, size = args.registry_photo
    results, all_good, notes = {}, True, []
    for devices in args.registry:
        for mode in ("known", "new"):
            seed = [(f"seed-{i:06d}", f"user {i}", f"Cam-{i % 97}") for i in range(devices)]
            if mode == "known" and devices:
                seed[-1] = (DEVICE, "bench", "bench")
            row_work = work / f"registry-{devices}-{mode}"
            print(f"-- {devices} devices, {mode} device: {label} photos, {args.conns[0]} connections "
                  f"for {args.duration} s", file=sys.stderr)
            users = row_work / "server" / "users.json"
            proc = None
            try:
                proc, url, root = start_server(args.server.resolve(), row_work, seed)
                warm_up(url)
                seeded = users.stat()
                m = measure(args, proc, url, root, row_work, label, size, new_devices=mode == "new")
            finally:
                stop_server(proc)
            # Every 2xx answer registered its device before storing the photo.
            entries = len(json.loads(users.read_text())["users"])
            # The warm-up registered the benchmark's device, a new one in the "new" rows.
            expected = max(devices, 1) if mode == "known" else devices + m["ok"] + 1
            m["entries"] = f"{entries:,}"
            if mode == "known" and devices:
                after = users.stat()
                same = (after.st_ino, after.st_mtime_ns) == (seeded.st_ino, seeded.st_mtime_ns)
                m["entries"] += ", file untouched" if same else ", file rewritten"
            if entries < expected or (mode == "known" and entries != expected):
                m["entries"] += f", expected {expected:,} **FAIL**"
                m["good"] = False
            results[devices, mode] = m
            all_good &= m["good"]
            notes += [f"{devices} {mode}: {n}" for n in m["notes"]]
            shutil.rmtree(row_work, ignore_errors=True)

    def beside(value, base, text):
        return f"{text} ({value / base:.2f}x)" if base else f"{text} (-)"

    rows = []
    for (devices, mode), m in results.items():
        # Each figure beside its ratio to the smallest registry of the same column.
        base = results[args.registry[0], mode]
        p50 = beside(m["p50"], base["p50"], fmt_ms(m["p50"])) if m["answers"] else "no answer"
        p99 = fmt_ms(m["p99"]) if m["answers"] else "no answer"
        rows.append([f"{devices:,}", mode, beside(m["rate"], base["rate"], f"{m['rate']:.1f}"), p50, p99,
                     beside(m["rss"], base["rss"], f"{m['rss']:.1f}"), m["entries"],
                     m["verified"] + ("" if m["good"] else " **FAIL**")])
    head = ["devices", "device", "uploads/s", "p50", "p99", "peak RSS MiB", "entries after", "verified"]
    return head, rows, all_good, notes


def print_table(head, rows, notes):
    """A Markdown table, then each note as a paragraph of its own."""
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    for n in notes:
        print(f"\nnote: {n}")


def parse_with_server(ap):
    """Adds --server to ap and parses the command line; stops when there is no server binary.
    SIGTERM then cleans up as Ctrl-C does."""
    ap.add_argument("--server", type=Path, default=HERE.parent / "build" / "mirrovane_server")
    args = ap.parse_args()
    if not args.server.is_file():
        sys.exit(f"no server binary at {args.server}; build it first (scripts/start.sh)")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return args


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sizes", default="100k,4m,32m",
                    type=lambda s: [parse_size(x) for x in s.split(",") if x.strip()])
    ap.add_argument("--registry", nargs="?", const="0,1000,100000", default=None,
                    type=lambda s: sorted(int(x) for x in s.split(",") if x.strip()),
                    help="instead of photo sizes, registry sizes (devices in users.json; "
                         "default 0,1000,100000), each with a known and a new device")
    ap.add_argument("--registry-photo", default="100k", type=parse_size,
                    help="photo size for the registry rows")
    ap.add_argument("--conns", default=[8], type=lambda s: [int(x) for x in s.split(",") if x.strip()],
                    help="connections, comma-separated: each size is run with each (e.g. 8,1)")
    ap.add_argument("--duration", type=int, default=10, help="seconds per row")
    args = parse_with_server(ap)
    work = Path(tempfile.mkdtemp(prefix="mirrovane-bench-"))
    try:
        rows_of = registry_rows if args.registry else size_rows
        head, rows, all_good, notes = rows_of(args, work)
        print_table(head, rows, notes)
        return 0 if all_good else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
