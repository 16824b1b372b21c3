#!/usr/bin/env bash
# Builds the unit and behaviour tests with the sanitizers and runs them (the end-to-end tests
# drive the web engine and run in the plain build): first address and undefined behaviour,
# then threads. Each build holds only the test programs and what they start, to keep CI time
# down. `tools/test-sanitized.sh thread` (or `address`) runs one of the two.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || bash tools/setup.sh
which="${1:-all}"
jobs="$(nproc)"

# The unit test programs, the programs that they start, and the URL differential's tool.
unit_targets() {
  find tests/unit -name 'test_*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort -u
  echo dornix-backend dornix-keeper dornix_asset_gen dornix-url-dump
}

if [ "$which" = all ] || [ "$which" = address ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORNIX_SANITIZE=address,undefined
  # shellcheck disable=SC2046
  cmake --build build-asan -j"$jobs" --target $(unit_targets)
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    ctest --test-dir build-asan --output-on-failure -LE e2e -j"$jobs" --timeout 300
fi

if [ "$which" = all ] || [ "$which" = thread ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORNIX_SANITIZE=thread
  # shellcheck disable=SC2046
  cmake --build build-tsan -j"$jobs" --target $(unit_targets)
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -LE e2e -j"$jobs" --timeout 300
fi
