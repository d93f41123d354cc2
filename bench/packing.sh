#!/usr/bin/env bash
# Times the packing phase of the system flow (what --package does after the downloads:
# per-patch archives, package archives, digests, signed manifests) on generated patch folders,
# beside Info-ZIP's `zip -r -5` of the same folders in the same run, and compares sizes:
#   random  RANDOM_MB (default 1024) of random-byte installers, as compressed installers are
#   text    TEXT_MB (default 200) of compressible files
# Then measures the tool's peak resident memory on the random set.
#   bench/packing.sh            (RUNS=3 JOBS=2 BUILD_DIR=... to change)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
runs="${RUNS:-3}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKO_BUILD_BENCH=ON -DPELKO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target packing_bench -j"${JOBS:-2}"
build="$(cd "$build" && pwd)"
tool="$build/packing_bench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_packing_data.py" --out "$work/data" --random-mb "${RANDOM_MB:-1024}" --text-mb "${TEXT_MB:-200}"
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
cd "$work"

args=()
for set in random text; do
  args+=(--prepare "rm -rf '$work/out-$set'" -n "tool-$set"
         "'$tool' '$work/data/$set/1103' '$work/out-$set' '$work/key.pem' 2>/dev/null")
  args+=(--prepare "rm -f '$work/zip-$set.zip'" -n "zip-$set"
         "cd '$work/data/$set' && zip -q -r -5 '$work/zip-$set.zip' 1103")
done
hyperfine --warmup 1 --runs "$runs" --export-json times.json "${args[@]}"

# The last runs' outputs are still there: check them with independent readers.
openssl rsa -in key.pem -pubout 2>/dev/null > public.pem
for set in random text; do
  for archive in "$work/out-$set"/system/*/*.zip; do unzip -tq "$archive" >/dev/null; done
  for manifest in "$work/out-$set"/system/*/*.yml; do
    head -n -1 "$manifest" > canonical
    sed -n '$s/^signature: //p' "$manifest" | openssl base64 -d -A > signature
    openssl dgst -sha256 -verify public.pem -signature signature canonical >/dev/null
  done
done
echo "package archives pass unzip -t, manifest signatures verify"

peak_kib=$( { /usr/bin/time -f '%M' bash -c "'$tool' '$work/data/random/1103' '$work/out-peak' '$work/key.pem' 2>/dev/null"; } 2>&1 | tail -1)

python3 - "$work" "$peak_kib" <<'PY'
import glob, json, os, sys
work, peak_kib = sys.argv[1], int(sys.argv[2])
times = {r["command"]: r for r in json.load(open(os.path.join(work, "times.json")))["results"]}
def size_of(paths):
    return sum(os.path.getsize(p) for p in paths)
print()
print("%-8s %10s %10s %10s %12s %12s %8s %8s" % ("set", "input MiB", "tool s", "zip -5 s", "tool MiB", "zip MiB",
                                                   "speedup", "size"))
for s in ("random", "text"):
    data = [p for p in glob.glob(os.path.join(work, "data", s, "1103", "**"), recursive=True) if os.path.isfile(p)]
    tool = size_of(glob.glob(os.path.join(work, "out-" + s, "system", "*", "*.zip")))
    zipped = os.path.getsize(os.path.join(work, "zip-%s.zip" % s))
    t, z = times["tool-" + s]["mean"], times["zip-" + s]["mean"]
    print("%-8s %10.1f %10.3f %10.3f %12.1f %12.1f %7.1fx %+7.2f%%" % (
        s, size_of(data) / 2**20, t, z, tool / 2**20, zipped / 2**20, z / t, 100.0 * (tool - zipped) / zipped))
print()
print("tool peak resident memory on the random set: %.1f MiB" % (peak_kib / 1024))
PY
