#!/usr/bin/env python3
"""Resumable uploads (tus and the HTTP draft) against POST /upload, the memory of many partial
uploads, and POST /upload against the server from before resumable uploads; started by
bench/run.sh --resumable. See bench/README.md."""
import argparse
import base64
import filecmp
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench

MIB = 1024 ** 2
SMALL = 100 * 1024  # the photo of the before/after rows
PROJECT = "bench-whole"
BOUNDARY = "----mirrovaneresumable"
RETRIES = 5


def metadata(project):
    fields = {"project": project, "device_id": bench.DEVICE, "username": "bench", "device_label": "bench",
              "filename": "IMG_0001.jpg"}
    return ",".join(f"{k} {base64.b64encode(v.encode()).decode()}" for k, v in fields.items())


class Response(http.client.HTTPResponse):
    """http.client takes any interim answer but 100 for the final one: the draft's
    104 Upload Resumption Supported comes before POST /upload's own answer."""

    def _read_status(self):
        while True:
            version, status, reason = super()._read_status()
            if status >= 200 or status in (100, 101):
                return version, status, reason
            http.client.parse_headers(self.fp)


class Connection(http.client.HTTPConnection):
    response_class = Response


class Client:
    """One keep-alive connection; every answer is read whole and checked, and the run stops at
    the first one that is not what the protocol promises. An append answered 423 (the upload
    still held by the request before it) is sent again on a new connection, as a tus client
    retries: at once, then after the Retry-After the server asks for; each 423 is counted in
    `locked`."""

    def __init__(self, url):
        self.host, self.locked = url.removeprefix("http://"), 0
        self.conn = Connection(self.host, timeout=300)

    def call(self, method, path, expect, body=None, headers=None):
        for attempt in range(RETRIES):
            self.conn.request(method, path, body=body, headers=headers or {})
            r = self.conn.getresponse()
            text = r.read()
            if r.status != 423 or method != "PATCH":
                break
            self.locked += 1
            if attempt:
                time.sleep(float(r.getheader("Retry-After", "1")))
            self.conn.close()
            self.conn = Connection(self.host, timeout=300)
        if r.status != expect:
            sys.exit(f"{method} {path} answered {r.status}, expected {expect}: {text[:300]!r} {r.getheaders()}")
        return r, text

    def close(self):
        self.conn.close()


