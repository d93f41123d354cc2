#!/usr/bin/env bash
# Times the application flow up to the prompt on a generated patch_aggregation.json of
# about AGG_MB megabytes (default 150) and patch_associations.json of about ASSOC_MB
# (default 50), beside two references run on the same files in the same session: `cat`
# of both to /dev/null and Python's json.load of both. Measured:
#   app-manual / app-manual-50 / app-exported   filter file read, both catalogue files
#       read and looked up, blocks printed, prompt answered "n" (bench/app_lookup_bench.cpp),
#       with 200 manual rows, the first 50 of them, and 200 exported rows
#   app-name-1k ... app-name-1m   the 200 manual rows plus one whose name is 1,000 to
#       1,000,000 characters of random lower-case words (a hand-edited cell gone wrong; it
#       names no product, so what is found and printed stays that of the 200 rows)
#   name-none, name-1m ... name-16m   the same against a catalogue of 2 MB, where the long
#       name is most of the work: the extra time per character shows whether it grows linearly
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
mkdir "$work/small"
python3 "$root/bench/gen_app_catalogue.py" --agg-mb 2 --assoc-mb 1 --out "$work/small" >/dev/null

# long_<label>.csv beside the folder's manual.csv: its rows plus one whose name is random
# lower-case words; letters and blanks only, so it can hold no product name (those carry digits).
add_long_names() {
  python3 - "$1" "$2" <<'PY'
import random, sys
folder, labels = sys.argv[1], sys.argv[2].split()
lengths = {"1k": 1000, "4k": 4000, "16k": 16000, "64k": 64000, "1m": 10**6, "4m": 4 * 10**6, "16m": 16 * 10**6}
rng = random.Random(1103)
rows = open(folder + "/manual.csv", encoding="utf-8").read()
for label in labels:
    name = "".join(rng.choices("abcdefghijklmnopqrstuvwxyz ", weights=[1] * 26 + [5], k=lengths[label]))
    with open("%s/long_%s.csv" % (folder, label), "w", encoding="utf-8") as f:
        f.write(rows + name + ",64-bit,en-US,,,\n")
PY
}
add_long_names "$work" "1k 4k 16k 64k 1m"
add_long_names "$work/small" "1m 4m 16m"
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
long_order=()
for label in 1k 4k 16k 64k 1m; do
  commands[app-name-$label]="$(run_lookup long_$label.csv 0)"
  order+=(app-name-$label)
done
commands[name-none]="cd small && $(run_lookup manual.csv 0)"
long_order+=(name-none)
for label in 1m 4m 16m; do
  commands[name-$label]="cd small && $(run_lookup long_$label.csv 0)"
  long_order+=(name-$label)
done

# One checked run of each layout, so a broken build does not pass for a fast one.
for layout in "manual.csv 0" "exported.csv 1"; do
  set -- $layout
  printf 'n\n' | "$lookup" "$1" patch_aggregation.json patch_associations.json "$2" >"$work/check.out"
  grep -q "Deduplicated patches. Total unique patch(es) found:" "$work/check.out"
  grep -q "Cancelled." "$work/check.out"
  grep "Total unique" "$work/check.out" | sed "s/^/$1: /"
done
# The long name finds nothing: the total stays that of the rows without it, and its row
# (202, after the header and 200 rows) ends the list of rows that found nothing.
total() { printf 'n\n' | "$lookup" "$1" patch_aggregation.json patch_associations.json 0 | grep -o "Total unique.*"; }
[ "$(total long_1m.csv)" = "$(total manual.csv)" ]
printf 'n\n' | "$lookup" long_1m.csv patch_aggregation.json patch_associations.json 0 >"$work/check.out"
grep -q "CSV row(s): \[.* 202\]" "$work/check.out"
echo "long_1m.csv: $(total long_1m.csv), as manual.csv"

args=()
for name in "${order[@]}" "${long_order[@]}"; do args+=(-n "$name" "${commands[$name]}"); done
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
printf '%-16s %10s %10s %12s\n' command "mean s" "stddev s" "peak MiB"
for name in "${long_order[@]}"; do
  peak_kib=$( { /usr/bin/time -f '%M' bash -c "${commands[$name]}" >/dev/null; } 2>&1 | tail -1 )
  python3 - "$name" "$peak_kib" "$work/times.json" <<'PY'
import json, sys
name, peak_kib, times = sys.argv[1], int(sys.argv[2]), sys.argv[3]
result = next(r for r in json.load(open(times))["results"] if r["command"] == name)
print("%-16s %10.3f %10.3f %12.1f" % (name, result["mean"], result["stddev"] or 0, peak_kib / 1024))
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

chars = {"1k": 1000, "4k": 4000, "16k": 16000, "64k": 64000, "1m": 10**6, "4m": 4 * 10**6, "16m": 16 * 10**6}
print()
print("one long name beside the rows of manual.csv, whole run on the catalogue above:")
print("%12s %10s %14s %12s" % ("name chars", "mean s", "vs app-manual", "vs 1k name"))
for label in ("1k", "4k", "16k", "64k", "1m"):
    mean = results["app-name-" + label]
    print("%12d %10.3f %13.2fx %11.2fx" % (chars[label], mean, mean / results["app-manual"],
                                            mean / results["app-name-1k"]))
print("the same on a 2 MB catalogue, where the name is most of the work:")
print("%12s %10s %14s %16s" % ("name chars", "mean s", "minus none s", "ms per 1M chars"))
print("%12d %10.3f" % (0, results["name-none"]))
for label in ("1m", "4m", "16m"):
    extra = results["name-" + label] - results["name-none"]
    print("%12d %10.3f %14.3f %16.1f" % (chars[label], results["name-" + label], extra,
                                          extra * 1000 / (chars[label] / 10**6)))
per_char = lambda label: (results["name-" + label] - results["name-none"]) / chars[label]
print("%-16s %5.2fx the time of app-name-1k" % ("app-name-1m", results["app-name-1m"] / results["app-name-1k"]))
print("%-16s %5.2fx the time per character of name-1m" % ("name-16m", per_char("16m") / per_char("1m")))
PY
