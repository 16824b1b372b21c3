#!/usr/bin/env bash
# Builds the unit and behaviour tests with the address and undefined-behaviour sanitizers and
# runs them (the end-to-end tests drive the web engine and run in the plain build).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || bash tools/setup.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORNIX_SANITIZE=address,undefined
cmake --build build-asan -j"$(nproc)"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  ctest --test-dir build-asan --output-on-failure -LE e2e -j"$(nproc)" --timeout 300
