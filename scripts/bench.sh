#!/usr/bin/env bash
# Runs the six benchmarks (system catalogue lookup, application lookup, downloads, packing, package verifier,
# Office packages of many files) in one go, each against
# the reference that runs beside it (the Office one against itself with fewer files), and prints
# one table of ratios. The current figures and how each is measured are in docs/PERFORMANCE.md.
#
#   scripts/bench.sh        (RUNS=... the timed runs of each; for a quick look with smaller
#                            data: SIZE_MB=20 AGG_MB=15 ASSOC_MB=5 RANDOM_MB=64 TEXT_MB=16
#                            DOWNLOAD_SETS=large,small OFFICE_ENTRIES=1000,10000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

logs=$(mktemp -d "${TMPDIR:-/tmp}/pelko-bench.XXXXXX")
trap 'rm -rf "$logs"' EXIT

run() {
  local name=$1 script=$2
  shift 2
  printf '\n==> %s (%s)\n' "$name" "$script"
  # Each gets a build folder of its own: they configure different targets and options.
  BUILD_DIR="$root/build-bench-$name" "$script" "$@" 2>&1 | tee "$logs/$name.log"
}

run catalogue bench/catalogue_lookup.sh
run apps bench/app_lookup.sh
run downloads bench/downloads.sh --sets "${DOWNLOAD_SETS:-large,small,huge}"
run packing bench/packing.sh
run verify bench/verify.sh
run office bench/office_package.sh --parts entries --entries "${OFFICE_ENTRIES:-10000,30000,100000}"

printf '\n%-44s %12s %12s\n' "figure" "measured" "target"
awk '$1 == "tool-manual" && /faster than json.load/ { printf "%-44s %11.1fx %12s\n", "catalogue: whole run vs json.load (manual)", $2, ">= 5x" }
     $1 == "tool-exported" && /faster than json.load/ { printf "%-44s %11.1fx %12s\n", "catalogue: whole run vs json.load (exported)", $2, ">= 5x" }
     $1 == "tool-manual" && /faster than go-json/ { printf "%-44s %11.1fx %12s\n", "catalogue: whole run vs Go encoding/json (manual)", $6, ">= 8x" }
     $1 == "tool-exported" && /faster than go-json/ { printf "%-44s %11.1fx %12s\n", "catalogue: whole run vs Go encoding/json (exported)", $6, ">= 8x" }
     $1 == "tool-manual" && NF == 5 { printf "%-44s %11.2fx %12s\n", "catalogue: peak memory / file size", $5, "< 2.5x" }' \
  "$logs/catalogue.log"
awk '$1 == "app-manual" && /faster than json.load/ { printf "%-44s %11.1fx %12s\n", "apps: lookup to prompt vs json.load (manual)", $2, ">= 8x" }
     $1 == "app-exported" && /faster than json.load/ { printf "%-44s %11.1fx %12s\n", "apps: lookup to prompt vs json.load (exported)", $2, ">= 8x" }
     $1 == "app-manual" && NF == 5 { printf "%-44s %11.2fx %12s\n", "apps: peak memory / files size (manual)", $5, "< 2x" }
     $1 == "app-exported" && NF == 5 { printf "%-44s %11.2fx %12s\n", "apps: peak memory / files size (exported)", $5, "< 2x" }
     $1 == "app-manual-50" && NF == 5 { m50 = $2 } $1 == "app-manual" && NF == 5 { m200 = $2 }
     $1 == "app-name-1m" && /the time of app-name-1k/ { printf "%-44s %11.2fx %12s\n", "apps: 1 MB filter name vs 1 KB name", $2, "< 1.5x" }
     $1 == "name-16m" && /per character/ { printf "%-44s %11.2fx %12s\n", "apps: time per name char, 16 MB vs 1 MB name", $2, "< 3x" }
     END { if (m50 > 0) printf "%-44s %11.2fx %12s\n", "apps: manual time, 200 vs 50 filters", m200 / m50, "~1x" }' \
  "$logs/apps.log"
awk '$1 == "large" && NF >= 10 { printf "%-44s %11.2fx %12s\n", "downloads: throughput vs curl, 5 MB files", $10, ">= 0.8x" }
     $1 == "small" && NF >= 10 { printf "%-44s %11.2fx %12s\n", "downloads: throughput vs curl, 50 KB files", $10, ">= 0.8x" }
     $1 == "app-large" && NF >= 10 { printf "%-44s %11.2fx %12s\n", "app downloads: throughput vs curl, 5 MB", $10, ">= 0.8x" }
     $1 == "app-small" && NF >= 10 { printf "%-44s %11.2fx %12s\n", "app downloads: throughput vs curl, 50 KB", $10, ">= 0.5x" }' \
  "$logs/downloads.log"
awk '$1 == "random" && NF == 8 { printf "%-44s %11s %12s\n", "packing: speed vs zip -5, random bytes", $7, ">= 10x" }
     $1 == "text" && NF == 8 { printf "%-44s %11s %12s\n", "packing: speed vs zip -5, text", $7, ">= 2x" }
     $1 == "text" && NF == 8 { printf "%-44s %11s %12s\n", "packing: archive size vs zip -5, text", $8, "<= +1%" }' \
  "$logs/packing.log"
awk '/^verifier time \/ sha256sum time:/ { printf "%-44s %11.2fx %12s\n", "verify: time vs sha256sum, 1 GB package", $NF, "<= 1x" }' \
  "$logs/verify.log"
awk '/^files\/s [0-9]+ \/ [0-9]+ entries:/ { printf "%-44s %11.2fx %12s\n", "office: files/s at " $2 " entries vs " $4, $NF, "~1x" }' \
  "$logs/office.log"
