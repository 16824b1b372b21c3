#!/usr/bin/env bash
# The Windows step of CI: cross-builds build-windows/ (tools/build-windows.sh) and runs its tests,
# the Windows executables under wine in a prefix of their own and a private Xvfb, the read-back
# of dornix.exe natively. A failure fails the step.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$SECONDS
bash tools/build-windows.sh
echo "== Windows build took $((SECONDS - t0)) s"

export WINEPREFIX="$PWD/build-windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
# One wine server for every test; the prefix is made once, before tests run side by side. The
# display does not reset when its last client leaves, which would turn away a test starting then.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c '
  set -euo pipefail
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
  status=0
  ctest --test-dir build-windows --output-on-failure -j4 --timeout 300 || status=$?
  wineserver -k || true
  exit $status'
echo "== Windows step took $((SECONDS - t0)) s"
