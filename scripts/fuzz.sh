#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang, libFuzzer and AddressSanitizer + UBSan, and runs
# each for a while from seeds taken from the project's own fixtures. Not part of CI.
#   scripts/fuzz.sh [seconds per target] [target ...]   (default 60 s, every target)
# A crash leaves its input in build-fuzz/fuzz/artifacts/<target>/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
seconds=${1:-60}
shift || true

scripts/install-deps.sh
need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

build=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELKO_FUZZ=ON -DPELKO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Seeds: the sample store's files and the sample filter files, written afresh each time.
# One seed folder per invocation, so several invocations can run side by side.
seeds=$build/fuzz/seeds-$$
rm -rf "$seeds"
mkdir -p "$seeds"
trap 'rm -rf "$seeds"' EXIT
python3 tools/make_sample_store.py --base-url http://127.0.0.1:9 --out "$seeds/store" --size-scale 0.001 >/dev/null
resources="$seeds/store/tarvin/windows/daily_update_resource"
mkdir -p "$seeds/options_fuzz" "$seeds/csv_fuzz" "$seeds/catalogue_fuzz" "$seeds/metadata_fuzz"
printf -- '--get-system-patch\0--input-file=f.csv\0--mode\0001\0--package\0--db-date\00020251007' >"$seeds/options_fuzz/run"
printf -- '-h' >"$seeds/options_fuzz/help"
printf -- '--threads=4\0-timeout\00030\0--output-path\0out\0extra' >"$seeds/options_fuzz/values"
cp tools/*.csv "$seeds/csv_fuzz/"
for f in "$resources"/patch*.json; do
  # Large files slow every run; the first 4 KiB keep the structure's opening.
  cp "$f" "$seeds/catalogue_fuzz/"
  head -c 4096 "$f" >"$seeds/catalogue_fuzz/head-$(basename "$f")"
done
cp "$resources/daily_sdk_resource_metadata.json" "$seeds/metadata_fuzz/"
# Targets added later seed from their folder under fuzz/seeds when it exists.
[ -d fuzz/seeds ] && cp -r fuzz/seeds/. "$seeds/"

failed=0
for target in "${targets[@]}"; do
  corpus=$build/fuzz/corpus/$target
  artifacts=$build/fuzz/artifacts/$target/
  mkdir -p "$corpus" "$artifacts" "$seeds/$target"
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" "$corpus" "$seeds/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -max_len=65536 -timeout=10 -artifact_prefix="$artifacts" -print_final_stats=1 2>"$build/fuzz/$target.log"; then
    echo "!! $target failed; see $build/fuzz/$target.log and $artifacts" >&2
    failed=1
  fi
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/fuzz/$target.log" || true
done
exit $failed
