#!/usr/bin/env bash
# Builds an Office package of 64 MB and one of 2 GB from nginx on loopback and prints the time
# and peak resident memory of each.
#   bench/office_package.sh       (BUILD_DIR=... JOBS=2 to change; extra arguments go to
#                                  bench/office_package.py, e.g. --large-mb 512)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKO_BUILD_BENCH=ON -DPELKO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target office_package_bench -j"${JOBS:-2}"
exec python3 "$root/bench/office_package.py" --tool "$build/office_package_bench" "$@"
