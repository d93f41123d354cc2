#!/usr/bin/env python3
"""Office package benchmark: packages built from nginx on loopback (setup.exe, a file list and
Office files in nested folders). Two parts (--parts):

  size     one package small and one large, with the wall time and peak resident memory of each.
           Memory that does not grow with the package shows that every file streams to disk and
           into the archive.
  entries  packages of many files of a few bytes (--entries, 10k, 30k and 100k by default), with
           the Office files fetched per second from the tool's own fetch duration. A rate that
           stays the same from the fewest entries to the most shows that each file costs the same
           however many share its folder.

Generated files live in a temporary work folder (never in the repository) and are removed at the
end unless --keep is given.

    bench/office_package.sh   (builds the driver, then runs this script)
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_bench import free_port, start_nginx, timed  # noqa: E402

VERSION = "16.0.17928.20114"


def generate(www, cdn_base, name, total_mb, file_mb):
    """Office files of random bytes below www/<name>/ and the file list naming them."""
    files = []
    count = max(1, total_mb // file_mb)
    for i in range(count):
        folder = f"office\\data\\{VERSION}" if i % 2 else "office\\data"
        rel = f"{name}/{folder.replace(chr(92), '/')}/stream{i:03d}.dat"
        path = os.path.join(www, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            for _ in range(file_mb):
                f.write(os.urandom(1 << 20))
        files.append({"url": f"{cdn_base}/{rel}", "name": f"stream{i:03d}.dat", "relativePath": folder})
    api = os.path.join(www, name, "api")
    os.makedirs(api, exist_ok=True)
    with open(os.path.join(api, "filelist"), "w") as f:
        json.dump({"channel": "Current", "version": VERSION, "files": files}, f)
    return count * file_mb


def generate_many(www, count, entry_bytes):
    """`count` Office files of `entry_bytes` bytes each, side by side below www/many/."""
    served = os.path.join(www, "many")
    os.makedirs(served, exist_ok=True)
    for i in range(count):
        path = os.path.join(served, f"{i:06d}.dat")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(f"{i:0{entry_bytes}d}".encode()[-entry_bytes:])


def write_many_list(www, cdn_base, count):
    """The file list of the first `count` of them, below www/many-<count>/: half of them in each
    of two folders of the package, as in a real one."""
    files = []
    for i in range(count):
        folder = f"office\\data\\{VERSION}" if i % 2 else "office\\data"
        files.append({"url": f"{cdn_base}/many/{i:06d}.dat", "name": f"s{i:06d}.dat", "relativePath": folder})
    api = os.path.join(www, f"many-{count}", "api")
    os.makedirs(api, exist_ok=True)
    with open(os.path.join(api, "filelist"), "w") as f:
        json.dump({"channel": "Current", "version": VERSION, "files": files}, f)


def size_part(args, work, www, base):
    rows = []
    for name, total in (("small", args.small_mb), ("large", args.large_mb)):
        mb = generate(www, base, name, total, min(args.file_mb, total))
        out = os.path.join(work, "out-" + name)
        elapsed, rss, cpu, code, err = timed([args.tool, base, f"{base}/{name}", out])
        if code != 0:
            sys.exit(f"{name}: the package was not built: {err.strip()}")
        zips = [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs if f.endswith(".zip")]
        with zipfile.ZipFile(zips[0]) as z:
            entries = len(z.infolist())
        rows.append((name, mb, entries, os.path.getsize(zips[0]) / 2**20, elapsed, mb / elapsed, rss / 1024))
        shutil.rmtree(out)
        shutil.rmtree(os.path.join(www, name))

    print(f"{'package':<8} {'office MB':>10} {'entries':>8} {'zip MB':>9} {'seconds':>8} {'MB/s':>7} "
          f"{'peak RSS MB':>12}")
    for name, mb, entries, zip_mb, elapsed, speed, rss in rows:
        print(f"{name:<8} {mb:>10} {entries:>8} {zip_mb:>9.0f} {elapsed:>8.1f} {speed:>7.0f} {rss:>12.1f}")
    print(f"peak memory large / small: {rows[1][6] / rows[0][6]:.2f}x")


def entries_part(args, work, www, base):
    counts = [int(n) for n in args.entries.split(",")]
    generate_many(www, max(counts), args.entry_bytes)
    rows = []
    for count in counts:
        write_many_list(www, base, count)
        out = os.path.join(work, f"out-many-{count}")
        os.sync()  # the files just written go to disk before, not during, the timed run
        start = time.perf_counter()
        proc = subprocess.run([args.tool, base, f"{base}/many-{count}", out], capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{count} entries: the package was not built: {proc.stderr.strip()}")
        fetch = float(re.search(r"^fetch seconds: (\S+)$", proc.stdout, re.M).group(1))
        zips = [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs if f.endswith(".zip")]
        with zipfile.ZipFile(zips[0]) as z:
            entries = len(z.infolist())
        if entries != count + 2:  # the Office files, config.xml and setup.exe
            sys.exit(f"{count} entries: the archive holds {entries} entries")
        rows.append((count, fetch, count / fetch, elapsed))
        shutil.rmtree(out)
        shutil.rmtree(os.path.join(www, f"many-{count}"))

    print(f"{'entries':>8} {'fetch s':>8} {'files/s':>8} {'whole s':>8}")
    for count, fetch, rate, elapsed in rows:
        print(f"{count:>8} {fetch:>8.1f} {rate:>8.0f} {elapsed:>8.1f}")
    first, last = rows[0], rows[-1]
    print(f"files/s {last[0]} / {first[0]} entries: {last[2] / first[2]:.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--parts", default="size,entries", help="size, entries, or both")
    parser.add_argument("--small-mb", type=int, default=64)
    parser.add_argument("--large-mb", type=int, default=2048)
    parser.add_argument("--file-mb", type=int, default=128)
    parser.add_argument("--entries", default="10000,30000,100000", help="Office files in each package of the "
                        "entries part, fewest first")
    parser.add_argument("--entry-bytes", type=int, default=16)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    parts = args.parts.split(",")

    work = tempfile.mkdtemp(prefix="pelko-office-bench.")
    www = os.path.join(work, "www")
    os.makedirs(os.path.join(www, "pr", "wsus"))
    with open(os.path.join(www, "pr", "wsus", "setup.exe"), "wb") as f:
        f.write(os.urandom(7 << 20))
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    # The token guards only the application flow's links, which this benchmark does not use.
    nginx = start_nginx(work, www, port, "unused")
    try:
        if "size" in parts:
            size_part(args, work, www, base)
        if "entries" in parts:
            entries_part(args, work, www, base)
    finally:
        nginx.terminate()
        nginx.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
