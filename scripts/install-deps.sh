#!/usr/bin/env bash
# The one list of Debian packages the project needs to build, test, demo and benchmark.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libre2-dev libsimdjson-dev
  zlib1g-dev libdeflate-dev libfmt-dev
  libgtest-dev libgmock-dev
  unzip zip libxml2-utils python3 python3-yaml openssl jq curl ca-certificates
  libbenchmark-dev hyperfine nginx-light
  dpkg-dev man-db
  file  # CPack's dependency scan (dpkg-shlibdeps) of the Debian package test
  bsdutils  # script(1): the status-line test runs the tool on a pseudo-terminal
  squid  # the proxy of the proxy tests (started by the tests themselves, never as a service)
  winbind  # ntlm_auth: Wine's NTLM, which the Windows build's proxy sign-on uses under test
  krb5-kdc krb5-admin-server krb5-user  # a throw-away Kerberos realm on loopback for the Negotiate proxy test
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
