#!/usr/bin/env bash
# Runs the tool end to end against a generated sample store on 127.0.0.1:
# installs what is missing, builds, serves the store, downloads and packages the system
# patches and the application patches (Office packages included) named by the sample
# filters in one run, then verifies every manifest signature, every package digest, every
# patch archive, every Office configuration and the package verifier's verdicts. The output
# stays in demo-output/; nothing keeps running afterwards.
#
#   scripts/demo.sh            the manual filter layout (tools/sample-filters-both-manual.csv)
#   scripts/demo.sh --exported the exported layout (tools/sample-filters-both-exported.csv)
#   scripts/demo.sh --windows  the same with the Windows executables under Wine (built by
#                              scripts/build-windows.sh); combines with --exported
# PELKO_BUILD_DIR chooses another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build_dir=${PELKO_BUILD_DIR:-build}

filters="$repo/tools/sample-filters-both-manual.csv"
mode=0
windows=""
for arg in "$@"; do
  case "$arg" in
    --exported) filters="$repo/tools/sample-filters-both-exported.csv"; mode=1 ;;
    --windows) windows=yes ;;
    *) echo "usage: scripts/demo.sh [--exported] [--windows]" >&2; exit 2 ;;
  esac
done

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

step "Installing missing packages"
scripts/install-deps.sh

step "Building"
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target PelkoPatchingTool pelko-verify-package sample_store_server
tool=$(cd "$build_dir" && pwd)/PelkoPatchingTool
verifier=$(cd "$build_dir" && pwd)/pelko-verify-package
server=$(cd "$build_dir" && pwd)/sample_store_server
if [ -n "$windows" ]; then
  step "Building the Windows executables"
  scripts/build-windows.sh
  win_dir=$(cd "${PELKO_WIN_BUILD:-build-windows}" && pwd)
  . scripts/wine-env.sh "$win_dir"
  # The rest of the demo runs the .exe files under Wine through wine-env.sh's wrappers.
  tool=$win_dir/wine-wrappers/PelkoPatchingTool
  verifier=$win_dir/wine-wrappers/pelko-verify-package
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelko-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Starting the sample store on a free loopback port"
# The server binds first and prints its address; the store is generated for that address
# afterwards, since the catalogue links the installers with absolute URLs.
"$server" --root "$scratch/store" --request-log "$scratch/requests.log" \
  >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
base=""
for _ in $(seq 1 100); do
  if [ -s "$scratch/server.out" ] && [ "$(tail -c 1 "$scratch/server.out" | od -An -c | tr -d ' ')" = '\n' ]; then
    base=$(head -n 1 "$scratch/server.out")
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$base" ] || { cat "$scratch/server.err" >&2; fail "the sample store server did not start"; }
echo "serving $scratch/store at $base"

step "Generating the sample store"
store_env=$(python3 tools/make_sample_store.py --base-url "$base" --out "$scratch/store")
# The token is a made-up sample, but it is shown the way the tool shows tokens: never.
sed 's/^PATCH_DOWNLOAD_TOKEN=.*/PATCH_DOWNLOAD_TOKEN=(set, not shown)/' <<<"$store_env"
setting() { sed -n "s/^$1=//p" <<<"$store_env"; }
PELKO_RESOURCE_STORE_URL=$(setting PELKO_RESOURCE_STORE_URL)
PELKO_PACKAGE_STORE_URL=$(setting PELKO_PACKAGE_STORE_URL)
PELKO_OFFICE_CDN_URL=$(setting PELKO_OFFICE_CDN_URL)
PELKO_OFFICE_FILELIST_URL=$(setting PELKO_OFFICE_FILELIST_URL)
PATCH_DOWNLOAD_TOKEN=$(setting PATCH_DOWNLOAD_TOKEN)
[ -n "$PATCH_DOWNLOAD_TOKEN" ] || fail "the generator printed no PATCH_DOWNLOAD_TOKEN"
export PELKO_RESOURCE_STORE_URL PELKO_PACKAGE_STORE_URL PELKO_OFFICE_CDN_URL PELKO_OFFICE_FILELIST_URL
export PATCH_DOWNLOAD_TOKEN

step "Generating a throw-away RSA signing key"
openssl genrsa -out "$scratch/signing-key.pem" 2048 2>/dev/null
openssl rsa -in "$scratch/signing-key.pem" -pubout -out "$scratch/signing-key.pub.pem" 2>/dev/null

