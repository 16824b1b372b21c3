#!/usr/bin/env bash
# Runs the built shell with the stand-in backend. On a desktop it opens the window; without
# a display it runs under a private Xvfb, saves a screenshot and ends after a while.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/bin/dornix
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/dornix-run.XXXXXX)}"
chmod 700 "$XDG_RUNTIME_DIR"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$BIN" "$@"
fi
SECONDS_TO_RUN="${DORNIX_RUN_SECONDS:-15}"
SHOT="${DORNIX_SCREENSHOT:-build/dornix-screenshot.png}"
work=$(mktemp -d /tmp/dornix-xvfb.XXXXXX)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
echo "No display: running under Xvfb on $DISPLAY for ${SECONDS_TO_RUN}s; screenshot in $SHOT" >&2
# A private session bus for this run, ended with it.
eval "$(dbus-launch --sh-syntax)"
export DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1 GTK_A11Y=none
trap 'kill $xvfb 2>/dev/null || true; pkill -P "$DBUS_SESSION_BUS_PID" 2>/dev/null || true; kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true; rm -rf "$work"' EXIT
setsid "$BIN" "$@" &
group=$!
sleep "$SECONDS_TO_RUN"
import -window root "$SHOT" || true
kill -TERM "$group" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$group" 2>/dev/null || break; sleep 0.1; done
kill -KILL -- "-$group" 2>/dev/null || true
echo "Screenshot saved: $SHOT" >&2
