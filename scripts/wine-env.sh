# Sourced by the Windows scripts: a private Wine prefix under the Windows build folder ($1),
# created without questions on first use, and quiet Wine.
#   . scripts/wine-env.sh build-windows
export WINEPREFIX=${PELKO_WINEPREFIX:-$(cd "$1" && pwd)/wine-prefix}
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko download prompts: the tool needs neither .NET nor a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
# A console program needs no display; an unset DISPLAY keeps Wine from looking for one.
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-env: cannot initialise $WINEPREFIX" >&2; return 1; }
fi
# Wrappers that run the Windows executables under Wine, for scripts and tests that take the
# path of a program.
mkdir -p "$1/wine-wrappers"
for pelko_program in PelkoPatchingTool pelko-verify-package; do
  printf '#!/bin/sh\nexec wine %q "$@"\n' "$(cd "$1" && pwd)/$pelko_program.exe" >"$1/wine-wrappers/$pelko_program"
  chmod +x "$1/wine-wrappers/$pelko_program"
done
unset pelko_program
# A Linux host's SSL_CERT_DIR (an OpenSSL folder) would make the .exe warn that Windows does not
# use it, a line the end-to-end goldens do not hold; the TLS test sets it itself.
unset SSL_CERT_DIR
