#!/usr/bin/env python3
"""Kills the server with SIGKILL while devices send resumable uploads (tus, a megabyte per PATCH),
restarts it on the same folders, and lets each device go on from the offset the server reports.
Checks: the offset after a restart is never below one the server reported before, nor past the
bytes the device sent; no photo_* file in the store ever holds less than a whole upload; every
completed upload is stored whole, exactly once.

Usage: resumable_crash_test.py SERVER_BINARY [--rounds N] [--seed N]

Exit status 0 when every check passed, 1 otherwise. Only the standard library is used."""

import argparse
import base64
import hashlib
import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

DEVICES = 3
CHUNK = 1024 * 1024
PHOTO_SIZES = (512 * 1024, 6 * 1024 * 1024)
KILL_AFTER = (0.2, 1.2)      # seconds of uploads before each kill
FINISH_TIME = 60.0           # seconds for the uploads in flight to end after the last restart


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def metadata(fields):
    return ",".join("%s %s" % (k, base64.b64encode(v.encode()).decode()) for k, v in fields.items())


class Server:
    def __init__(self, binary, folder):
        self.folder, self.port = folder, free_port()
        self.exe = os.path.join(folder, os.path.basename(binary))
        shutil.copy(binary, self.exe)
        with open(os.path.join(folder, "config.json"), "w") as f:
            f.write('{"upload_root": "photos", "port": %d}' % self.port)
        self.process = None

    def start(self):
        self.process = subprocess.Popen([self.exe], cwd=self.folder, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the server did not start")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(30)


class Device(threading.Thread):
    """Sends uploads one after another, resuming each after a failure from the server's offset."""

    def __init__(self, number, port, rng, failures, stopping):
        super().__init__(daemon=True)
        self.number, self.port, self.rng = number, port, rng
        self.failures, self.stopping = failures, stopping
        self.completed = []  # (sha256 hex, size, answer status)
        self.begun = set()   # sha256 hex of every photo this device has begun to send
        self.last = ""       # the last thing that happened, for a report

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers={"Tus-Resumable": "1.0.0", **(headers or {})})
            response = connection.getresponse()
            response.read()
            return response
        finally:
            connection.close()

    def send_one(self, photo):
        fields = {"project": "Site", "device_id": "dev-%d" % self.number, "filename": "IMG.jpg"}
        url, reported, sent = None, 0, 0
        while True:
            try:
                if url is None:
                    made = self.request("POST", "/files/", headers={
                        "Upload-Length": str(len(photo)), "Upload-Metadata": metadata(fields)})
                    if made.status != 201:
                        raise RuntimeError("creation answered %d" % made.status)
                    url = made.getheader("Location")
                head = self.request("HEAD", url)
                if head.status != 200:
                    self.failures.append("HEAD %s answered %d" % (url, head.status))
                    return
                offset = int(head.getheader("Upload-Offset"))
                if offset < reported:
                    self.failures.append("%s: offset %d after a restart, %d reported before" % (url, offset, reported))
                if offset > sent:
                    self.failures.append("%s: offset %d past the %d bytes sent" % (url, offset, sent))
                if offset == len(photo):
                    result = self.request("GET", url)
                    self.completed.append((hashlib.sha256(photo).hexdigest(), len(photo), result.status))
                    return
                chunk = photo[offset:offset + CHUNK]
                sent = max(sent, offset + len(chunk))
                patch = self.request("PATCH", url, body=chunk, headers={
                    "Upload-Offset": str(offset), "Content-Type": "application/offset+octet-stream"})
                self.last = "PATCH %s at %d of %d answered %d" % (url, offset, len(photo), patch.status)
                if patch.status == 204:
                    reported = int(patch.getheader("Upload-Offset"))
                elif patch.status not in (409, 423, 503):
                    self.failures.append("PATCH %s answered %d" % (url, patch.status))
                    return
            except (OSError, http.client.HTTPException) as e:
                self.last = "%s: %r" % (url, e)
                time.sleep(0.05)  # the server is down: try again until it is back

    def run(self):
        while not self.stopping.is_set():
            photo = self.rng.randbytes(self.rng.randint(*PHOTO_SIZES))
            self.begun.add(hashlib.sha256(photo).hexdigest())
            self.send_one(photo)


def photo_files(root):
    for folder, _, names in os.walk(root):
        if ".uploads" in folder:
            continue
        for name in names:
            if name.startswith("photo_"):
                yield os.path.join(folder, name)


def digests_in_store(root):
    found = {}
    for path in photo_files(root):
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        found[digest] = found.get(digest, 0) + 1
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seed", type=int, default=random.randrange(1 << 30))
    args = parser.parse_args()
    print("seed", args.seed)
    rng = random.Random(args.seed)
    folder = tempfile.mkdtemp(prefix="mirrovane-resumable-crash-")
    failures, stopping = [], threading.Event()
    try:
        server = Server(args.server, folder)
        server.start()
        devices = [Device(n, server.port, random.Random(rng.random()), failures, stopping) for n in range(DEVICES)]
        for device in devices:
            device.start()
        root = os.path.join(folder, "photos")
        for round_number in range(args.rounds):
            time.sleep(rng.uniform(*KILL_AFTER))
            server.kill()
            # What a kill leaves must hold only whole uploads under photo_* names.
            begun = set().union(*(d.begun for d in devices))
            for digest in digests_in_store(root):
                if digest not in begun:
                    failures.append("round %d: a photo_* file holds no whole upload" % round_number)
            server.start()
        stopping.set()
        for device in devices:
            device.join(FINISH_TIME)
            if device.is_alive():
                failures.append("device %d did not finish its upload; last: %s" % (device.number, device.last))
        server.stop()

        stored = digests_in_store(root)
        completed = [c for d in devices for c in d.completed]
        for digest, size, status in completed:
            if stored.get(digest, 0) != 1:
                failures.append("an upload of %d bytes is stored %d times" % (size, stored.get(digest, 0)))
            if status not in (200, 410):
                failures.append("GET on a completed upload answered %d" % status)
        known = {digest for digest, _, _ in completed}
        for digest, count in stored.items():
            if digest not in known:
                failures.append("a photo_* file matches no completed upload (a partial one?)")
        print("%d rounds, %d uploads completed, %d answers lost to a kill" %
              (args.rounds, len(completed), sum(1 for c in completed if c[2] == 410)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
