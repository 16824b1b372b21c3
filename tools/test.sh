#!/usr/bin/env bash
# Builds and runs every test (unit, behaviour and end-to-end under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || bash tools/setup.sh
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
