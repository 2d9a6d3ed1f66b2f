#!/usr/bin/env bash
# Builds the sanitized test tree and runs every test through CTest, inside the test environment
# (a private D-Bus session with an unlocked keyring, see test-env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
# Unity builds (sources compiled together in batches) roughly halve the build's processor time.
# Line tables only (-g1) keep file and line in every sanitizer and crash stack; the build takes
# about a tenth less processor time than with full debug information.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DRORO_SANITIZE=ON \
  -DRORO_TESTS=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan-suppressions.txt}
exec scripts/test-env.sh ctest --test-dir build-test --output-on-failure -j "$jobs" "$@"