out="$repo/demo-output"
rm -rf "$out"
mkdir -p "$out"
cmd=("$tool" --get-system-patch --get-app-patch --mode "$mode" --input-file "$filters"
     --package --signing-key "$scratch/signing-key.pem")
step "Running in demo-output/: PelkoPatchingTool ${cmd[*]:1}"
# One Enter for each flow's prompt: the system flow asks first, the application flow second.
set +e
(cd "$out" && printf '\n\n' | "${cmd[@]}") 2>&1 | tee "$scratch/console.txt"
status=${PIPESTATUS[0]}
set -e
echo "exit code: $status"

step "Output tree (demo-output/)"
(cd "$out" && find . -mindepth 1 \( -type f -printf '%10s  %P\n' \) -o \( -type d -printf '       dir  %P/\n' \) | sort -k2)
cp "$scratch/signing-key.pub.pem" "$out/demo-signing-key.pub.pem"

step "Verifying packages"
failures=0
manifests=0
while IFS= read -r -d '' manifest; do
  manifests=$((manifests + 1))
  rel=${manifest#"$out"/}
  package="${manifest%.yml}.zip"
  signature_line=$(tail -n 1 "$manifest")
  signature=${signature_line#signature: }
  head -n -1 "$manifest" >"$scratch/canonical.yml"
  if [ "$signature_line" = "$signature" ] || ! base64 -d <<<"$signature" >"$scratch/signature.bin" 2>/dev/null; then
    echo "FAIL  $rel: the last line is not a Base64 signature"; failures=$((failures + 1))
  elif openssl dgst -sha256 -verify "$scratch/signing-key.pub.pem" -signature "$scratch/signature.bin" \
      "$scratch/canonical.yml" >/dev/null 2>&1; then
    echo "ok    $rel: signature verified"
  else
    echo "FAIL  $rel: signature does not verify"; failures=$((failures + 1))
  fi

  listed=$(sed -n 's/^hash_sha256: "\{0,1\}\([0-9a-f]*\)"\{0,1\}$/\1/p' "$manifest")
  if [ ! -f "$package" ]; then
    echo "FAIL  ${package#"$out"/}: missing"; failures=$((failures + 1)); continue
  fi
  actual=$(sha256sum "$package" | cut -d' ' -f1)
  if [ -n "$listed" ] && [ "$listed" = "$actual" ]; then
    echo "ok    ${package#"$out"/}: sha256 $actual"
  else
    echo "FAIL  ${package#"$out"/}: sha256 $actual, manifest lists '${listed}'"; failures=$((failures + 1))
  fi

  # Each manifest entry names one patch archive inside the package and its digest.
  while read -r name digest; do
    member=$(unzip -p "$package" "$name" 2>/dev/null | sha256sum | cut -d' ' -f1)
    if [ "$member" = "$digest" ]; then
      echo "ok      $name"
    else
      echo "FAIL    $name: sha256 $member, manifest lists $digest"; failures=$((failures + 1))
    fi
  done < <(python3 -c '
import sys, yaml
doc = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
for entry in (doc.get("windows_os_installer") or []) + (doc.get("windows_app_installer") or []):
    print(entry["name"], entry["hash_sha256"])
' "$manifest")
done < <(find "$out/packages/system" "$out/packages/app" -name '*.yml' -print0 2>/dev/null | sort -z)

for flow in system app; do
  count=$(find "$out/packages/$flow" -name '*.yml' 2>/dev/null | wc -l)
  if [ "$count" -eq 0 ]; then
    echo "FAIL  packages/$flow: no package manifest"; failures=$((failures + 1))
  fi
done

step "Verifying the Office deployment packages"
# Office products are the signatures 3029, 3242, 3244 and 3676; each package folder holds
# one archive with the deployment tool, config.xml and the Office files.
offices=0
while IFS= read -r -d '' meta; do
  folder=$(dirname "$meta")
  rel=${folder#"$out"/}
  archive_name=$(jq -r '.filename // empty' "$meta")
  archive="$folder/$archive_name"
  offices=$((offices + 1))
  if [ -z "$archive_name" ] || [ ! -f "$archive" ]; then
    echo "FAIL  $rel: the Office archive '$archive_name' is missing"; failures=$((failures + 1)); continue
  fi
  listed=$(jq -r '.sha256' "$meta")
  actual=$(sha256sum "$archive" | cut -d' ' -f1)
  if [ "$listed" = "$actual" ]; then
    echo "ok    $rel/$archive_name: sha256 as in metadata.json"
  else
    echo "FAIL  $rel/$archive_name: sha256 $actual, metadata.json lists $listed"; failures=$((failures + 1))
  fi
  if ! unzip -tq "$archive" >/dev/null 2>&1; then
    echo "FAIL  $rel/$archive_name: not a readable ZIP archive"; failures=$((failures + 1)); continue
  fi
  unzip -p "$archive" config.xml >"$scratch/config.xml" 2>/dev/null || true
  product=$(xmllint --xpath 'string(/Configuration/Add/Product/@ID)' "$scratch/config.xml" 2>/dev/null || true)
  channel=$(xmllint --xpath 'string(/Configuration/Add/@Channel)' "$scratch/config.xml" 2>/dev/null || true)
  if ! xmllint --noout "$scratch/config.xml" 2>/dev/null; then
    echo "FAIL  $rel/$archive_name: config.xml is missing or not well-formed XML"; failures=$((failures + 1))
  elif [ "$product" != "$(jq -r '.product_id' "$meta")" ] || [ "$channel" != "$(jq -r '.channel' "$meta")" ]; then
    echo "FAIL  $rel/$archive_name: config.xml names product '$product', channel '$channel'"
    failures=$((failures + 1))
  else
    files=$(unzip -Z1 "$archive" | wc -l)
    echo "ok      config.xml: well-formed, product $product, channel $channel; $files entries"
  fi
  if ! unzip -Z1 "$archive" | grep -qx 'setup.exe'; then
    echo "FAIL    setup.exe is not in $archive_name"; failures=$((failures + 1))
  fi
done < <(find "$out/windows/3029" "$out/windows/3242" "$out/windows/3244" "$out/windows/3676" \
           -name metadata.json -print0 2>/dev/null | sort -z)
if [ "$offices" -eq 0 ]; then
  echo "FAIL  no Office package was built"; failures=$((failures + 1))
fi

step "Checking that the download token appears nowhere"
if grep -rlF -- "$PATCH_DOWNLOAD_TOKEN" "$out" "$scratch/console.txt"; then
  echo "FAIL  the files above hold the download token"; failures=$((failures + 1))
else
  echo "ok    not in the console output, the log, or any file of demo-output/"
fi

step "The package verifier on both packages folders"
for flow in system app; do
  echo "\$ pelko-verify-package --public-key demo-signing-key.pub.pem packages/$flow"
  set +e
  (cd "$out" && "$verifier" --public-key demo-signing-key.pub.pem "packages/$flow")
  verify_status=$?
  set -e
  if [ "$verify_status" -eq 0 ]; then
    echo "ok    packages/$flow: the verifier passed every package (exit 0)"
  else
    echo "FAIL  packages/$flow: the verifier exited with $verify_status"; failures=$((failures + 1))
  fi
done

step "The package verifier on a copy with one flipped byte"
cp -r "$out/packages/app" "$scratch/tampered"
damaged=$(find "$scratch/tampered" -name '*.zip' | sort | head -n 1)
if [ -z "$damaged" ]; then
  echo "FAIL  no package archive to damage"; failures=$((failures + 1))
else
  # The middle byte lies inside a patch archive's data, away from the ZIP directory.
  offset=$(($(stat -c %s "$damaged") / 2))
  python3 -c '
import sys
path, offset = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    f.seek(offset); byte = f.read(1); f.seek(offset); f.write(bytes([byte[0] ^ 0xFF]))
' "$damaged" "$offset"
  echo "flipped the byte at offset $offset of ${damaged#"$scratch"/}"
  set +e
  "$verifier" --public-key "$out/demo-signing-key.pub.pem" "$scratch/tampered" | sed 's/^/  /'
  verify_status=${PIPESTATUS[0]}
  set -e
  if [ "$verify_status" -eq 1 ]; then
    echo "ok    the verifier refused the damaged package (exit 1)"
  else
    echo "FAIL  the verifier exited with $verify_status on a damaged package, not 1"; failures=$((failures + 1))
  fi
fi

# Stopping the server first also flushes the last entries of its request log.
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
requests=$(wc -l <"$scratch/requests.log" 2>/dev/null || echo 0)
step "Summary"
echo "The sample store answered $requests request(s); it is stopped now."
echo "Output: $out"
echo "Public key of this run's signing key: $out/demo-signing-key.pub.pem"
if [ "$status" -ne 0 ]; then fail "the tool exited with code $status"; fi
if [ "$manifests" -eq 0 ]; then fail "no package manifest was written"; fi
if [ "$failures" -ne 0 ]; then fail "$failures check(s) did not pass"; fi
echo "All $manifests package(s) and $offices Office package(s) verified."
