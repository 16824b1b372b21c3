#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs what the project offers so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
if [ -x build/bin/dornix ]; then
  exec bash tools/run-shell.sh "$@"
fi
echo "The shell binary is not built yet; showing the compiled-in context instead." >&2
exec build/bin/dornix-context-dump
