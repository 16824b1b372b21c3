#!/usr/bin/env python3
"""Every path of the shell's asset origin answers the loading page, in real web views."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, fresh_work, near, pixel, run_script, screenshot,  # noqa: E402
                         start_display, visible_windows, wait_until, window_geometry)

BACKGROUND = (0x0A, 0x0A, 0x0A)
GREY = (0x9C, 0xA3, 0xAF)
PATHS = {"root": "dornix://localhost/", "page": "dornix://localhost/index.html",
         "bare": "dornix://localhost/index", "missing": "dornix://localhost/nothing/here/",
         "escaped": "dornix://localhost/%69ndex.html"}


def checks(args, results):
    xdg = fresh_work(args.work, config=False)
    with open(os.path.join(args.work, "log.txt"), "wb") as log, ProcessGroup() as group:
        env = start_display(group, log, **xdg)
        # The host lives until the checks are done: its quit is only a bound for one left
        # behind by a killed script, never a time the windows must be painted in.
        argv = [os.path.join(args.bin, "dornix-e2e-host"), "--quit-after", "300"]
        for label, url in PATHS.items():
            argv += ["--window", f"{label}={url}"]
        host = group.popen(argv, env=env, stdout=log, stderr=log)

        def running():
            if host.poll() is not None:
                raise Failure(f"the host ended ({host.returncode}) before every window was painted")
            return True
        shot = os.path.join(args.work, "asset-origin.png")
        for label in PATHS:
            wid = wait_until(lambda: running() and (visible_windows(env, f"^e2e {label}$") or [None])[0], 120,
                             0.2, f"window {label}")
            x, y, w, h = window_geometry(env, wid)

            def painted():
                running()
                ppm = screenshot(shot, env)
                if not near(pixel(ppm, x + 5, y + 5), BACKGROUND, 3):
                    return False
                cx, cy = x + w // 2, y + h // 2
                return any(near(pixel(ppm, px, py), GREY, 12)
                           for py in range(cy - 40, cy + 41) for px in range(cx - 120, cx + 121, 2))
            try:
                wait_until(painted, 60, 0.5, f"the loading page in window {label}")
            except Failure:
                running()
                raise Failure(f"{PATHS[label]} did not show the loading page (see {shot})")
            results.check(True, f"{PATHS[label]} answers the loading page")


if __name__ == "__main__":
    sys.exit(run_script(checks))
