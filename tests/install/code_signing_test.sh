#!/usr/bin/env bash
# Checks the Windows executables that scripts/build-windows.sh signed with the throw-away
# certificates of make_signing_certificates.sh:
#   code_signing_test.sh <Windows build folder> <certificate folder>
# Both executables verify against the test root and name the certificate's publisher in their
# version resource; a byte changed after signing is refused; an unsigned executable is refused;
# signing with a time-stamp server gives a signature that carries a verified time stamp; and
# without a certificate the signing script says it has none instead of signing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
win_dir=$(cd "$1" && pwd)
certs=$(cd "$2" && pwd)
publisher="Pelko Test Publisher"

work=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

failures=0
check() {  # description, command...
  local what=$1
  shift
  # The output is kept for the next check to read.
  local status=0
  "$@" >"$work/out.new" 2>&1 || status=$?
  mv -f "$work/out.new" "$work/out"
  if [ "$status" -eq 0 ]; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    sed 's/^/     /' "$work/out"
    failures=$((failures + 1))
  fi
}
refused() { ! "$@"; }
verify() { osslsigncode verify -CAfile "$certs/ca.pem" -TSA-CAfile "$certs/ca.pem" -in "$1"; }

# The version resource's strings are UTF-16LE; the publisher follows the CompanyName key.
names_publisher() {
  python3 - "$1" "$publisher" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
key = "CompanyName".encode("utf-16-le")
at = data.find(key)
if at < 0:
    sys.exit("no CompanyName in the version resource")
value = data[at + len(key):at + len(key) + 200]
value = value.lstrip(b"\0")
end = value.find(b"\0\0")
text = value[:end + (end % 2)].decode("utf-16-le")
print(f"CompanyName: {text}")
sys.exit(0 if text == sys.argv[2] else 1)
EOF
}

flip_byte() {  # file: changes one byte in the middle of the code
  python3 - "$1" <<'EOF'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 3] ^= 0x01
open(path, "wb").write(bytes(data))
EOF
}

for exe in PelkoPatchingTool.exe pelko-verify-package.exe; do
  check "$exe is signed and verifies against the test root" verify "$win_dir/$exe"
  check "$exe names the certificate's publisher in its version resource" names_publisher "$win_dir/$exe"
  cp "$win_dir/$exe" "$work/tampered.exe"
  flip_byte "$work/tampered.exe"
  check "$exe with one byte changed after signing is refused" refused verify "$work/tampered.exe"
done

osslsigncode remove-signature -in "$win_dir/pelko-verify-package.exe" -out "$work/unsigned.exe" >/dev/null
check "an unsigned executable is refused" refused verify "$work/unsigned.exe"

python3 "$repo/tests/install/timestamp_server.py" "$certs" "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
cp "$work/unsigned.exe" "$work/stamped.exe"
export PELKO_SIGN_CERT=$certs/signer.pem PELKO_SIGN_KEY=$certs/signer.key
check "signing with a time-stamp server succeeds" \
  env PELKO_SIGN_TIMESTAMP_URL="http://127.0.0.1:$(cat "$work/port")" "$repo/scripts/sign-windows.sh" "$work/stamped.exe"
check "the time-stamped signature verifies" verify "$work/stamped.exe"
check "the signature carries the time stamp" grep -q "Timestamp Server Signature verification: ok" "$work/out"

cp "$work/unsigned.exe" "$work/from-text.exe"
check "the key and certificate given as PEM text in the environment sign as well" \
  env PELKO_SIGN_CERT="$(cat "$certs/signer.pem")" PELKO_SIGN_KEY="$(cat "$certs/signer.key")" \
  "$repo/scripts/sign-windows.sh" "$work/from-text.exe"
check "the file signed from PEM text verifies" verify "$work/from-text.exe"

unset PELKO_SIGN_CERT PELKO_SIGN_KEY
check "without a certificate the signing script says there is none" \
  refused "$repo/scripts/sign-windows.sh" --configured
cp "$work/unsigned.exe" "$work/still-unsigned.exe"
check "without a certificate nothing is signed" refused "$repo/scripts/sign-windows.sh" "$work/still-unsigned.exe"
check "the refusal names the settings" grep -q "set PELKO_SIGN_CERT and PELKO_SIGN_KEY" "$work/out"
check "and the file stays as it was" cmp "$work/unsigned.exe" "$work/still-unsigned.exe"

if [ "$failures" -ne 0 ]; then
  echo "code_signing_test: $failures check(s) failed"
  exit 1
fi
echo "code_signing_test: all checks passed"
