#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and tests them under Wine:
#   1. --help and --version print the same text as the Linux build;
#   2. the unit tests built for Windows run under Wine (CTest in the Windows build folder);
#   3. the end-to-end tests run on the Linux side (their loopback servers and oracles are Linux
#      programs) with the Windows executables as the programs under test;
#   4. the Linux and the Windows tool, run on the same store with the same key, write
#      byte-identical installers, metadata.json and config.xml;
#   5. the executables, signed by the build with a throw-away code-signing certificate, verify,
#      name its publisher, and are refused once changed (tests/install/code_signing_test.sh).
# The Linux build in build/ is reused when present (CI runs scripts/test.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
win_build=${PELKO_WIN_BUILD:-build-windows}
linux_build=${PELKO_BUILD_DIR:-build}
jobs=${PELKO_WIN_JOBS:-2}

started=$(date +%s)
# Each step says when it began, so a slow run shows where its time went.
step() { printf '\n==> [%d s] %s\n' "$(( $(date +%s) - started ))" "$*"; }
fail() { printf '\ntest-windows: FAILED after %d s: %s\n' "$(( $(date +%s) - started ))" "$*" >&2; exit 1; }

scripts/install-deps.sh
# The build signs with a throw-away certificate made here, as an operator's build signs with theirs.
certs=$(mktemp -d)
trap 'rm -rf "$certs"' EXIT
tests/install/make_signing_certificates.sh "$certs"
(
  unset PELKO_SIGN_PKCS12 PELKO_SIGN_PASSWORD_FILE PELKO_SIGN_TIMESTAMP_URL PELKO_PUBLISHER
  export PELKO_SIGN_CERT=$certs/signer.pem PELKO_SIGN_KEY=$certs/signer.key
  scripts/build-windows.sh
)
win_dir=$(cd "$win_build" && pwd)

step "Preparing a private Wine prefix"
# shellcheck source=scripts/wine-env.sh
. scripts/wine-env.sh "$win_dir"
echo "WINEPREFIX=$WINEPREFIX"

step "Building the Linux side (tool for comparison, end-to-end tests)"
scripts/install-deps.sh
cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice cmake --build "$linux_build" -j "$jobs" --target PelkoPatchingTool pelko-verify-package sample_store_server \
  system_flow_test app_flow_test hardening_test tls_test paths_and_console_test proxy_test >/dev/null
linux_dir=$(cd "$linux_build" && pwd)

step "--help and --version under Wine match the Linux build"
for switch in --help --version; do
  expected=$("$linux_dir/PelkoPatchingTool" "$switch" 2>&1; echo "exit $?")
  actual=$(wine "$win_dir/PelkoPatchingTool.exe" "$switch" 2>&1; echo "exit $?")
  if [ "$expected" != "$actual" ]; then
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
    fail "$switch differs between Linux and Windows"
  fi
  echo "$switch: identical ($(printf '%s\n' "$expected" | wc -l) lines)"
done

step "Authenticode signatures of the executables"
tests/install/code_signing_test.sh "$win_dir" "$certs" || fail "code signing"

step "Unit tests built for Windows, under Wine"
ctest --test-dir "$win_dir" --output-on-failure -j "$jobs"

step "End-to-end tests against the Windows executables"
wrappers=$win_dir/wine-wrappers
export PELKO_TEST_TOOL=$wrappers/PelkoPatchingTool
export PELKO_TEST_VERIFIER=$wrappers/pelko-verify-package
# The Windows build names paths with backslashes on the console; the tests compare with '/'.
export PELKO_TEST_WINDOWS=1
# Tests left out under Wine, each for a stated reason:
#  - HardeningTest.ASecondRun...: it expects the Linux process id of the first run in the
#    second run's message; under Wine the tool writes its Windows process id, which the shell
#    cannot know.
#  - HardeningTest.AHeldOutputFolder...: the test process holds the folder with a Linux flock,
#    which a Windows lock (LockFileEx, a lock of Wine's server) does not see, and the reverse.
skipped=(
  "HardeningTest.ASecondRunOnTheSameFoldersIsRefusedAtOnceAndTheFirstCompletes"
  "HardeningTest.AHeldOutputFolderEndsTheRunBeforeAnyRequest"
)
filter="-$(IFS=:; echo "${skipped[*]}")"
# Each suite runs once: a run that ends early under Wine is a failure of the step, never
# retried away.
for t in system_flow_test app_flow_test hardening_test tls_test paths_and_console_test proxy_test; do
  echo "-- $t"
  "$linux_dir/tests/$t" --gtest_filter="$filter" --gtest_brief=1 || fail "$t under Wine"
done
printf 'skipped under Wine: %s\n' "${skipped[@]}"

step "The same bytes from both platforms"
scripts/compare-platforms.sh "$linux_dir" "$win_dir"

echo
echo "test-windows: all passed in $(( $(date +%s) - started )) s"
