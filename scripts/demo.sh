#!/usr/bin/env bash
# Runs the tool end to end against a generated sample store on 127.0.0.1:
# installs what is missing, builds, serves the store, downloads and packages the system
# patches named by the sample filters, then verifies every package digest and every
# manifest signature. The output stays in demo-output/; nothing keeps running afterwards.
#
#   scripts/demo.sh            the manual filter layout (tools/sample-filters-manual.csv)
#   scripts/demo.sh --exported the exported layout (tools/sample-filters-exported.csv)
# PELKO_BUILD_DIR chooses another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build_dir=${PELKO_BUILD_DIR:-build}

filters="$repo/tools/sample-filters-manual.csv"
mode=0
case "${1:-}" in
  "") ;;
  --exported) filters="$repo/tools/sample-filters-exported.csv"; mode=1 ;;
  *) echo "usage: scripts/demo.sh [--exported]" >&2; exit 2 ;;
esac

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

step "Installing missing packages"
scripts/install-deps.sh

step "Building"
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target PelkoPatchingTool sample_store_server
tool=$(cd "$build_dir" && pwd)/PelkoPatchingTool
server=$(cd "$build_dir" && pwd)/sample_store_server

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
echo "$store_env"
PELKO_RESOURCE_STORE_URL=$(sed -n 's/^PELKO_RESOURCE_STORE_URL=//p' <<<"$store_env")
PELKO_PACKAGE_STORE_URL=$(sed -n 's/^PELKO_PACKAGE_STORE_URL=//p' <<<"$store_env")
export PELKO_RESOURCE_STORE_URL PELKO_PACKAGE_STORE_URL

step "Generating a throw-away RSA signing key"
openssl genrsa -out "$scratch/signing-key.pem" 2048 2>/dev/null
openssl rsa -in "$scratch/signing-key.pem" -pubout -out "$scratch/signing-key.pub.pem" 2>/dev/null

out="$repo/demo-output"
rm -rf "$out"
mkdir -p "$out"
cmd=("$tool" --get-system-patch --mode "$mode" --input-file "$filters"
     --package --signing-key "$scratch/signing-key.pem")
step "Running in demo-output/: PelkoPatchingTool ${cmd[*]:1}"
set +e
(cd "$out" && printf '\n' | "${cmd[@]}")
status=$?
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
done < <(find "$out/packages" -name '*.yml' -path '*/packages/system/*' -print0 2>/dev/null | sort -z)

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
echo "All $manifests package(s) verified."
