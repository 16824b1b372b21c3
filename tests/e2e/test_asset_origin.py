#!/usr/bin/env python3
"""Every path of the shell's asset origin answers the loading page, in real web views."""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (Failure, ProcessGroup, check, child_env, near, pixel, screenshot,  # noqa: E402
                         start_session_bus, start_xvfb, wait_until, xdotool)

BACKGROUND = (0x0A, 0x0A, 0x0A)
GREY = (0x9C, 0xA3, 0xAF)
PATHS = {"root": "dornix://localhost/", "page": "dornix://localhost/index.html",
         "bare": "dornix://localhost/index", "missing": "dornix://localhost/nothing/here/",
         "escaped": "dornix://localhost/%69ndex.html"}


def geometry(env, wid):
    out = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True, timeout=10).stdout
    f = {k.strip(): v.strip() for k, _, v in (line.partition(":") for line in out.splitlines())}
    return (int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"]), int(f["Width"]), int(f["Height"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    runtime = os.path.join(args.work, "runtime")
    os.makedirs(runtime, mode=0o700)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    group = ProcessGroup()
    try:
        _, display = start_xvfb(1920, 1080, log, group)
        env = child_env(DISPLAY=display, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(args.work, "data"),
                        XDG_CACHE_HOME=os.path.join(args.work, "cache"))
        start_session_bus(env, group)
        argv = [os.path.join(args.bin, "dornix-e2e-host"), "--quit-after", "60"]
        for label, url in PATHS.items():
            argv += ["--window", f"{label}={url}"]
        group.popen(argv, env=env, stdout=log, stderr=log)
        shot = os.path.join(args.work, "asset-origin.png")
        for label in PATHS:
            wid = wait_until(lambda: (xdotool(env, "search", "--onlyvisible", "--name", f"^e2e {label}$").stdout.split()
                                      or [None])[0], 30, 0.2, f"window {label}")
            x, y, w, h = geometry(env, wid)

            def painted():
                ppm = screenshot(shot, env)
                if not near(pixel(ppm, x + 5, y + 5), BACKGROUND, 3):
                    return False
                cx, cy = x + w // 2, y + h // 2
                return any(near(pixel(ppm, px, py), GREY, 12)
                           for py in range(cy - 40, cy + 41) for px in range(cx - 120, cx + 121, 2))
            try:
                wait_until(painted, 20, 0.5, f"the loading page in window {label}")
            except Failure:
                raise Failure(f"{PATHS[label]} did not show the loading page (see {shot})")
            print(f"ok   {PATHS[label]} answers the loading page")
        return 0
    except Failure as failure:
        print(f"FAIL {failure}\n  logs: {args.work}")
        return 1
    finally:
        group.close()
        log.close()


if __name__ == "__main__":
    sys.exit(main())
