#!/usr/bin/env python3
"""Kills the server with SIGKILL while devices upload, restarts it on the same folders and
checks what the restart finds: every photo answered 200 whole at its saved_as, a readable
users.json holding every device answered 200, no partial photo_* file anywhere in the store
and no temporary file of an interrupted upload or registry write left behind.

Most uploads carry an Idempotency-Key. One whose answer a kill cut off is sent again, with
the same key and bytes, in the next round (where a kill may cut it off again), and once more
after the last restart; then every keyed upload answered 200 is sent again and must get the
same answer byte for byte. Each key must end with exactly one stored photo.

Usage: crash_test.py SERVER_BINARY [--rounds N] [--threads N] [--seed N] [--no-leftover-check]

Exit status 0 when every check passed, 1 otherwise. Only the standard library is used."""

import argparse
import hashlib
import http.client
import json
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
import traceback

SOCKET_TIMEOUT = 10.0          # seconds, for every connection to the server
START_TIMEOUT = 10.0           # seconds until GET /health must answer
RUN_DEADLINE = 120.0           # seconds for the whole run, whatever happens
MIN_ROUNDS = 4                 # rounds a slow machine (a sanitizer build) still runs in time
CLOSING_TIME = 45.0            # seconds kept for the last restart, the retries and the replays
KILL_AFTER = (0.3, 1.5)        # seconds of load before the server is killed
PHOTO_SIZES = (4 * 1024, 4 * 1024 * 1024)
KEYED_SHARE = 0.75             # of new uploads, the share that carries an Idempotency-Key
PROJECTS = ["Site 1", "Site 2", "Quarry North"]
DEVICES = [("cam-%02d" % n, "user%d" % n, label) for n, label in
           [(1, "Cam-1"), (2, ""), (3, "Tablet 3"), (4, ""), (5, "Phone-5"), (6, "Cam-6")]]
OTHER_FILE_SYSTEMS = ["/dev/shm", "/run/shm"]

CHECKS = [
    ("answers", "every upload that was answered got 200"),
    ("photos", "every photo answered 200 is whole at its saved_as"),
    ("registry", "users.json parses and holds every device answered 200"),
    ("store", "every photo_* file in the store equals an upload's bytes"),
    ("keys", "each key ends with exactly one stored photo, and its 200 replays byte for byte"),
    ("leftovers", "no temporary file left after a restart"),
]


class Upload:
    """One photo sent: its bytes are remembered by seed, size and digest."""

    def __init__(self, number, seed, size, project, device, key=None):
        self.number, self.seed, self.size, self.project = number, seed, size, project
        self.device_id, self.username, self.device_label = device
        self.key = key          # the Idempotency-Key, or None
        self.digest = None
        self.status = None      # HTTP status, or None when no answer came
        self.saved_as = None
        self.answer = None      # the body of the first 200
        self.attempts = 0

    def photo_bytes(self, length=None):
        """The photo, or its first length bytes. An extendable-output hash gives random-looking
        bytes three times faster than the random module, and its shorter outputs are prefixes."""
        return hashlib.shake_256(self.seed.to_bytes(8, "little")).digest(self.size if length is None else length)


class Run:
    """Everything one run shares between the load threads and the checks."""

    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.lock = threading.Lock()
        self.uploads = []
        self.failures = {name: [] for name, _ in CHECKS}
        self.started = time.monotonic()
        self.cleanup = []               # folders to remove at the end
        self.server = None
        self.rounds_done = 0
        self.other_file_system = False
        self.leftovers_seen = set()
        self.unanswered = []            # keyed uploads to send again
        self.replays = 0

    def fail(self, check, message):
        with self.lock:
            self.failures[check].append(message)

    def time_left(self):
        return RUN_DEADLINE - (time.monotonic() - self.started)


