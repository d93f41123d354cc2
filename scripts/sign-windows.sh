#!/usr/bin/env bash
# Authenticode-signs Windows executables with the publisher's code-signing certificate, so that
# machines which run only signed programs (AppLocker or WDAC publisher rules, SmartScreen) run
# them. scripts/build-windows.sh calls it; tests/install/code_signing_test.sh checks what it makes.
#
#   scripts/sign-windows.sh FILE.exe...    signs each file in place (when a certificate is set)
#   scripts/sign-windows.sh --publisher    prints the publisher the certificate names (its
#                                          subject's O, else its CN), or PELKO_PUBLISHER when set
#   scripts/sign-windows.sh --configured   exit 0 when a certificate is set, 1 when not
#
# The certificate and key, from the environment (a variable holds a file name, or the PEM text
# itself when it begins with "-----BEGIN"):
#   PELKO_SIGN_CERT           the code-signing certificate, PEM, with its chain after it
#   PELKO_SIGN_KEY            its private key, PEM
#   PELKO_SIGN_PKCS12         or both in one PKCS#12 file (.pfx), instead of the two above
#   PELKO_SIGN_PASSWORD_FILE  a file holding the password of the key or the .pfx, if it has one
#                             (a file, so the password is on no command line)
#   PELKO_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server; the signature then stays valid
#                             after the certificate expires
#   PELKO_PUBLISHER           the publisher's name, when the certificate's is not the one to show
set -euo pipefail

fail() { printf 'sign-windows: %s\n' "$*" >&2; exit 1; }

configured() { [ -n "${PELKO_SIGN_PKCS12:-}" ] || [ -n "${PELKO_SIGN_CERT:-}${PELKO_SIGN_KEY:-}" ]; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

# The file a setting names, or a private file holding the PEM text the setting is.
material() {  # variable name, file name to use for text
  local value=${!1}
  if [[ "$value" == -----BEGIN* ]]; then
    (umask 077 && printf '%s\n' "$value" >"$work/$2")
    echo "$work/$2"
  else
    [ -f "$value" ] || fail "$1 names no file: $value"
    echo "$value"
  fi
}

# The certificate as PEM, whichever form it was given in.
certificate_pem() {
  if [ -n "${PELKO_SIGN_PKCS12:-}" ]; then
    local pass=(-passin pass:)
    [ -n "${PELKO_SIGN_PASSWORD_FILE:-}" ] && pass=(-passin "file:$PELKO_SIGN_PASSWORD_FILE")
    openssl pkcs12 -in "$PELKO_SIGN_PKCS12" -clcerts -nokeys "${pass[@]}" 2>/dev/null ||
      fail "cannot read the certificate in $PELKO_SIGN_PKCS12 (wrong password file?)"
  else
    cat "$(material PELKO_SIGN_CERT cert.pem)"
  fi
}

publisher() {
  if [ -n "${PELKO_PUBLISHER:-}" ]; then echo "$PELKO_PUBLISHER"; return; fi
  configured || { echo "PelkoPatchingTool"; return; }
  local subject name
  subject=$(certificate_pem | openssl x509 -noout -subject -nameopt sep_multiline,utf8) ||
    fail "the certificate cannot be read"
  name=$(sed -n 's/^ *O=//p' <<<"$subject" | head -n 1)
  [ -n "$name" ] || name=$(sed -n 's/^ *CN=//p' <<<"$subject" | head -n 1)
  [ -n "$name" ] || fail "the certificate names no organisation and no common name; set PELKO_PUBLISHER"
  echo "$name"
}

case "${1:-}" in
  --publisher) publisher; exit 0 ;;
  --configured) configured; exit $? ;;
  "" | -*) fail "usage: scripts/sign-windows.sh FILE.exe... | --publisher | --configured" ;;
esac

configured || fail "no code-signing certificate: set PELKO_SIGN_CERT and PELKO_SIGN_KEY, or PELKO_SIGN_PKCS12"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (Debian package osslsigncode)"

credentials=()
if [ -n "${PELKO_SIGN_PKCS12:-}" ]; then
  credentials=(-pkcs12 "$PELKO_SIGN_PKCS12")
else
  [ -n "${PELKO_SIGN_CERT:-}" ] && [ -n "${PELKO_SIGN_KEY:-}" ] || fail "PELKO_SIGN_CERT and PELKO_SIGN_KEY go together"
  credentials=(-certs "$(material PELKO_SIGN_CERT cert.pem)" -key "$(material PELKO_SIGN_KEY key.pem)")
fi
[ -n "${PELKO_SIGN_PASSWORD_FILE:-}" ] && credentials+=(-readpass "$PELKO_SIGN_PASSWORD_FILE")
timestamp=()
[ -n "${PELKO_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$PELKO_SIGN_TIMESTAMP_URL")

for exe in "$@"; do
  [ -f "$exe" ] || fail "no such file: $exe"
  signed=$work/signed.exe
  rm -f "$signed"
  osslsigncode sign "${credentials[@]}" "${timestamp[@]}" -h sha256 \
    -n "$(basename "$exe" .exe)" -in "$exe" -out "$signed" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "signing $exe failed"; }
  # Replaced only once signed whole: a failed signing leaves the unsigned file as it was.
  mv -f "$signed" "$exe"
  echo "signed $exe ($(publisher)${timestamp:+, time-stamped})"
done
