#!/usr/bin/env bash
# Runs the Linux and the Windows tool (under Wine) on one sample store with one signing key and
# checks that they wrote the same bytes: every installer, metadata.json and config.xml (also the
# one inside each Office archive) is identical, and every package of both runs verifies with
# openssl and unzip -t. Archives and logs carry the time of their run: Office archives are
# compared by their entries' names, permission bits and bytes, the others and the logs not at all.
#   scripts/compare-platforms.sh <linux build folder> <windows build folder>
# Called by scripts/test-windows.sh, which builds both first.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
linux_dir=$(cd "$1" && pwd)
win_dir=$(cd "$2" && pwd)
. scripts/wine-env.sh "$win_dir"

fail() { printf 'compare-platforms: FAILED: %s\n' "$*" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelko-compare.XXXXXX")
server_pid=""
cleanup() {
  local status=$?
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # Both runs' output stays for inspection when they differ.
  if [ "$status" -eq 0 ]; then rm -rf "$scratch"; else echo "kept $scratch" >&2; fi
}
trap cleanup EXIT

"$linux_dir/sample_store_server" --root "$scratch/store" >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
base=""
for _ in $(seq 1 100); do
  if [ -s "$scratch/server.out" ] && [ "$(tail -c 1 "$scratch/server.out" | od -An -c | tr -d ' ')" = '\n' ]; then
    base=$(head -n 1 "$scratch/server.out")
    break
  fi
  sleep 0.1
done
[ -n "$base" ] || fail "the sample store server did not start"
while IFS='=' read -r name value; do
  case "$name" in PELKO_*|PATCH_DOWNLOAD_TOKEN) export "$name=$value" ;; esac
done < <(python3 tools/make_sample_store.py --base-url "$base" --out "$scratch/store")
openssl genrsa -out "$scratch/key.pem" 2048 2>/dev/null
openssl rsa -in "$scratch/key.pem" -pubout -out "$scratch/key.pub.pem" 2>/dev/null

run() {  # output folder, program...
  local out=$1
  shift
  mkdir -p "$out"
  (cd "$out" && printf '\n\n' | "$@" --get-system-patch --get-app-patch --mode 0 \
    --input-file "$repo/tools/sample-filters-both-manual.csv" --package --signing-key "$scratch/key.pem") \
    >"$out.console" 2>&1 || { cat "$out.console" >&2; fail "$* exited with $?"; }
}
run "$scratch/linux" "$linux_dir/PelkoPatchingTool"
run "$scratch/windows" wine "$win_dir/PelkoPatchingTool.exe"

# Office archives hold config.xml: it is compared as a file of its own.
for side in linux windows; do
  while IFS= read -r -d '' archive; do
    unzip -p "$archive" config.xml >"$archive.config.xml" 2>/dev/null || true
  done < <(find "$scratch/$side/windows" -name '*.zip' -print0)
done

compared=0
differ=0
while IFS= read -r -d '' file; do
  rel=${file#"$scratch/linux/"}
  case "$rel" in logs/*|packages/*|*.zip|*.lock) continue ;; esac
  compared=$((compared + 1))
  same() { cmp -s "$1" "$2"; }
  # metadata.json records when its run wrote it; the two runs are seconds apart. An Office
  # package's also holds its archive's digest, and the archive holds the times its files were
  # fetched at: those archives are compared entry by entry below instead.
  case "$rel" in
    */metadata.json)
      blank='s/"last_updated": "[^"]*"/"last_updated": ""/'
      compgen -G "$(dirname "$file")/*.zip" >/dev/null && blank="$blank;"'s/"sha256": "[^"]*"/"sha256": ""/'
      same() { cmp -s <(sed "$blank" "$1") <(sed "$blank" "$2"); } ;;
  esac
  if ! same "$file" "$scratch/windows/$rel"; then
    echo "DIFFERS  $rel"
    differ=$((differ + 1))
  fi
done < <(find "$scratch/linux" -type f -print0 | sort -z)
# Office archives: the same entries, in the same order, with the same bytes and permission bits.
entries() {  # archive: each entry's name, its mode as zipinfo shows it and the SHA-256 of its bytes
  local name
  unzip -Z1 "$1" | while IFS= read -r name; do
    printf '%s %s %s\n' "$name" "$(unzip -Z "$1" "$name" | cut -d' ' -f1)" \
      "$(unzip -p "$1" "$name" | sha256sum | cut -d' ' -f1)"
  done
}
while IFS= read -r -d '' archive; do
  rel=${archive#"$scratch/linux/"}
  compared=$((compared + 1))
  if [ ! -f "$scratch/windows/$rel" ] || [ "$(entries "$archive")" != "$(entries "$scratch/windows/$rel")" ]; then
    echo "DIFFERS  $rel (entries)"
    differ=$((differ + 1))
  fi
done < <(find "$scratch/linux/windows" -name '*.zip' -print0 | sort -z)
only_windows=$(cd "$scratch/windows" && find . -type f ! -path './logs/*' ! -path './packages/*' ! -name '*.zip' \
  ! -name '*.lock' | sed 's|^\./||' | while read -r rel; do [ -e "$scratch/linux/$rel" ] || echo "$rel"; done)
[ -z "$only_windows" ] || { echo "only in the Windows run: $only_windows"; differ=$((differ + 1)); }
kinds=$(cd "$scratch/linux" && find . -type f \( -name metadata.json -o -name '*config.xml' -o -name '*.msu' \
  -o -name '*.exe' -o -name '*.msi' \) | wc -l)
echo "compared $compared files ($kinds installers, metadata.json and config.xml among them, Office archives by entry):" \
  "$differ differ"
[ "$differ" -eq 0 ] || fail "the Windows build wrote other bytes than the Linux build"

verified=0
for side in linux windows; do
  while IFS= read -r -d '' manifest; do
    head -n -1 "$manifest" >"$scratch/canonical.yml"
    tail -n 1 "$manifest" | sed 's/^signature: //' | base64 -d >"$scratch/signature.bin"
    openssl dgst -sha256 -verify "$scratch/key.pub.pem" -signature "$scratch/signature.bin" "$scratch/canonical.yml" \
      >/dev/null || fail "$side: signature of ${manifest#"$scratch/"} does not verify"
    unzip -tq "${manifest%.yml}.zip" >/dev/null || fail "$side: ${manifest%.yml}.zip does not test clean"
    verified=$((verified + 1))
  # The database packages' .yml files beside them come from the store unsigned.
  done < <(find "$scratch/$side/packages/system" "$scratch/$side/packages/app" -name '*.yml' -print0)
done
[ "$verified" -gt 0 ] || fail "no package to verify"
echo "$verified packages of both runs verify with openssl and unzip -t"
