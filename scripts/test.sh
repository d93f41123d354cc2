#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test (among them the
# debian_package test, which builds the .deb with CPack and runs the programs it installs).
#   scripts/test.sh             the normal build, in build/
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-sanitize
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DPELKO_SANITIZE=ON)
fi
# Warnings fail the CI build; the sanitizer build is spared, since g++ reports false
# positives (restrict, maybe-uninitialized) on instrumented code.
if [ "${CI:-}" = "true" ] && [ "$build_dir" = build ]; then cmake_args+=(-DPELKO_WERROR=ON); fi

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
