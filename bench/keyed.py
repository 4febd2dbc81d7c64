#!/usr/bin/env python3
"""Keyed uploads (Idempotency-Key) against unkeyed ones, and the server's memory over very many
keyed uploads; started by bench/run.sh --keyed. See bench/README.md."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench

SIZE = 100 * 1024       # the photo of the rate rows
SMALL = 64              # the photo of the long run: what is measured is the records, not the disk


def wrk_rows(args, url, work, label, size, key=None, count=None, duration=None):
    """One wrk run over args.conns connections; with a key, every request has a new one."""
    project = f"bench-{label}"
    body = work / f"body-{label}.bin"
    boundary = "----mirrovanekeyed" + os.urandom(8).hex()
    bench.build_body(body, os.urandom(size), project, boundary)
    cmd = ["wrk", "-t1", f"-c{args.conns}", f"-d{duration or args.duration}s", "--timeout", "120s",
           "-s", str(bench.HERE / "upload.lua"), url + "/upload", "--", str(body), boundary, "-",
           key or "-"]
    if count:
        cmd.append(str(count))
    wrk = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    for line in wrk.stdout:
        lines.append(line)
        if line.startswith("LIMIT reached"):
            wrk.send_signal(signal.SIGINT)  # wrk then ends its run and prints its summary
    wrk.wait()
    body.unlink()
    fields = [line for line in lines if line.startswith("BENCH ")]
    if wrk.returncode != 0 or not fields:
        sys.exit(f"wrk failed ({wrk.returncode}):\n{''.join(lines)}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in fields[0][6:].split())}
    r["ok"] = r["requests"] - r["non2xx"]
    r["rate"] = r["ok"] / (r["duration_us"] / 1e6)
    return r


class PhotoSweeper:
    """Removes the stored photos of a project while a long run goes on: the server never reads
    a photo again, and a million small files would take gigabytes of disk blocks."""

    def __init__(self, root, project):
        self.folder, self.stop, self.removed = root / project, threading.Event(), 0
        self.thread = threading.Thread(target=self._sweep, daemon=True)
        self.thread.start()

    def _sweep(self):
        while not self.stop.wait(2.0):
            if not self.folder.is_dir():
                continue
            for day in self.folder.iterdir():
                with os.scandir(day) as entries:
                    for entry in entries:
                        if entry.name.startswith("photo_"):
                            os.unlink(entry.path)
                            self.removed += 1

    def finish(self):
        self.stop.set()
        self.thread.join()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--count", type=int, default=100_000, help="keyed uploads of the long run")
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--duration", type=int, default=10, help="seconds of each rate row")
    ap.add_argument("--rounds", type=int, default=2, help="unkeyed/keyed row pairs, alternated")
    ap.add_argument("--server", type=Path, default=bench.HERE.parent / "build" / "mirrovane_server")
    args = ap.parse_args()
    if not args.server.is_file():
        sys.exit(f"no server binary at {args.server}; build it first (scripts/start.sh)")

    # SIGTERM should clean up like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = Path(tempfile.mkdtemp(prefix="mirrovane-keyed-"))
    proc = None
    try:
        proc, url, root = bench.start_server(args.server.resolve(), work)
        bench.warm_up(url)
        # Alternated, so that a disk that slows down or speeds up over the run weighs on both.
        rates = {"unkeyed": [], "keyed": []}
        for n in range(args.rounds):
            for mode in rates:
                print(f"-- {mode} 100 KiB x {args.conns}, {args.duration} s", file=sys.stderr, flush=True)
                r = wrk_rows(args, url, work, f"{mode}-{n}", SIZE, key=f"rate{n}" if mode == "keyed" else None)
                rates[mode].append(r["rate"])
                if r["non2xx"]:
                    print(f"   {r['non2xx']} non-2xx answers", file=sys.stderr)
                shutil.rmtree(root / f"bench-{mode}-{n}", ignore_errors=True)

        print(f"-- {args.count:,} keyed uploads of {SMALL} bytes x {args.conns}", file=sys.stderr, flush=True)
        sweeper = PhotoSweeper(root, "bench-long")
        watch = bench.RssWatch(proc.pid)
        started = time.monotonic()
        long_run = wrk_rows(args, url, work, "long", SMALL, key="long", count=args.count, duration=24 * 3600)
        seconds = time.monotonic() - started
        rss = watch.finish_mib()
        sweeper.finish()
        bench.stop_server(proc)
        records_mib = (work / "server" / "idempotency.sqlite3").stat().st_size / 2 ** 20
    finally:
        bench.stop_server(proc)
        shutil.rmtree(work, ignore_errors=True)

    unkeyed = sum(rates["unkeyed"]) / len(rates["unkeyed"])
    keyed = sum(rates["keyed"]) / len(rates["keyed"])
    print("| row | uploads/s | ratio to unkeyed |")
    print("|---|---|---|")
    print(f"| unkeyed 100 KiB x {args.conns} | {unkeyed:.1f} ({', '.join(f'{r:.1f}' for r in rates['unkeyed'])}) | 1.00x |")
    print(f"| keyed 100 KiB x {args.conns} | {keyed:.1f} ({', '.join(f'{r:.1f}' for r in rates['keyed'])}) | "
          f"{keyed / unkeyed:.2f}x{'' if keyed >= 0.8 * unkeyed else ' **below 0.8x**'} |")
    print(f"\nlong run: {long_run['ok']:,} keyed uploads answered 2xx ({long_run['non2xx']} other) in "
          f"{seconds:.0f} s, {long_run['ok'] / seconds:.0f}/s; peak RSS {rss:.1f} MiB"
          f"{'' if rss < 64 else ' **64 MiB or more**'}; records file {records_mib:.0f} MiB")
    return 0 if keyed >= 0.8 * unkeyed and rss < 64 and long_run["non2xx"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