# ---------------------------------------------------------------------------------------
# The server process

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def die_with_this_process():
    """Asks Linux to kill the server should this script die first (a test timeout, say), so
    that no server outlives the run. Not available elsewhere, and then not needed to pass."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


class Server:
    def __init__(self, folder, port, temp_dir):
        self.folder, self.port = folder, port
        self.env = dict(os.environ, TMPDIR=temp_dir)
        self.process = None
        self.starts = 0

    def start(self):
        self.starts += 1
        console = open(os.path.join(self.folder, "console-%d.txt" % self.starts), "wb")
        with console:
            self.process = subprocess.Popen(
                [os.path.join(self.folder, "mirrovane_server")], cwd=self.folder, env=self.env,
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                preexec_fn=die_with_this_process)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("server ended at start-up with status %d: %s"
                                   % (self.process.returncode, self.console_text()))
            if self.health_answers():
                return
            time.sleep(0.05)
        raise RuntimeError("GET /health did not answer within %.0f s" % START_TIMEOUT)

    def health_answers(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1.0)
        try:
            connection.request("GET", "/health")
            response = connection.getresponse()
            return response.status == 200 and json.loads(response.read()) == {"status": "ok"}
        except (OSError, http.client.HTTPException, ValueError):
            return False
        finally:
            connection.close()

    def console_text(self):
        with open(os.path.join(self.folder, "console-%d.txt" % self.starts), "rb") as f:
            return f.read().decode("utf-8", "replace").strip()

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=SOCKET_TIMEOUT)
        self.process = None


# ---------------------------------------------------------------------------------------
# Uploads

def multipart_body(upload, data):
    boundary = "mirrovane-crash-%016x" % random.getrandbits(64)
    while boundary.encode() in data:
        boundary = "mirrovane-crash-%016x" % random.getrandbits(64)
    parts = []
    for name, value in [("project", upload.project), ("device_id", upload.device_id),
                        ("username", upload.username), ("device_label", upload.device_label)]:
        parts.append('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                     % (boundary, name, value))
    parts.append('--%s\r\nContent-Disposition: form-data; name="file"; filename="IMG_%05d.jpg"\r\n'
                 'Content-Type: image/jpeg\r\n\r\n' % (boundary, upload.number))
    body = "".join(parts).encode() + data + ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


def post(port, upload, data):
    """Posts one upload: (status, body, replayed), or None when the kill cut it off."""
    body, content_type = multipart_body(upload, data)
    headers = {"Content-Type": content_type}
    if upload.key:
        headers["Idempotency-Key"] = upload.key
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=SOCKET_TIMEOUT)
    try:
        connection.request("POST", "/upload", body=body, headers=headers)
        response = connection.getresponse()
        answer = response.read()
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()
    return response.status, answer, response.getheader("Idempotency-Replayed") == "true"


def send(port, upload, data):
    """Sends an upload, or sends a keyed one again; keeps its first answer."""
    upload.attempts += 1
    reply = post(port, upload, data)
    if reply is None:
        return
    status, answer, _ = reply
    upload.status = status
    if status == 200:
        try:
            upload.saved_as = json.loads(answer)["saved_as"]
            upload.answer = answer
        except (ValueError, KeyError, TypeError):
            upload.status = "200 without saved_as: %r" % answer[:200]


def next_upload(run, rng):
    """A keyed upload whose answer a kill cut off, sent again, or else a new upload."""
    with run.lock:
        if run.unanswered:
            return run.unanswered.pop(rng.randrange(len(run.unanswered)))
        low, high = PHOTO_SIZES
        key = "%032x" % rng.getrandbits(128) if rng.random() < KEYED_SHARE else None
        upload = Upload(len(run.uploads) + 1, rng.getrandbits(64), int(low * (high / low) ** rng.random()),
                        rng.choice(PROJECTS), rng.choice(DEVICES), key)
        run.uploads.append(upload)
        return upload


def load(run, port, seed, stop):
    rng = random.Random(seed)
    while not stop.is_set():
        upload = next_upload(run, rng)
        data = upload.photo_bytes()
        upload.digest = hashlib.sha256(data).hexdigest()
        send(port, upload, data)
        if upload.status is None:
            if upload.key:
                with run.lock:
                    run.unanswered.append(upload)
        elif upload.status != 200:
            run.fail("answers", "upload %d (%d bytes, %d attempts) answered %s"
                     % (upload.number, upload.size, upload.attempts, upload.status))


def load_until_killed(run, server):
    """Uploads from several threads and kills the server at a random moment of the load."""
    stop = threading.Event()
    threads = [threading.Thread(target=load, args=(run, server.port, run.rng.getrandbits(64), stop))
               for _ in range(run.args.threads)]
    for thread in threads:
        thread.start()
    time.sleep(run.rng.uniform(*KILL_AFTER))
    server.kill()
    stop.set()
    deadline = time.monotonic() + SOCKET_TIMEOUT + 5
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    hung = [t for t in threads if t.is_alive()]
    if hung:
        raise RuntimeError("%d upload threads still running after the kill" % len(hung))


# ---------------------------------------------------------------------------------------
# Checks of what a restarted server finds on disk

def file_digest(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            hasher.update(block)
    return hasher.hexdigest()


def files_under(folder):
    for parent, _, names in os.walk(folder):
        for name in names:
            yield os.path.join(parent, name)


class Folders:
    """The three folders the server writes in: its own, the upload root and its TMPDIR."""

    def __init__(self, server, upload_root, temp_dir):
        self.server, self.upload_root, self.temp_dir = server, upload_root, temp_dir

    def shown(self, path):
        """A path as short as a reader needs it: from the folder of the run it lies in."""
        path = os.path.normpath(path)
        for label, folder in [("server", self.server), ("upload_root", self.upload_root),
                              ("TMPDIR", self.temp_dir)]:
            if path.startswith(folder + os.sep):
                return label + "/" + os.path.relpath(path, folder)
        return path


def check_photos(run, folders, when):
    seen = {}
    for upload in run.uploads:
        if upload.status != 200:
            continue
        path = os.path.join(folders.server, upload.saved_as)
        shown = folders.shown(path)
        if upload.saved_as in seen:
            run.fail("photos", "%s: %s given to uploads %d and %d"
                     % (when, shown, seen[upload.saved_as], upload.number))
        seen[upload.saved_as] = upload.number
        if not os.path.isfile(path):
            run.fail("photos", "%s: %s missing (upload %d)" % (when, shown, upload.number))
        elif os.path.getsize(path) != upload.size or file_digest(path) != upload.digest:
            run.fail("photos", "%s: %s holds %d bytes, not the %d sent (upload %d)"
                     % (when, shown, os.path.getsize(path), upload.size, upload.number))


def check_registry(run, folders, when):
    answered = {u.device_id for u in run.uploads if u.status == 200}
    # The server keeps a users.json it cannot read under this name: a torn registry write.
    put_aside = [n for n in os.listdir(folders.server) if n.startswith("users.json.unreadable-")]
    if put_aside:
        run.fail("registry", "%s: the server found users.json unreadable and kept it as %s"
                 % (when, ", ".join(sorted(put_aside))))
    if not answered:
        return
    try:
        with open(os.path.join(folders.server, "users.json"), "rb") as f:
            users = json.loads(f.read().decode("utf-8"))["users"]
        known = {u["device_id"] if isinstance(u, dict) else u for u in users}
    except (OSError, ValueError, KeyError, TypeError) as e:
        run.fail("registry", "%s: users.json cannot be read as a registry: %r" % (when, e))
        return
    missing = sorted(answered - known)
    if missing:
        run.fail("registry", "%s: users.json lacks %s" % (when, ", ".join(missing)))


def describe_stranger(run, path):
    """Names the upload a stored file is the start of, when it is one."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read()
    for upload in run.uploads:
        if upload.size > size and upload.photo_bytes(size) == head:
            return "the first %d of %d bytes of upload %d" % (size, upload.size, upload.number)
    return "%d bytes that match no upload" % size


