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
status=0
files=$(find src -name '*_win.cpp' | sort; echo src/base/log.cpp src/base/utf8.cpp src/platform/process.cpp src/platform/single_instance.cpp \
  src/update/restart.cpp src/app/assembly.cpp)
for f in $files; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DUNICODE -D_UNICODE -DNOMINMAX \
      -Isrc -I"$inc" "$f"; then
    echo "windows syntax check failed: $f" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "windows syntax check: $(echo $files | wc -w) files"
exit $status
