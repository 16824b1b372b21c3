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
# Wine gives every process it starts the standard error of the program that started it, and the
# wine server, wine's services and the desktop outlive the tests: started from a test, they
# would keep its output open and ctest waiting on it until the run's end, past its time-out. So
# they start here, from the desktop holder, with an output of their own, and end with it.
# Arguments are passed to ctest (e.g. -R test_shell_win --repeat until-fail:10).
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c '
  set -euo pipefail
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
  log=build-windows/wine-session.log
  coproc HOLDER { exec wine build-windows/bin/dornix-desktop-holder.exe 2>"$log"; }
  from_holder=${HOLDER[0]} to_holder=${HOLDER[1]}
  ready=
  read -r -t 120 ready <&"$from_holder" || true
  case $ready in
    ready*) ;;
    *) echo "wine did not start; its output ($log):" >&2; cat "$log" >&2; exit 1 ;;
  esac
  status=0
  ctest --test-dir build-windows --output-on-failure -j4 --timeout 300 "$@" \
    {from_holder}<&- {to_holder}>&- || status=$?
  wineserver -k || true
  exit $status' test-windows "$@"
echo "== Windows step took $((SECONDS - t0)) s"
