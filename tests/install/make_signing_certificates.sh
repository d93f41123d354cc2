#!/usr/bin/env bash
# Makes a throw-away code-signing setup in folder $1 for the signing tests: a root authority
# (ca.pem), a code-signing certificate and key it issued (signer.pem, signer.key, subject
# O=Pelko Test Publisher), and a time-stamping certificate and key (tsa.pem, tsa.key) with the
# openssl ts configuration a time-stamp server needs (tsa.cnf).
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Pelko Test Code Signing Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() {  # name, subject, extended key usage
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue signer "/O=Pelko Test Publisher/CN=Pelko Test Publisher Code Signing" codeSigning
issue tsa "/CN=Pelko Test Time Stamping" timeStamping

echo 01 >tsa.serial
cat >tsa.cnf <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = $(pwd)
serial = \$dir/tsa.serial
signer_cert = \$dir/tsa.pem
signer_key = \$dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
