#!/usr/bin/env bash
# Times the application flow up to the prompt on a generated patch_aggregation.json of
# about AGG_MB megabytes (default 150) and patch_associations.json of about ASSOC_MB
# (default 50), beside two references run on the same files in the same session: `cat`
# of both to /dev/null and Python's json.load of both. Measured:
#   app-manual / app-manual-50 / app-exported   filter file read, both catalogue files
#       read and looked up, blocks printed, prompt answered "n" (bench/app_lookup_bench.cpp),
#       with 200 manual rows, the first 50 of them, and 200 exported rows
# then the peak resident memory of each with /usr/bin/time.
#   bench/app_lookup.sh        (RUNS=5 AGG_MB=150 ASSOC_MB=50 JOBS=2 BUILD_DIR=... to change)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
runs="${RUNS:-5}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target app_lookup_bench -j"${JOBS:-2}"
build="$(cd "$build" && pwd)"
lookup="$build/app_lookup_bench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_app_catalogue.py" --agg-mb "${AGG_MB:-150}" --assoc-mb "${ASSOC_MB:-50}" --out "$work"
size=$(( $(stat -c %s "$work/patch_aggregation.json") + $(stat -c %s "$work/patch_associations.json") ))
cd "$work"

run_lookup() { echo "printf 'n\\n' | '$lookup' $1 patch_aggregation.json patch_associations.json $2 > /dev/null"; }
declare -A commands=(
  [cat]="cat patch_aggregation.json patch_associations.json > /dev/null"
  [json.load]="python3 -c 'import json; json.load(open(\"patch_aggregation.json\")); json.load(open(\"patch_associations.json\"))'"
  [app-manual]="$(run_lookup manual.csv 0)"
  [app-manual-50]="$(run_lookup manual_50.csv 0)"
  [app-exported]="$(run_lookup exported.csv 1)"
)
order=(cat json.load app-manual app-manual-50 app-exported)

# One checked run of each layout, so a broken build does not pass for a fast one.
for layout in "manual.csv 0" "exported.csv 1"; do
  set -- $layout
  printf 'n\n' | "$lookup" "$1" patch_aggregation.json patch_associations.json "$2" >"$work/check.out"
  grep -q "Deduplicated patches. Total unique patch(es) found:" "$work/check.out"
  grep -q "Cancelled." "$work/check.out"
  grep "Total unique" "$work/check.out" | sed "s/^/$1: /"
done

args=()
for name in "${order[@]}"; do args+=(-n "$name" "${commands[$name]}"); done
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" "${args[@]}"

echo
printf '%-16s %10s %10s %12s %12s\n' command "mean s" "stddev s" "peak MiB" "peak/files"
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
print("files size: %.1f MiB" % (int(sys.argv[1]) / 1048576))
for name in ("app-manual", "app-manual-50", "app-exported"):
    print("%-16s %5.1fx faster than json.load, %5.1fx the time of cat" %
          (name, results["json.load"] / results[name], results[name] / results["cat"]))
PY
