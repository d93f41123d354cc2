#!/usr/bin/env bash
# Times the system flow on a generated catalogue of about SIZE_MB megabytes (default 200)
# beside three references run on the same file in the same session: `cat` to /dev/null,
# Python's json.load and Go's encoding/json decoding into typed structs (bench/gojson, built
# here with Debian's golang-go). Measured:
#   tool-manual / tool-exported   the whole PelkoPatchingTool run against a sample store on
#                                 127.0.0.1, up to the prompt, answered "n" (100 filter rows)
#   lookup-manual / lookup-exported  filter file read + catalogue lookup alone
#                                 (bench/catalogue_lookup_bench.cpp)
# then the peak resident memory of each with /usr/bin/time.
#   bench/catalogue_lookup.sh        (RUNS=5 SIZE_MB=200 JOBS=2 BUILD_DIR=... to change)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
runs="${RUNS:-5}"
"$root/scripts/install-deps.sh"
if ! command -v go >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends golang-go
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target catalogue_lookup_bench PelkoPatchingTool sample_store_server -j"${JOBS:-2}"
build="$(cd "$build" && pwd)"
lookup="$build/catalogue_lookup_bench"
tool="$build/PelkoPatchingTool"
# Offline: the reference needs nothing beyond the standard library.
(cd "$root/bench/gojson" && GOFLAGS=-mod=mod GOPROXY=off GOCACHE="$build/go-cache" go build -o "$build/gojson" .)
gojson="$build/gojson"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
python3 "$root/bench/gen_system_catalogue.py" --size-mb "${SIZE_MB:-200}" --out "$work"
catalogue="$work/patch_system_aggregation.json"
size=$(stat -c %s "$catalogue")

# A sample store on loopback serves the resource metadata and the database files; its
# system catalogue is replaced by the generated one, so the tool finds its local copy
# (hashed on every run, as the tool does) up to date and reads it.
"$build/sample_store_server" --root "$work/store" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
base=""
for _ in $(seq 1 100); do
  if [ -s "$work/server.out" ] && [ "$(tail -c 1 "$work/server.out" | od -An -c | tr -d ' ')" = '\n' ]; then
    base=$(head -n 1 "$work/server.out"); break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$base" ] || { cat "$work/server.err" >&2; echo "the sample store did not start" >&2; exit 1; }
store_env=$(python3 "$root/tools/make_sample_store.py" --base-url "$base" --out "$work/store")
export PELKO_RESOURCE_STORE_URL=$(sed -n 's/^PELKO_RESOURCE_STORE_URL=//p' <<<"$store_env")
resources="$work/store/tarvin/windows/daily_update_resource"
cp "$catalogue" "$resources/patch_system_aggregation.json"
python3 - "$resources/daily_sdk_resource_metadata.json" "$catalogue" <<'PY'
import hashlib, json, sys
path, catalogue = sys.argv[1], sys.argv[2]
metadata = json.load(open(path))
digest = hashlib.sha256(open(catalogue, "rb").read()).hexdigest()
metadata["patch_system_aggregation.json"]["sha256"] = digest
json.dump(metadata, open(path, "w"))
PY
mkdir -p "$work/run"
cp "$catalogue" "$work/run/patch_system_aggregation.json"
cd "$work/run"

declare -A commands=(
  [cat]="cat patch_system_aggregation.json > /dev/null"
  [json.load]="python3 -c 'import json; json.load(open(\"patch_system_aggregation.json\"))'"
  [go-json]="'$gojson' patch_system_aggregation.json > /dev/null"
  [tool-manual]="printf 'n\n' | '$tool' --get-system-patch --mode 0 --input-file ../manual.csv > /dev/null"
  [tool-exported]="printf 'n\n' | '$tool' --get-system-patch --mode 1 --input-file ../exported.csv > /dev/null"
  [lookup-manual]="'$lookup' ../manual.csv patch_system_aggregation.json 0 > /dev/null"
  [lookup-exported]="'$lookup' ../exported.csv patch_system_aggregation.json 1 > /dev/null"
)
order=(cat json.load go-json tool-manual tool-exported lookup-manual lookup-exported)

# One checked run of each, so a broken build or store does not pass for a fast one.
printf 'n\n' | "$tool" --get-system-patch --mode 0 --input-file ../manual.csv >"$work/tool.out"
grep -q "Deduplicated patches. Total unique patch(es) found:" "$work/tool.out"
grep -q "patch_system_aggregation.json is up to date." "$work/tool.out"
grep -q "Cancelled." "$work/tool.out"
"$lookup" ../exported.csv patch_system_aggregation.json 1 >/dev/null
"$gojson" patch_system_aggregation.json | grep -qx '[1-9][0-9]*'

args=()
for name in "${order[@]}"; do args+=(-n "$name" "${commands[$name]}"); done
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" "${args[@]}"

echo
printf '%-16s %10s %10s %12s %12s\n' command "mean s" "stddev s" "peak MiB" "peak/file"
for name in "${order[@]}"; do
  peak_kib=$( { /usr/bin/time -f '%M' bash -c "${commands[$name]}" >/dev/null; } 2>&1 | tail -1 )
  python3 - "$name" "$peak_kib" "$size" "$work/times.json" <<'PY'
import json, sys
name, peak_kib, size, times = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
result = next(r for r in json.load(open(times))["results"] if r["command"] == name)
print("%-16s %10.3f %10.3f %12.1f %12.2f" % (name, result["mean"], result["stddev"] or 0,
                                              peak_kib / 1024, peak_kib * 1024 / size))
PY
done
python3 - "$size" "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r["mean"] for r in json.load(open(sys.argv[2]))["results"]}
print()
print("file size: %.1f MiB" % (int(sys.argv[1]) / 1048576))
for name in ("tool-manual", "tool-exported", "lookup-manual", "lookup-exported"):
    print("%-16s %5.1fx faster than json.load, %5.1fx faster than go-json, %5.1fx the time of cat" %
          (name, results["json.load"] / results[name], results["go-json"] / results[name],
           results[name] / results["cat"]))
PY