def check_store(run, folders, when):
    """Returns how many stored photos hold each digest."""
    # Every upload counts, answered or not: a photo stored whose answer the kill cut off is
    # fine as long as it is whole.
    digests = {u.digest for u in run.uploads}
    stored = {}
    for path in files_under(folders.upload_root):
        if not os.path.basename(path).startswith("photo_"):
            continue
        digest = file_digest(path)
        stored[digest] = stored.get(digest, 0) + 1
        if digest not in digests:
            run.fail("store", "%s: %s holds %s" % (when, folders.shown(path), describe_stranger(run, path)))
    return stored


def check_keys(run, stored, when, final):
    """A key never has two photos; finally, each has exactly one."""
    for upload in run.uploads:
        if not upload.key:
            continue
        count = stored.get(upload.digest, 0)
        if count > 1 or (final and count != 1):
            run.fail("keys", "%s: upload %d (key %s, %d attempts, answered %s) has %d stored photos"
                     % (when, upload.number, upload.key, upload.attempts, upload.status, count))


def check_leftovers(run, folders, when):
    left = []
    for folder in (folders.upload_root, folders.temp_dir):
        left += [p for p in files_under(folder)
                 if os.path.basename(p).startswith(".mirrovane-") and p.endswith(".part")]
    left += [os.path.join(folders.server, n) for n in os.listdir(folders.server)
             if n.startswith(".users.json.") and n.endswith(".tmp")]
    # Each restart lists only the files earlier restarts did not already list.
    new = sorted(folders.shown(p) for p in left if p not in run.leftovers_seen)
    run.leftovers_seen.update(left)
    if left:
        run.fail("leftovers", "%s: %d temporary file(s) left, %s"
                 % (when, len(left), "new: " + ", ".join(new) if new else "none new"))