def send_post(client, form, _project):  # the form names its project itself
    _, text = client.call("POST", "/upload", 200, form, {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    return json.loads(text)["saved_as"]


def send_tus(client, photo, project):
    r, _ = client.call("POST", "/files/", 201, headers={
        "Tus-Resumable": "1.0.0", "Upload-Length": str(len(photo)), "Upload-Metadata": metadata(project)})
    location = r.getheader("Location")
    r, _ = client.call("PATCH", location, 204, photo, {
        "Tus-Resumable": "1.0.0", "Upload-Offset": "0", "Content-Type": "application/offset+octet-stream"})
    if r.getheader("Upload-Offset") != str(len(photo)):
        sys.exit(f"PATCH {location} answered Upload-Offset {r.getheader('Upload-Offset')}, expected {len(photo)}")
    return location


def send_draft(client, photo, project):
    _, text = client.call("POST", "/upload", 200, photo, {
        "Upload-Draft-Interop-Version": "6", "Upload-Complete": "?1", "Content-Type": "application/octet-stream",
        "Upload-Metadata": metadata(project)})
    return json.loads(text)["saved_as"]


SENDERS = {"POST /upload": send_post, "tus": send_tus, "draft": send_draft}


def whole_rows(args, work):
    """A photo sent whole by each path in turn, over one keep-alive connection per path; the
    order turns each round, so that a disk that speeds up or slows down weighs on all."""
    label, size = args.size
    photo_path = work / "photo.jpg"
    photo_path.write_bytes(os.urandom(size))
    photo = photo_path.read_bytes()
    bench.build_body(work / "form.bin", photo, PROJECT, BOUNDARY)
    bodies = {"POST /upload": (work / "form.bin").read_bytes(), "tus": photo, "draft": photo}
    proc = None
    try:
        proc, url, root = bench.start_server(args.server.resolve(), work / "whole")
        bench.warm_up(url)
        clients = {path: Client(url) for path in SENDERS}
        rates = {path: [] for path in SENDERS}
        for n in range(args.rounds):
            order = list(SENDERS)[n % len(SENDERS):] + list(SENDERS)[:n % len(SENDERS)]
            for path in order:
                locked, started = clients[path].locked, time.perf_counter()
                saved = SENDERS[path](clients[path], bodies[path], PROJECT)
                rates[path].append((size / (time.perf_counter() - started) / 1e6, clients[path].locked > locked))
                if path == "tus":  # a tus client reads where its photo went once the upload is whole
                    _, text = clients[path].call("GET", saved, 200, headers={"Tus-Resumable": "1.0.0"})
                    saved = json.loads(text)["saved_as"]
                stored = root / saved
                if not stored.is_file() or stored.stat().st_size != size or not filecmp.cmp(stored, photo_path, False):
                    sys.exit(f"{path}: {saved} is not the photo sent")
                stored.unlink()
            print(f"-- round {n + 1}: " + ", ".join(f"{p} {rounds(rates[p][-1:])} MB/s" for p in SENDERS),
                  file=sys.stderr, flush=True)
        for client in clients.values():
            client.close()
    finally:
        bench.stop_server(proc)
    post = clean_median(rates["POST /upload"])
    rows = [[f"{label} {path}", f"{clean_median(r):.0f} ({rounds(r)})", f"{clean_median(r) / post:.2f}x"]
            for path, r in rates.items()]
    return ["row", "MB/s median (each round)", "ratio to POST /upload"], rows, locked_note(clients.values())


def rounds(rates):
    """Each round's MB/s; * marks one whose append was sent twice (after a 423)."""
    return ", ".join(f"{x:.0f}{'*' if again else ''}" for x, again in rates)


def clean_median(rates):
    """The median of the rounds sent once: a photo sent twice measures the retry, not the path.
    A median, as one round that met a busy disk on a shared machine would move a mean."""
    once = [x for x, again in rates if not again]
    return statistics.median(once or [x for x, _ in rates])


def open_partials(url, count, size, sent, threads=8):
    """count tus uploads of `size` bytes, each created and then given its first `sent` bytes, over
    `threads` connections; returns their locations and clients."""
    chunk, locations, failures, lock = os.urandom(sent), [], [], threading.Lock()
    clients = [Client(url) for _ in range(threads)]

    def one_connection(client, share):
        try:
            for _ in range(share):
                r, _ = client.call("POST", "/files/", 201, headers={
                    "Tus-Resumable": "1.0.0", "Upload-Length": str(size), "Upload-Metadata": metadata("bench-partial")})
                location = r.getheader("Location")
                client.call("PATCH", location, 204, chunk, {
                    "Tus-Resumable": "1.0.0", "Upload-Offset": "0", "Content-Type": "application/offset+octet-stream"})
                with lock:
                    locations.append(location)
        except SystemExit as e:  # a thread's exit would end only the thread, and silently
            failures.append(str(e))
        client.close()

    workers = [threading.Thread(target=one_connection, args=(c, count // threads + (i < count % threads)))
               for i, c in enumerate(clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if failures:
        sys.exit("\n".join(failures))
    return locations, clients


def partial_rows(args, work):
    """Peak memory before and after args.partials uploads of 2 MiB are left half sent."""
    proc = None
    try:
        proc, url, root = bench.start_server(args.server.resolve(), work / "partial")
        bench.warm_up(url)
        # One resumable upload seen through, so that what is counted is the partial uploads alone.
        client = Client(url)
        send_tus(client, os.urandom(MIB), "bench-warm-up")
        client.close()
        before = bench.proc_kib(proc.pid, "VmHWM") / 1024
        started = time.monotonic()
        locations, clients = open_partials(url, args.partials, 2 * MIB, MIB)
        seconds = time.monotonic() - started
        after = bench.proc_kib(proc.pid, "VmHWM") / 1024
        rss = bench.proc_kib(proc.pid, "VmRSS") / 1024
        client = Client(url)
        for location in locations:
            r, _ = client.call("HEAD", location, 200, headers={"Tus-Resumable": "1.0.0"})
            if (r.getheader("Upload-Offset"), r.getheader("Upload-Length")) != (str(MIB), str(2 * MIB)):
                sys.exit(f"HEAD {location}: Upload-Offset {r.getheader('Upload-Offset')}, "
                         f"Upload-Length {r.getheader('Upload-Length')}")
        client.close()
        kept = [p for p in (root / ".uploads").iterdir() if p.suffix != ".json" and p.stat().st_size == MIB]
    finally:
        bench.stop_server(proc)
    growth = after - before
    row = [f"{args.partials:,} x 1 of 2 MiB", f"{seconds:.1f} s", f"{before:.1f}", f"{after:.1f}", f"{rss:.1f}",
           f"{growth:.1f}{'' if growth < 16 else ' **16 MiB or more**'}", f"{len(kept):,}"]
    head = ["partial uploads", "opened in", "peak RSS before MiB", "peak RSS after MiB", "RSS after MiB",
            "growth MiB", "1 MiB files kept"]
    notes = locked_note(clients)
    if growth >= 16:
        notes.append("peak RSS grew by 16 MiB or more **FAIL**")
    if len(kept) != args.partials:
        notes.append(f"{len(kept)} files of 1 MiB kept for {args.partials} partial uploads **FAIL**")
    return head, [row], notes


def before_after_rows(args, work):
    """100 KiB photos over args.conns connections through each server in turn, both running."""
    servers, results = {"before": args.before, "now": args.server}, {}
    procs = {}
    try:
        for name, binary in servers.items():
            procs[name] = bench.start_server(binary.resolve(), work / name)
            bench.warm_up(procs[name][1])
            results[name] = []
        for n in range(args.rounds_small):
            # Each server goes first every other round, so that neither always meets a warmer disk.
            for name in list(procs)[::1 if n % 2 == 0 else -1]:
                proc, url, root = procs[name]
                print(f"-- {name}: 100 KiB x {args.conns}, {args.duration} s", file=sys.stderr, flush=True)
                m = bench.measure(args, proc, url, root, work / name, f"{name}-{n}", SMALL, conns=args.conns)
                if not m["good"] or m["notes"]:
                    sys.exit(f"{name}: {m['verified']} {m['notes']}")
                results[name].append(m["rate"])
    finally:
        for proc, _, _ in procs.values():
            bench.stop_server(proc)
    before = statistics.mean(results["before"])
    rows = [[f"100k x {args.conns} {name}", f"{statistics.mean(r):.1f} ({', '.join(f'{x:.1f}' for x in r)})",
             f"{statistics.mean(r) / before:.2f}x"] for name, r in results.items()]
    slow = statistics.mean(results["now"]) < 0.95 * before
    return (["row", "uploads/s mean (each round)", "ratio to before"], rows,
            ["POST /upload is more than 5% slower than before **FAIL**"] if slow else [])


def locked_note(clients):
    """The 423 answers to appends although the request before them on the upload had been answered."""
    locked = sum(c.locked for c in clients)
    return [f"{locked} answers 423 (upload in use) to appends sent right after the answer to the request before "
            "them on the same upload; each sent again **FAIL**"] if locked else []


def table(head, rows, notes):
    bench.print_table(head, rows, notes)
    print(flush=True)
    return not notes


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--size", default="32m", type=bench.parse_size, help="photo sent whole by each path")
    ap.add_argument("--rounds", type=int, default=8, help="rounds of the whole-photo rows")
    ap.add_argument("--partials", type=int, default=1000, help="partial uploads left open")
    ap.add_argument("--before", type=Path, help="a server built before resumable uploads; without it, no "
                                                "before/after rows")
    ap.add_argument("--conns", type=int, default=8, help="connections of the before/after rows")
    ap.add_argument("--duration", type=int, default=10, help="seconds of each before/after row")
    ap.add_argument("--rounds-small", type=int, default=4, help="before/after row pairs, alternated")
    args = bench.parse_with_server(ap)
    if args.before and not args.before.is_file():
        sys.exit(f"no server binary at {args.before}")
    work = Path(tempfile.mkdtemp(prefix="mirrovane-resumable-"))
    try:
        parts = [whole_rows, partial_rows] + ([before_after_rows] if args.before else [])
        good = [table(*rows_of(args, work)) for rows_of in parts]
        return 0 if all(good) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
