#!/usr/bin/env bash
# Times pelko-verify-package on one package of about 1 GB (SIZE_MB, default 1000: four patch
# folders of random-byte installers, as compressed installers are) beside `sha256sum` of the
# same package archive in the same run, and measures the verifier's peak resident memory.
# The package is made by the real packing code (packing_bench) with a generated RSA key.
#   bench/verify.sh            (RUNS=5 SIZE_MB=... BUILD_DIR=... BUILD_TYPE=... JOBS=2 to change)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-verify}"
runs="${RUNS:-5}"
size_mb="${SIZE_MB:-1000}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DPELKO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target packing_bench pelko-verify-package -j"${JOBS:-2}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
per=$((size_mb / 4))
for i in 1 2 3 4; do
  mkdir -p "$work/data/1103/patch-$i"
  name="windows10.0-kb500000$i-x64.msu"
  head -c "$((per * 1048576))" /dev/urandom >"$work/data/1103/patch-$i/$name"
  # The members the system download writes that the verifier checks the installer against.
  sha1=$(sha1sum <"$work/data/1103/patch-$i/$name" | cut -d' ' -f1)
  sha256=$(sha256sum <"$work/data/1103/patch-$i/$name" | cut -d' ' -f1)
  printf '{\n  "filename": "%s",\n  "kb_id": 500000%d,\n  "sha1": "%s",\n  "sha256": "%s",\n  "size": %d\n}' \
    "$name" "$i" "$sha1" "$sha256" "$((per * 1048576))" >"$work/data/1103/patch-$i/metadata.json"
done
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/public.pem" 2>/dev/null
cd "$work"  # packing_bench writes its log below the working folder
"$build/packing_bench" "$work/data/1103" "$work/out" "$work/key.pem" 2>/dev/null
rm -rf "$work/data"
archives=("$work"/out/system/*/*.zip)
[ ${#archives[@]} -eq 1 ] || { echo "expected one package, got ${#archives[@]}" >&2; exit 1; }
ls -l "${archives[0]}"

verifier="$build/pelko-verify-package"
"$verifier" --public-key "$work/public.pem" "$work/out/system" | tail -n 2
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n verifier "'$verifier' --public-key '$work/public.pem' '$work/out/system'" \
  -n sha256sum "sha256sum '${archives[0]}'"

peak_kib=$( { /usr/bin/time -f '%M' "$verifier" --public-key "$work/public.pem" "$work/out/system" >/dev/null; } 2>&1 | tail -1)
python3 - "$work/times.json" "$(stat -c %s "${archives[0]}")" "$peak_kib" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, peak = int(sys.argv[2]), int(sys.argv[3])
v, s = times["verifier"], times["sha256sum"]
print()
print("%-10s %10s %12s %12s %12s" % ("", "MiB", "mean s", "user s", "MiB/s"))
for name, r in (("verifier", v), ("sha256sum", s)):
    print("%-10s %10.1f %12.3f %12.3f %12.1f" % (name, size / 2**20, r["mean"], r["user"], size / 2**20 / r["mean"]))
print("verifier time / sha256sum time: %.2f" % (v["mean"] / s["mean"]))
print("verifier peak resident memory: %.1f MiB" % (peak / 1024))
PY
