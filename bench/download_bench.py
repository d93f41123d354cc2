#!/usr/bin/env python3
"""Download phase benchmark: the tool's scheduler with a flow's installer download against
`curl -Z --parallel-max N`, both fetching the same files from nginx on loopback in one run.

Flows (--flows): os, the system installer download (SHA-1 checked); app, the application
installer download (SHA-256 checked) from links of the form `...?token=<marvek_token>`, served
only when the query carries the right token (403 otherwise); curl fetches the same URLs with the
real token. curl only writes the bodies; the tool also verifies every digest and writes every
metadata.json. Both flows read the same generated files.
Generated files live in a temporary work folder (never in the repository) and are removed at the
end unless --keep is given. nginx is started and stopped here.

    bench/downloads.sh   (builds the driver, then runs this script)
"""

import argparse
import hashlib
import os
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SETS = {
    # name: (count, size in bytes)
    "large": (200, 5 * 1024 * 1024),
    "small": (2000, 50 * 1024),
    # Only for the memory check: few files, each far larger than any buffer.
    "huge": (4, 256 * 1024 * 1024),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generate(www, name, count, size):
    """Writes `count` files of `size` random bytes; returns [(index, relative path, sha1, sha256)]."""
    folder = os.path.join(www, name)
    os.makedirs(folder, exist_ok=True)
    records = []
    chunk = 1 << 20
    for i in range(count):
        rel = f"{name}/windows10.0-kb{i:06d}-x64.msu"
        digest, digest256 = hashlib.sha1(), hashlib.sha256()
        with open(os.path.join(www, rel), "wb") as f:
            left = size
            while left > 0:
                block = os.urandom(min(chunk, left))
                digest.update(block)
                digest256.update(block)
                f.write(block)
                left -= len(block)
        records.append((i, rel, digest.hexdigest(), digest256.hexdigest()))
    return records


def start_nginx(work, www, port, token):
    conf = os.path.join(work, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes auto;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path {work}/tmp-body;
  proxy_temp_path {work}/tmp-proxy;
  fastcgi_temp_path {work}/tmp-fastcgi;
  uwsgi_temp_path {work}/tmp-uwsgi;
  scgi_temp_path {work}/tmp-scgi;
  types {{ }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    # The application flow's links: served only with the right token in the query.
    location /app/ {{
      if ($arg_token != "{token}") {{ return 403; }}
      alias {www}/;
    }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", work, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1)
        except urllib.error.HTTPError:
            return proc  # any HTTP answer means it listens
        except OSError:
            time.sleep(0.1)
            continue
        return proc
    proc.kill()
    sys.exit("nginx did not start; see nginx-error.log in the work folder")


def check_token_gate(base, token, rel):
    """The server must refuse a link without the right token, or the app flow measures nothing of it."""
    for query in ("", "?token=<marvek_token>", f"?token={token}x"):
        try:
            urllib.request.urlopen(f"{base}/app/{rel}{query}", timeout=5)
        except urllib.error.HTTPError as e:
            if e.code == 403:
                continue
        sys.exit(f"the server did not refuse /app/{rel}{query}")
    with urllib.request.urlopen(f"{base}/app/{rel}?token={token}", timeout=5) as r:
        r.read(1)


def meta_path(flow, name, i):
    """The metadata.json of record `i` of set `name`, relative to the tool's download folder."""
    if flow == "app":
        return os.path.join("1001", str(i + 1), "1.0.0", "x64", "en", "metadata.json")
    return os.path.join(f"{name}-{i:06d}", "metadata.json")


def timed(cmd, cwd=None, env=None):
    """Runs `cmd` under /usr/bin/time; returns (seconds, peak RSS in KiB, CPU seconds, exit code, stderr)."""
    full = ["/usr/bin/time", "-f", "%M %U %S"] + cmd
    # The last run's files are still being written back to disk: that work would land on
    # whichever run comes next, curl's or the tool's.
    os.sync()
    start = time.perf_counter()
    proc = subprocess.run(full, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    last = proc.stderr.strip().splitlines()[-1].split() if proc.stderr.strip() else []
    try:
        rss, cpu = int(last[0]), float(last[1]) + float(last[2])
    except (IndexError, ValueError):
        rss, cpu = 0, 0.0
    return elapsed, rss, cpu, proc.returncode, proc.stderr


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the download_bench executable")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--runs", type=int, default=5, help="alternating runs per set (median reported)")
    ap.add_argument("--sets", default="large,small,huge")
    ap.add_argument("--flows", default="os,app", help="os (system installers), app (application installers)")
    ap.add_argument("--work", help="work folder (default: a new temporary folder)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()

    tool = os.path.abspath(args.tool)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="pelko-download-bench-")
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    names = [s for s in args.sets.split(",") if s]
    flows = [f for f in args.flows.split(",") if f]
    if any(f not in ("os", "app") for f in flows):
        sys.exit(f"unknown flow in {args.flows}")
    token = secrets.token_hex(16)

    data = {}
    for name in names:
        count, size = SETS[name]
        print(f"generating {name}: {count} x {size} bytes", file=sys.stderr)
        data[name] = generate(www, name, count, size)

    nginx = start_nginx(work, www, port, token)
    rows = []
    try:
        if "app" in flows:
            check_token_gate(base, token, data[names[0]][0][1])
        for flow, name in [(f, n) for f in flows for n in names]:
            count, size = SETS[name]
            records = data[name]
            app = flow == "app"
            listing = os.path.join(work, f"{flow}-{name}.list")
            curl_out = os.path.join(work, "out-curl")
            curl_cfg = os.path.join(work, f"{flow}-{name}.curl")
            with open(listing, "w") as f, open(curl_cfg, "w") as cfg:
                for i, rel, sha1, sha256 in records:
                    if app:
                        # The tool gets the placeholder, curl the address the tool will request.
                        f.write(f"{i + 1}\t{base}/app/{rel}?token=<marvek_token>\t{sha256}\n")
                        cfg.write(f'url = "{base}/app/{rel}?token={token}"\noutput = "{curl_out}/{i}"\n')
                    else:
                        f.write(f"{name}-{i:06d}\t{base}/{rel}\t{sha1}\n")
                        cfg.write(f'url = "{base}/{rel}"\noutput = "{curl_out}/{name}-{i:06d}"\n')
            tool_out = os.path.join(work, "out-tool")
            tool_cwd = os.path.join(work, "run")

            runs = 1 if name == "huge" else args.runs
            curl_times, tool_times, tool_rss, curl_rss, curl_cpu, tool_cpu = [], [], [], [], [], []
            for _ in range(runs):
                fresh(curl_out)
                # --fail: a refused request must not pass as a downloaded body.
                t, rss, cpu, rc, err = timed(["curl", "-sS", "--fail", "-Z", "--parallel-max", str(args.threads),
                                              "-K", curl_cfg])
                if rc != 0:
                    sys.exit(f"curl failed ({rc}): {err}")
                curl_times.append(t)
                curl_rss.append(rss)
                curl_cpu.append(cpu)
                fresh(tool_out)
                fresh(tool_cwd)
                t, rss, cpu, rc, err = timed([tool, listing, tool_out, str(args.threads), flow], cwd=tool_cwd,
                                             env=dict(os.environ, PATCH_DOWNLOAD_TOKEN=token) if app else None)
                if rc != 0:
                    sys.exit(f"tool failed ({rc}): {err}")
                metas = sum(1 for i, _, _, _ in records
                            if os.path.exists(os.path.join(tool_out, meta_path(flow, name, i))))
                if metas != count:
                    sys.exit(f"tool wrote {metas} metadata.json files for {count} records")
                tool_times.append(t)
                tool_rss.append(rss)
                tool_cpu.append(cpu)
            shutil.rmtree(curl_out, ignore_errors=True)
            shutil.rmtree(tool_out, ignore_errors=True)
            c, t = statistics.median(curl_times), statistics.median(tool_times)
            rows.append((name if flow == "os" else f"app-{name}", count, size, c, t, max(curl_rss), max(tool_rss),
                         statistics.median(curl_cpu), statistics.median(tool_cpu)))
    finally:
        nginx.send_signal(signal.SIGQUIT)
        try:
            nginx.wait(timeout=10)
        except subprocess.TimeoutExpired:
            nginx.kill()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    print(f"threads={args.threads}, runs={args.runs} (median), nginx on loopback; app-*: application flow, "
          f"token-checked links")
    print(f"{'set':<10} {'files':>6} {'size':>10} {'curl s':>8} {'tool s':>8} {'curl MB/s':>10} {'tool MB/s':>10} "
          f"{'curl f/s':>9} {'tool f/s':>9} {'ratio':>6} {'curl CPU':>8} {'tool CPU':>8} {'tool RSS':>9} {'curl RSS':>9}")
    for name, count, size, c, t, crss, trss, ccpu, tcpu in rows:
        mb = count * size / 1048576
        print(f"{name:<10} {count:>6} {size:>10} {c:>8.3f} {t:>8.3f} {mb / c:>10.1f} {mb / t:>10.1f} "
              f"{count / c:>9.0f} {count / t:>9.0f} {c / t:>6.2f} {ccpu:>7.2f}s {tcpu:>7.2f}s {trss / 1024:>7.1f}MB {crss / 1024:>7.1f}MB")


if __name__ == "__main__":
    main()
