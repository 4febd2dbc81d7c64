"""What the disk under the benchmark can do when every file must be on stable storage: the
ceilings the server's figures are judged against, measured beside them in the same run."""
import os
import shutil
import statistics
import threading
import time
from pathlib import Path

SMALL = 100 * 1024


def fsync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_flushed(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def single_file_p50_ms(folder, count=200, size=SMALL):
    """Median time to create a file, write it, flush it and flush its folder, one at a time."""
    folder.mkdir(parents=True)
    data = os.urandom(size)
    times = []
    for i in range(count):
        start = time.perf_counter()
        write_flushed(folder / f"f{i}", data)
        fsync_folder(folder)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def durable_store_files_per_s(folder, writers=8, size=SMALL, seconds=4.0):
    """Files per second that `writers` threads store the way a server whose answer means
    "flushed" must: a temporary file written and flushed, moved to its name in a day folder,
    the folder flushed."""
    day = folder / "day"
    day.mkdir(parents=True)
    data = os.urandom(size)
    stop = time.monotonic() + seconds
    counts = [0] * writers

    def writer(n):
        i = 0
        while time.monotonic() < stop:
            temporary = folder / f".w{n}-{i}.tmp"
            write_flushed(temporary, data)
            os.rename(temporary, day / f"w{n}-{i}")
            fsync_folder(day)
            i += 1
        counts[n] = i

    started = time.monotonic()
    threads = [threading.Thread(target=writer, args=(n,)) for n in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - started)


def sequential_mb_per_s(folder, total=512 * 1024 ** 2, chunk=1024 ** 2):
    """One large file written and flushed at the end: the disk's own write speed."""
    folder.mkdir(parents=True)
    data = os.urandom(chunk)
    start = time.perf_counter()
    fd = os.open(folder / "big", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        for _ in range(total // chunk):
            os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    return total / (time.perf_counter() - start) / 1e6


def measure_all(work):
    """All three probes in fresh folders under work, removed afterwards."""
    results = {}
    for name, probe in (("single_p50_ms", single_file_p50_ms),
                        ("durable_files_per_s", durable_store_files_per_s),
                        ("disk_mb_per_s", sequential_mb_per_s)):
        folder = Path(work) / f"probe-{name}"
        try:
            results[name] = probe(folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return results