def check_after_restart(run, folders, when):
    check_photos(run, folders, when)
    check_registry(run, folders, when)
    check_keys(run, check_store(run, folders, when), when, final=False)
    if not run.args.no_leftover_check:
        check_leftovers(run, folders, when)


def in_parallel(run, work, items):
    """Runs work(item) for every item on the run's number of threads."""
    items = list(items)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not items:
                    return
                item = items.pop()
            work(item)

    threads = [threading.Thread(target=worker) for _ in range(run.args.threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def retry_and_replay(run, server, folders):
    """After the last restart: sends every keyed upload left unanswered again, then every
    keyed one answered 200, which must get the same answer byte for byte."""
    def retry(upload):
        send(server.port, upload, upload.photo_bytes())
        if upload.status != 200:
            run.fail("answers", "upload %d (key %s) sent again after the last restart: answered %s"
                     % (upload.number, upload.key, upload.status))
    in_parallel(run, retry, run.unanswered)
    run.unanswered = []

    def replay(upload):
        reply = post(server.port, upload, upload.photo_bytes())
        with run.lock:
            run.replays += 1
        if reply is None or reply[0] != 200 or reply[1] != upload.answer or not reply[2]:
            run.fail("keys", "upload %d (key %s): replay after restart got %s, not its first answer %r"
                     % (upload.number, upload.key, reply and reply[:2], upload.answer[:120]))
    in_parallel(run, replay, [u for u in run.uploads if u.key and u.status == 200])
    check_photos(run, folders, "after the retries")
    check_keys(run, check_store(run, folders, "after the retries"), "after the retries", final=True)


# ---------------------------------------------------------------------------------------

def private_temp_dir(base):
    """A temporary folder for the server on another file system than base when there is one,
    so that photos received there before the upload root exists are copied, not renamed."""
    base_device = os.stat(base).st_dev
    for candidate in OTHER_FILE_SYSTEMS:
        try:
            if os.path.isdir(candidate) and os.stat(candidate).st_dev != base_device:
                return tempfile.mkdtemp(prefix="mirrovane-crash-tmp-", dir=candidate), True
        except OSError:
            continue
    temp_dir = os.path.join(base, "tmp")
    os.mkdir(temp_dir)
    return temp_dir, False


def crash_rounds(run, base):
    server_folder = os.path.join(base, "server")
    upload_root = os.path.join(base, "photos")  # made by the first upload, not here
    os.mkdir(server_folder)
    temp_dir, other_file_system = private_temp_dir(base)
    run.cleanup.append(temp_dir)
    run.other_file_system = other_file_system
    shutil.copy2(run.args.server, os.path.join(server_folder, "mirrovane_server"))
    port = free_port()
    with open(os.path.join(server_folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"upload_root": upload_root, "port": port}, f)

    server = Server(server_folder, port, temp_dir)
    run.server = server
    folders = Folders(server_folder, upload_root, temp_dir)
    for round_number in range(1, run.args.rounds + 1):
        if run.time_left() < CLOSING_TIME:
            if round_number <= MIN_ROUNDS:
                raise RuntimeError("out of time before round %d" % round_number)
            print("crash test: out of time after %d rounds, fewer than the %d asked for"
                  % (round_number - 1, run.args.rounds))
            break
        server.start()
        if round_number > 1:
            check_after_restart(run, folders, "restart %d" % (round_number - 1))
        load_until_killed(run, server)
        run.rounds_done = round_number
    server.start()
    check_after_restart(run, folders, "final restart")
    retry_and_replay(run, server, folders)
    server.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server", help="the built mirrovane_server")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--threads", type=int, default=12)
    parser.add_argument("--seed", type=int, default=random.randrange(1 << 32),
                        help="picks sizes, contents, fields and kill moments; timing still varies")
    parser.add_argument("--no-leftover-check", action="store_true",
                        help="skip the check for temporary files left after a restart")
    run = Run(parser.parse_args())

    # A test runner's SIGTERM must still stop the server and remove the folders.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("crash test: terminated"))
    base = tempfile.mkdtemp(prefix="mirrovane-crash-")
    run.cleanup.append(base)
    error = None
    try:
        crash_rounds(run, base)
    except RuntimeError as e:  # the run's own findings, reported below with the checks
        error = str(e)
    except Exception:  # a fault of this script: its traceback is what helps
        error = traceback.format_exc()
    finally:
        if run.server:
            run.server.kill()
        for folder in run.cleanup:
            shutil.rmtree(folder, ignore_errors=True)

    answered = sum(1 for u in run.uploads if u.status == 200)
    print("crash test: seed %d, %d rounds of %d threads, %d uploads sent, %d answered 200, %.1f s"
          % (run.args.seed, run.rounds_done, run.args.threads, len(run.uploads), answered,
             time.monotonic() - run.started))
    retried = [u for u in run.uploads if u.key and u.attempts > 1]
    print("  %d keyed: %d sent again after a kill cut their answer off (%d of them answered 200 so), "
          "%d answers replayed after the last restart"
          % (sum(1 for u in run.uploads if u.key), len(retried),
             sum(1 for u in retried if u.status == 200), run.replays))
    print("  the server's TMPDIR is on %s" % ("another file system than the upload root"
                                               if run.other_file_system else "the upload root's file system"))
    for name, meaning in CHECKS:
        if name == "leftovers" and run.args.no_leftover_check:
            print("  SKIP %-9s %s" % (name, meaning))
            continue
        failures = run.failures[name]
        print("  %s %-9s %s" % ("FAIL" if failures else "ok  ", name, meaning))
        for message in failures[:10]:
            print("         " + message)
        if len(failures) > 10:
            print("         ... and %d more" % (len(failures) - 10))
    if error:
        print("  FAIL run did not complete: " + error)
    return 1 if error or any(run.failures.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
