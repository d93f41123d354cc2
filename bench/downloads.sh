#!/usr/bin/env bash
# Times the download phase of the system flow (scheduler + installer download with SHA-1 checks
# and metadata.json) and of the application flow (the same with SHA-256 checks, from links that
# need the access token) beside `curl -Z --parallel-max 8` fetching the same files, all from nginx
# on loopback in the same run, and measures peak resident memory on small and very large files.
#   bench/downloads.sh            (RUNS=5 JOBS=2 BUILD_DIR=... to change; extra arguments go to
#                                  bench/download_bench.py, e.g. --sets large,small --flows app)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKO_BUILD_BENCH=ON -DPELKO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target download_bench -j"${JOBS:-2}"
exec python3 "$root/bench/download_bench.py" --tool "$build/download_bench" --runs "${RUNS:-5}" "$@"
