#!/usr/bin/env python3
"""Office package benchmark: one package built from nginx on loopback (setup.exe, a file list and
Office files in nested folders), once small and once large, with the wall time and peak resident
memory of each. Memory that does not grow with the package shows that every file streams to disk
and into the archive.

Generated files live in a temporary work folder (never in the repository) and are removed at the
end unless --keep is given.

    bench/office_package.sh   (builds the driver, then runs this script)
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--small-mb", type=int, default=64)
    parser.add_argument("--large-mb", type=int, default=2048)
    parser.add_argument("--file-mb", type=int, default=128)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pelko-office-bench.")
    www = os.path.join(work, "www")
    os.makedirs(os.path.join(www, "pr", "wsus"))
    with open(os.path.join(www, "pr", "wsus", "setup.exe"), "wb") as f:
        f.write(os.urandom(7 << 20))
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    nginx = start_nginx(work, www, port)
    rows = []
    try:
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
    finally:
        nginx.terminate()
        nginx.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    print(f"{'package':<8} {'office MB':>10} {'entries':>8} {'zip MB':>9} {'seconds':>8} {'MB/s':>7} "
          f"{'peak RSS MB':>12}")
    for name, mb, entries, zip_mb, elapsed, speed, rss in rows:
        print(f"{name:<8} {mb:>10} {entries:>8} {zip_mb:>9.0f} {elapsed:>8.1f} {speed:>7.0f} {rss:>12.1f}")
    print(f"peak memory large / small: {rows[1][6] / rows[0][6]:.2f}x")


if __name__ == "__main__":
    main()
