#!/usr/bin/env python3
"""Memory of the real shell while its backend floods standard error with short lines.

Runs dornix with the stand-in backend under a private Xvfb and session bus, lets the page
load, then has the backend write --mib MiB of short lines to its standard error, which the
shell echoes to a pipe that this script reads as fast as it can. Prints the shell's resident
memory before the flood, its peak during it and what it holds once every line has come out.

    python3 bench/backend_flood.py --bin build/bin [--mib 200] [--line TEXT]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from e2e_support import ProcessGroup, fresh_work, read_jsonl, start_display, wait_until  # noqa: E402


def memory_kib(pid):
    """(VmRSS, VmHWM) of pid in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--line", default="flood 0123456789abc")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="dornix-flood-")
    xdg = fresh_work(work)
    report = os.path.join(work, "report.jsonl")
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"stderr_flood_bytes": args.mib << 20, "stderr_flood_line": args.line}, f)
    with ProcessGroup() as group:
        env = start_display(group, open(os.path.join(work, "xvfb.log"), "wb"))
        env.update(xdg, DORNIX_TEST_BACKEND_SCRIPT=script, DORNIX_TEST_BACKEND_REPORT=report,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-system-bus"))
        shell = group.popen([os.path.join(args.bin, "dornix")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        echoed = [0]
        marker = ("[sidecar] " + args.line + "\n").encode()

        def drain():
            tail = b""
            while True:
                chunk = shell.stderr.read1(1 << 20)
                if not chunk:
                    return
                data = tail + chunk
                cut = data.rfind(b"\n") + 1
                echoed[0] += data[:cut].count(marker)
                tail = data[cut:]
        threading.Thread(target=drain, daemon=True).start()

        def events(kind):
            return [e for e in read_jsonl(report) if e.get("event") == kind]
        wait_until(lambda: events("listening"), 60, what="the backend to listen")
        before = memory_kib(shell.pid)[0]
        peak = before
        started = time.monotonic()
        lines = None
        while time.monotonic() - started < 600:
            rss, hwm = memory_kib(shell.pid)
            peak = max(peak, rss, hwm)
            done = events("flood-done")
            if done:
                lines = done[0]["lines"]
                if echoed[0] >= lines:
                    break
            time.sleep(0.1)
        took = time.monotonic() - started
        after = memory_kib(shell.pid)
        shell.send_signal(signal.SIGTERM)
        shell.wait(timeout=30)
    print(f"flood: {args.mib} MiB of {len(args.line) + 1}-byte lines, {lines} lines written, "
          f"{echoed[0]} echoed, in {took:.1f}s")
    print(f"shell resident memory: before {before / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB, "
          f"after {after[0] / 1024:.0f} MiB")
    return 0 if lines is not None and echoed[0] == lines else 1


if __name__ == "__main__":
    sys.exit(main())
