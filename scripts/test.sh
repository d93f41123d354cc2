#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test (among them the
# debian_package test, which builds the .deb with CPack and runs the programs it installs).
#   scripts/test.sh             the normal build, in build/
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, in build-sanitize/
#   scripts/test.sh --tsan      the same suite under ThreadSanitizer, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "${1:-}" in
  --sanitize)
    build_dir=build-sanitize
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DPELKO_SANITIZE=ON)
    ;;
  --tsan)
    # Optimised: ThreadSanitizer slows every memory access, and the races it looks for are
    # the same with inlining.
    build_dir=build-tsan
    cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKO_TSAN=ON)
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2
    exit 2
    ;;
esac
# Warnings fail the CI build; the sanitizer builds are spared, since g++ reports false
# positives (restrict, maybe-uninitialized) on instrumented code.
if [ "${CI:-}" = "true" ] && [ "$build_dir" = build ]; then cmake_args+=(-DPELKO_WERROR=ON); fi

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The first report ends the test that found it; a lock-order report shows where both locks were taken.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
