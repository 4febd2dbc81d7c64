#!/usr/bin/env python3
"""Uploads through the server into the object store against PutObject straight to it, in one
run, and the server's memory with many large uploads in flight; started by bench/run.sh --s3.
Needs the gateway's settings (MIRROVANE_TEST_S3_*) in the environment. See bench/README.md."""
import argparse
import base64
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench


def probe(args):
    """objects/s and MB/s of 8 writers doing PutObject straight to the gateway, per size."""
    sizes = ",".join(label for label, _ in args.sizes)
    out = subprocess.run([str(args.probe), "--sizes", sizes, "--writers", str(args.conns),
                          "--duration", str(args.duration)], capture_output=True, text=True, check=True)
    print(out.stdout, file=sys.stderr)
    rows = {}
    for line in out.stdout.splitlines():
        m = re.match(r"\s*(\w+)\s+([\d.]+)\s+([\d.]+)\s", line)
        if m and m.group(1) in sizes.split(","):
            rows[m.group(1)] = float(m.group(2)), float(m.group(3))
    return rows


def remove_prefix(args, prefix):
    """What the server stored below its prefix goes again, so that runs never fill the gateway."""
    subprocess.run([str(args.probe), "--remove", prefix], capture_output=True, text=True, check=True)


def run_wrk(url, body, boundary, conns, duration):
    out = subprocess.run(["wrk", "-t1", f"-c{conns}", f"-d{duration}s", "--timeout", "300s",
                          "-s", str(bench.HERE / "upload.lua"), url + "/upload", "--", str(body), boundary],
                         capture_output=True, text=True, timeout=duration + 600)
    m = re.search(r"^BENCH (.*)$", out.stdout, re.M)
    if out.returncode != 0 or not m:
        sys.exit(f"wrk failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["ok"] = r["requests"] - r["non2xx"]
    return r


def through_server(args, proc, url, work, label, size, conns, duration):
    body = work / f"body-{label}.bin"
    boundary = "----mirrovanes3" + os.urandom(8).hex()
    bench.build_body(body, os.urandom(size), f"bench-{label}", boundary)
    watch = bench.RssWatch(proc.pid)
    r = run_wrk(url, body, boundary, conns, duration)
    r["rss"] = watch.finish_mib()
    body.unlink()
    secs = r["duration_us"] / 1e6
    r["rate"], r["mbs"] = r["ok"] / secs, r["ok"] * size / secs / 1e6
    return r


def probe_one(args, label):
    """PutObject of one object of that size at a time: objects/s."""
    out = subprocess.run([str(args.probe), "--sizes", label, "--writers", "1", "--duration", str(args.duration)],
                         capture_output=True, text=True, check=True)
    print(out.stdout, file=sys.stderr)
    for line in out.stdout.splitlines():
        m = re.match(r"\s*(\w+)\s+([\d.]+)\s+([\d.]+)\s", line)
        if m and m.group(1) == label:
            return float(m.group(2))
    sys.exit(f"the probe printed no row for {label}:\n{out.stdout}")


METADATA = ",".join(f"{k} {base64.b64encode(v.encode()).decode()}" for k, v in
                    {"project": "bench-resumable", "device_id": "bench", "filename": "IMG_0001.jpg"}.items())


def resumable_upload(host, photo, size):
    """One tus upload: created, then its bytes in one PATCH, as tus-js-client sends a photo."""
    conn = http.client.HTTPConnection(host, timeout=600)
    try:
        conn.request("POST", "/files/", headers={"Tus-Resumable": "1.0.0", "Upload-Length": str(size),
                                                 "Upload-Metadata": METADATA})
        r = conn.getresponse()
        r.read()
        location = r.getheader("Location")
        if r.status != 201 or not location:
            return False
        with open(photo, "rb") as body:
            conn.request("PATCH", location, body=body, headers={
                "Tus-Resumable": "1.0.0", "Upload-Offset": "0", "Content-Length": str(size),
                "Content-Type": "application/offset+octet-stream"})
            r = conn.getresponse()
            r.read()
        return r.status == 204
    finally:
        conn.close()


def resumable_rows(args, proc, url, work):
    """A photo through the resumable path, one at a time, against one PutObject of it; then
    many at once for the server's memory."""
    label, size = args.resumable_size
    print(f"-- PutObject of {label}, one at a time", file=sys.stderr, flush=True)
    ceiling = probe_one(args, label)
    photo = work / f"resumable-{label}.bin"
    photo.write_bytes(os.urandom(size))
    host = url.removeprefix("http://")
    print(f"-- {label} through the resumable path, one at a time", file=sys.stderr, flush=True)
    done, failed, start = 0, 0, time.monotonic()
    while time.monotonic() - start < args.duration or done + failed == 0:
        if resumable_upload(host, photo, size):
            done += 1
        else:
            failed += 1
    rate = done / (time.monotonic() - start)
    ratio = rate / ceiling if ceiling else 0.0
    rows = [f"| resumable {label} x 1 | {rate:.2f} | {rate * size / 1e6:.1f} | {ceiling:.2f} | "
            f"{ratio:.2f}x{'' if ratio >= 0.8 else ' **below 0.8x**'} | - | {failed} |"]
    print(f"-- {label} x {args.resumable_inflight} through the resumable path at once", file=sys.stderr, flush=True)
    results = []
    watch = bench.RssWatch(proc.pid)
    start = time.monotonic()
    threads = [threading.Thread(target=lambda: results.append(resumable_upload(host, photo, size)))
               for _ in range(args.resumable_inflight)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    rss = watch.finish_mib()
    failed_at_once = results.count(False)
    rows.append(f"| resumable {label} x {args.resumable_inflight} | {results.count(True) / elapsed:.2f} | "
                f"{results.count(True) * size / elapsed / 1e6:.1f} | - | - | "
                f"{rss:.1f}{'' if rss < 64 else ' **64 MiB or more**'} | {failed_at_once} |")
    photo.unlink()
    return rows, ratio >= 0.8 and failed == 0 and rss < 64 and failed_at_once == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sizes", default="100k,4m", type=lambda s: [bench.parse_size(x) for x in s.split(",")])
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--duration", type=int, default=10, help="seconds per row")
    ap.add_argument("--inflight", type=int, default=64, help="large uploads at once for the memory row")
    ap.add_argument("--inflight-size", default="32m", type=bench.parse_size)
    ap.add_argument("--probe", type=Path, default=bench.HERE.parent / "build" / "mirrovane_s3_probe")
    ap.add_argument("--resumable-size", default="64m", type=bench.parse_size,
                    help="the photo of the resumable rows (0: no such rows)")
    ap.add_argument("--resumable-inflight", type=int, default=16, help="resumable uploads at once for their memory row")
    args = bench.parse_with_server(ap)
    env = {k: os.environ.get(k, "") for k in ("MIRROVANE_TEST_S3_ENDPOINT", "MIRROVANE_TEST_S3_BUCKET")}
    if not all(env.values()):
        sys.exit("no gateway: MIRROVANE_TEST_S3_ENDPOINT and MIRROVANE_TEST_S3_BUCKET are not set")

    print(f"-- PutObject straight to the gateway, {args.conns} writers", file=sys.stderr, flush=True)
    ceiling = probe(args)
    work = Path(tempfile.mkdtemp(prefix="mirrovane-s3-bench-"))
    proc = None
    try:
        prefix = f"bench-{os.urandom(6).hex()}/"
        config = {"upload_root": f"s3://{env['MIRROVANE_TEST_S3_BUCKET']}/{prefix}",
                  "s3_endpoint": env["MIRROVANE_TEST_S3_ENDPOINT"],
                  "s3_region": os.environ.get("MIRROVANE_TEST_S3_REGION", "us-east-1"),
                  "spool_dir": str(work / "spool")}
        credentials = {"AWS_ACCESS_KEY_ID": os.environ.get("MIRROVANE_TEST_S3_ACCESS_KEY_ID", ""),
                       "AWS_SECRET_ACCESS_KEY": os.environ.get("MIRROVANE_TEST_S3_SECRET_ACCESS_KEY", "")}
        proc, url, _ = bench.start_server(args.server.resolve(), work, config=config, env=credentials)
        bench.warm_up(url)
        rows, good = [], True
        for label, size in args.sizes:
            print(f"-- {label} through the server, {args.conns} connections", file=sys.stderr, flush=True)
            r = through_server(args, proc, url, work, label, size, args.conns, args.duration)
            remove_prefix(args, prefix)
            objects, mbs = ceiling.get(label, (0.0, 0.0))
            ratio = r["rate"] / objects if objects else 0.0
            good &= ratio >= 0.8 and r["non2xx"] == 0
            rows.append(f"| {label} x {args.conns} | {r['rate']:.1f} | {r['mbs']:.1f} | {objects:.1f} | "
                        f"{ratio:.2f}x{'' if ratio >= 0.8 else ' **below 0.8x**'} | {r['rss']:.1f} | {r['non2xx']} |")
        label, size = args.inflight_size
        print(f"-- {label} x {args.inflight} in flight", file=sys.stderr, flush=True)
        r = through_server(args, proc, url, work, "inflight", size, args.inflight, args.duration)
        remove_prefix(args, prefix)
        good &= r["rss"] < 64 and r["non2xx"] == 0
        rows.append(f"| {label} x {args.inflight} | {r['rate']:.1f} | {r['mbs']:.1f} | - | - | "
                    f"{r['rss']:.1f}{'' if r['rss'] < 64 else ' **64 MiB or more**'} | {r['non2xx']} |")
        if args.resumable_size[1] > 0:
            resumable, resumable_good = resumable_rows(args, proc, url, work)
            remove_prefix(args, prefix)
            rows += resumable
            good &= resumable_good
    finally:
        bench.stop_server(proc)
        shutil.rmtree(work, ignore_errors=True)
    print("| row | uploads/s | MB/s | PutObject ceiling objects/s | ratio | peak RSS MiB | non-2xx |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)
    return 0 if good else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
