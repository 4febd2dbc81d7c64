#!/usr/bin/env python3
"""Slow-fleet benchmark for mirrovane_server: N devices upload one photo each at the same time,
each sending its body in small pieces spaced out in time, as phones on a weak signal do. Prints
peak memory per upload in flight and GET /health latency from a separate process. Started by
bench/run.sh --fleet; see bench/README.md."""
import argparse
import multiprocessing
import os
import random
import resource
import selectors
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench import RssWatch, parse_size, parse_with_server, proc_kib, start_server, stop_server
from descriptors import health, percentile

HERE = Path(__file__).resolve().parent
HOST = "127.0.0.1"
PROJECT = "fleet"
# Peak RSS goals for these fleet sizes; other sizes are printed without a goal.
GOALS_MIB = {4000: 160, 10000: 384}
IN_FLIGHT, PEAK_IN_FLIGHT, ANSWERED_200, OTHER_ANSWERS, LOST = range(5)


def request_bytes(photo, boundary):
    body = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                   for k, v in (("project", PROJECT), ("device_id", "fleet-dev"), ("device_label", "fleet")))
    body = (body + f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="IMG.jpg"\r\n'
            f'Content-Type: image/jpeg\r\n\r\n').encode() + photo + f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /upload HTTP/1.1\r\nHost: fleet\r\nConnection: close\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def drive(port, devices, request, piece, interval, ramp, counts, deadline):
    """Runs `devices` uploads of `request`: each connects, then sends a piece of piece[0] to
    piece[1] bytes every `interval` seconds, and reads its answer. Connections open spread over
    `ramp` seconds. Runs in its own process; counts go to the shared array."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    view = memoryview(request)
    state = {}  # socket -> [bytes sent, next send time, answer so far]
    start = time.monotonic()
    opened = 0

    def finish(s, outcome):
        sel.unregister(s)
        s.close()
        del state[s]
        with counts.get_lock():
            counts[IN_FLIGHT] -= 1
            counts[outcome] += 1

    while (opened < devices or state) and time.monotonic() < deadline:
        now = time.monotonic()
        due = min(devices, int(devices * (now - start) / ramp) + 1) if ramp else devices
        while opened < due:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, port))
            sel.register(s, selectors.EVENT_READ)
            state[s] = [0, now + random.uniform(0, interval), b""]
            opened += 1
            with counts.get_lock():
                counts[IN_FLIGHT] += 1
                counts[PEAK_IN_FLIGHT] = max(counts[PEAK_IN_FLIGHT], counts[IN_FLIGHT])
        for key, _ in sel.select(timeout=0.005):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                state[s][2] += data
                continue
            answer = state[s][2]
            finish(s, ANSWERED_200 if answer.startswith(b"HTTP/1.1 200 ") else OTHER_ANSWERS if answer else LOST)
        now = time.monotonic()
        for s, st in list(state.items()):
            if st[0] >= len(request) or now < st[1]:
                continue
            try:
                st[0] += s.send(view[st[0]:st[0] + random.randint(*piece)])
            except BlockingIOError:
                pass
            except OSError:
                finish(s, LOST)
                continue
            st[1] = now + interval
    for s in list(state):
        finish(s, LOST)


def probe_health(port, interval, stop, latencies):
    """GET /health on a new connection every `interval` seconds until stopped."""
    while not stop.is_set():
        problem, seconds = health(port, 5.0)
        latencies.append(-1.0 if problem else seconds)
        time.sleep(interval)


def run_fleet(args, devices, photo):
    work = Path(tempfile.mkdtemp(prefix="mirrovane-fleet-"))
    proc = None
    try:
        # The server raises its soft descriptor limit to the hard one by itself.
        proc, url, root = start_server(args.server.resolve(), work)
        port = int(url.rsplit(":", 1)[1])
        time.sleep(0.5)
        idle_mib = proc_kib(proc.pid, "VmRSS") / 1024
        counts = multiprocessing.Array("q", 5)
        request = request_bytes(photo, "----mirrovanefleet" + os.urandom(8).hex())
        stop = multiprocessing.Event()
        latencies = multiprocessing.Manager().list()
        prober = multiprocessing.Process(target=probe_health, args=(port, args.probe_interval, stop, latencies))
        prober.start()
        watch = RssWatch(proc.pid)
        started = time.monotonic()
        deadline = started + args.timeout
        share = [devices // args.drivers + (i < devices % args.drivers) for i in range(args.drivers)]
        drivers = [multiprocessing.Process(target=drive, args=(port, n, request, args.piece, args.interval,
                                                               args.ramp, counts, deadline)) for n in share]
        for d in drivers:
            d.start()
        for d in drivers:
            d.join(args.timeout + 30)
        seconds = time.monotonic() - started
        rss_mib = watch.finish_mib()
        stop.set()
        prober.join(30)
        stored = sorted((root / PROJECT).glob("*/photo_*"))
        whole = sum(p.stat().st_size == len(photo) and p.read_bytes() == photo for p in stored)
        lat = [x for x in latencies if x >= 0]
        return {"devices": devices, "answered": counts[ANSWERED_200], "other": counts[OTHER_ANSWERS],
                "lost": counts[LOST], "stored": len(stored), "whole": whole, "peak": counts[PEAK_IN_FLIGHT],
                "rss": rss_mib, "idle": idle_mib, "seconds": seconds, "probes": len(latencies),
                "probe_failures": len(latencies) - len(lat), "lat": lat}
    finally:
        stop_server(proc)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--devices", default="4000", type=lambda s: [int(x) for x in s.split(",") if x.strip()],
                    help="fleet sizes, comma-separated (each run on a fresh server)")
    ap.add_argument("--photo", default="256k", type=parse_size)
    ap.add_argument("--piece", default="8k-16k", type=lambda s: tuple(parse_size(x)[1] for x in s.split("-")),
                    help="size range of each piece a device sends")
    ap.add_argument("--interval", type=float, default=0.1, help="seconds between a device's pieces")
    ap.add_argument("--ramp", type=float, default=2.0, help="seconds over which the devices connect")
    ap.add_argument("--drivers", type=int, default=2, help="processes the devices are spread over")
    ap.add_argument("--probe-interval", type=float, default=0.02, help="seconds between /health probes")
    ap.add_argument("--timeout", type=float, default=300, help="seconds a fleet may take in all")
    args = parse_with_server(ap)
    photo = os.urandom(args.photo[1])

    rows, good = [], True
    for devices in args.devices:
        print(f"-- {devices} devices, {args.photo[0]} photos in {args.piece[0]}-{args.piece[1]} byte pieces "
              f"every {args.interval} s", file=sys.stderr)
        r = run_fleet(args, devices, photo)
        goal = GOALS_MIB.get(devices)
        rss = f"{r['rss']:.1f}" + (f" ({r['rss'] / goal:.2f}x of {goal})" if goal else "")
        per_upload = (r["rss"] - r["idle"]) * 1024 / max(1, r["peak"])
        lat = r["lat"] or [float("nan")]
        ok = r["answered"] == devices and r["whole"] == r["stored"] >= r["answered"] and not r["probe_failures"]
        good &= ok and (goal is None or r["rss"] < goal)
        rows.append([f"{devices:,}", args.photo[0], f"{r['answered']:,}", f"{r['whole']:,}/{r['stored']:,}",
                     f"{r['peak']:,}", rss, f"{r['idle']:.1f}", f"{per_upload:.1f}",
                     f"{statistics.median(lat) * 1000:.1f} / {percentile(lat, 0.99) * 1000:.1f} / "
                     f"{max(lat) * 1000:.1f}", f"{r['probe_failures']}/{r['probes']}", f"{r['seconds']:.1f}"
                     + ("" if ok else " **FAIL**")])
        if r["other"] or r["lost"]:
            print(f"note: {devices} devices: {r['other']} answers other than 200, {r['lost']} connections lost")
    head = ["devices", "photo", "answered 200", "whole/stored", "peak in flight", "peak RSS MiB", "idle RSS MiB",
            "KiB per upload in flight", "/health p50 / p99 / max ms", "probes failed", "seconds"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    load = os.getloadavg()
    print(f"\nnote: load average at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
