#!/usr/bin/env python3
"""HTTPS against plain HTTP on the same server binary, same run: uploads of each size over
8 connections, then full TLS handshakes per second with 8 clients (a new connection for each
request) beside nginx serving the same certificate. Started by bench/run.sh --tls."""
import argparse
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench

HERE = Path(__file__).resolve().parent


def make_certificate(folder):
    """A test CA's certificate for 127.0.0.1 (P-256, as certbot issues by default), chain and key."""
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=bench CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem",
            "-out", "server.csr", "-subj", "/CN=localhost")
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
            "-extfile", "server.ext", "-out", "server.pem")
    (folder / "chain.pem").write_bytes((folder / "server.pem").read_bytes() + (folder / "ca.pem").read_bytes())
    return folder / "chain.pem", folder / "key.pem"


def handshakes_per_second(url, args):
    out = subprocess.run(["wrk", "-t2", f"-c{args.conns[0]}", f"-d{args.duration}s", "--timeout", "10s",
                          "-s", str(HERE / "handshake.lua"), url], capture_output=True, text=True,
                         timeout=args.duration + 60)
    rate = re.search(r"^Requests/sec:\s+([\d.]+)", out.stdout, re.M)
    if out.returncode != 0 or not rate:
        sys.exit(f"wrk failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    errors = re.search(r"^\s+Socket errors: (.*)$", out.stdout, re.M)
    non2xx = re.search(r"^\s+Non-2xx or 3xx responses: (\d+)", out.stdout, re.M)
    notes = [f"socket errors {errors.group(1)}"] if errors else []
    if non2xx:
        notes.append(f"{non2xx.group(1)} non-2xx answers")
    return float(rate.group(1)), notes


def start_nginx(work, certificate, key):
    """nginx from Debian answering /health over TLS with the same certificate, one worker per core."""
    folder = work / "nginx"
    folder.mkdir()
    port = bench.free_port()
    (folder / "nginx.conf").write_text(f"""
worker_processes auto;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /health {{ default_type application/json; return 200 '{{"status":"ok"}}'; }}
  }}
}}
""")
    process = subprocess.Popen(["/usr/sbin/nginx", "-p", str(folder), "-c", str(folder / "nginx.conf"),
                                "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return process, f"https://127.0.0.1:{port}/health"
        except OSError:
            time.sleep(0.1)
    process.kill()
    sys.exit("nginx did not start: " + (folder / "error.log").read_text(errors="replace"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", type=lambda t: [bench.parse_size(s) for s in t.split(",")],
                        default=[bench.parse_size("4m"), bench.parse_size("100k")])
    parser.add_argument("--conns", type=int, default=8)
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--server", type=Path, default=Path("build/mirrovane_server"))
    args = parser.parse_args()
    args.conns = [args.conns]

    work = Path(tempfile.mkdtemp(prefix="mirrovane-tls-bench-"))
    rows, notes = [], []
    try:
        certificate, key = make_certificate(work)
        tls_config = {"tls_cert_file": str(certificate), "tls_key_file": str(key)}
        figures = {}
        for label, size in args.sizes:
            # Plain, then TLS, each on a fresh server, one after the other in the same run.
            for mode, config in (("HTTP", None), ("HTTPS", tls_config)):
                print(f"-- {label} over {mode}: {args.conns[0]} connections for {args.duration} s", file=sys.stderr)
                run_work = work / f"{label}-{mode}"
                proc = None
                try:
                    proc, url, root = bench.start_server(args.server.resolve(), run_work, config=config)
                    m = bench.measure(args, proc, url, root, run_work, label, size)
                finally:
                    bench.stop_server(proc)
                shutil.rmtree(run_work, ignore_errors=True)
                figures[label, mode] = m
                notes += [f"{label} {mode}: {n}" for n in m["notes"]]
            plain, tls = figures[label, "HTTP"], figures[label, "HTTPS"]
            for mode, m in (("HTTP", plain), ("HTTPS", tls)):
                ratio = f" ({m['mbs'] / plain['mbs']:.2f}x)" if mode == "HTTPS" and plain["mbs"] else ""
                rows.append([label, mode, f"{m['rate']:.1f}", f"{m['mbs']:.1f}{ratio}", bench.fmt_ms(m["p50"]),
                             bench.fmt_ms(m["p99"]), f"{m['rss']:.1f}", m["verified"] + ("" if m["good"] else " **FAIL**")])

        print(f"-- TLS handshakes: {args.conns[0]} clients, a new connection per request, {args.duration} s",
              file=sys.stderr)
        proc = None
        try:
            proc, url, _ = bench.start_server(args.server.resolve(), work / "handshakes", config=tls_config)
            ours, ours_notes = handshakes_per_second(url + "/health", args)
        finally:
            bench.stop_server(proc)
        nginx, nginx_url = start_nginx(work, certificate, key)
        try:
            theirs, theirs_notes = handshakes_per_second(nginx_url, args)
        finally:
            nginx.terminate()
            nginx.wait()
        notes += [f"Mirrovane handshakes: {n}" for n in ours_notes] + [f"nginx handshakes: {n}" for n in theirs_notes]
        notes.append(f"TLS handshakes per second, {args.conns[0]} clients each opening a new connection per GET "
                     f"/health: Mirrovane {ours:.0f}, nginx {theirs:.0f} on the same certificate "
                     f"({ours / theirs:.2f}x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    bench.print_table(["size", "protocol", "uploads/s", "MB/s", "p50", "p99", "peak RSS MiB", "verified"], rows, notes)


if __name__ == "__main__":
    main()
