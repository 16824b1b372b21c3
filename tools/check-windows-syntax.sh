#!/usr/bin/env bash
# Compiles every Windows-only source (and the neutral files they share) with mingw-w64 for syntax
# alone, so the Windows halves cannot drift unseen.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${CXX_WIN:-x86_64-w64-mingw32-g++-posix}
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
# Header-only libraries the sources use, without the rest of the host's include folder.
ln -s /usr/include/nlohmann "$inc/nlohmann"
# The key table's rows, as the build generates them.
python3 tools/gen_keys.py --keys src/shell/services/keys.json --out "$inc"
files=$(find src -name '*_win.cpp' | sort; echo src/base/log.cpp src/base/utf8.cpp src/platform/process.cpp src/platform/single_instance.cpp \
  src/update/restart.cpp src/app/assembly.cpp)
# One compiler per core; each failure names its file.
export CXX inc
status=0
printf '%s\n' $files | xargs -P "$(nproc)" -I{} sh -c '
  "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DUNICODE -D_UNICODE -DNOMINMAX \
    -Isrc -I"$inc" "$1" || { echo "windows syntax check failed: $1" >&2; exit 1; }' sh {} || status=1
[ "$status" = 0 ] && echo "windows syntax check: $(echo $files | wc -w) files"
exit $status
