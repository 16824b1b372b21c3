#!/usr/bin/env bash
# Fails when a C++ source differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files 'src/**.cpp' 'src/**.hpp' 'tests/**.cpp' 'tests/**.hpp' 'bench/**.cpp' \
  'backend/**.cpp' 'backend/**.hpp' 'tools/*.cpp')
clang-format --dry-run --Werror $files
echo "format check: $(echo "$files" | wc -l) files"
