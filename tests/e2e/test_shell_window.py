#!/usr/bin/env python3
"""The real dornix program under Xvfb, with a stand-in backend that never announces its port:
"main" stays on the embedded loading page. Checks the window, what it shows, and that SIGTERM
ends the program and its backend cleanly."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, check, descendants, fresh_work, near, pid_alive, pixel,  # noqa: E402
                         run_script, screenshot, start_display, stop, visible_windows, wait_until, window_geometry, xdotool)

BACKGROUND = (0x0A, 0x0A, 0x0A)
INDIGO = (0x63, 0x66, 0xF1)
GREY = (0x9C, 0xA3, 0xAF)


def blend_of(actual, low, high, tolerance=10):
    """True when actual lies on the line from low to high (some opacity of high over low),
    at least a third of the way towards high."""
    span = [h - l for l, h in zip(low, high)]
    main = max(range(3), key=lambda i: abs(span[i]))
    t = (actual[main] - low[main]) / span[main]
    if t < 0.33 or t > 1.05:
        return False
    return all(abs(a - (l + t * s)) <= tolerance for a, l, s in zip(actual, low, span))


def checks(args, results):
    xdg = fresh_work(args.work)
    script = os.path.join(args.work, "backend-script.json")
    with open(script, "w") as f:
        json.dump({"listen_line": None}, f)
    log = open(os.path.join(args.work, "log.txt"), "wb")

    group = ProcessGroup()
    try:
        env = start_display(group, log, **xdg, DORNIX_TEST_BACKEND_SCRIPT=script,
                            DORNIX_TEST_BACKEND_REPORT=os.path.join(args.work, "backend-report.jsonl"))
        dornix = group.popen([os.path.join(args.bin, "dornix")], env=env, stdout=log, stderr=log)

        wid = wait_until(lambda: (visible_windows(env, "^Dornix$") or [None])[0], 120, 0.2,
                         'a visible window named "Dornix"')

        backend = wait_until(lambda: [p for p, comm in descendants(dornix.pid) if comm.startswith("dornix-backend")],
                             60, 0.1, "the backend process")[0]

        x, y, width, height = window_geometry(env, wid)
        check((width, height) == (1280, 800), f"window size {width}x{height}, expected 1280x800")
        geometry = xdotool(env, "getwindowgeometry", wid).stdout
        check("1280x800" in geometry, f"xdotool geometry: {geometry!r}")

        shot = os.path.join(args.work, "loading.png")

        def loading_page_painted():
            ppm = screenshot(shot, env)
            corners = [(x + 8, y + 8), (x + width - 9, y + 8), (x + 8, y + height - 9), (x + width - 9, y + height - 9)]
            if not all(near(pixel(ppm, cx, cy), BACKGROUND, 3) for cx, cy in corners):
                return None
            cx, cy = x + width // 2, y + height // 2
            area = [(px, py) for py in range(cy - 80, cy + 81, 1) for px in range(cx - 160, cx + 161, 2)]
            dot = [p for p in area if blend_of(pixel(ppm, *p), BACKGROUND, INDIGO)]
            text = [p for p in area if near(pixel(ppm, *p), GREY, 12)]
            if not dot or not text:
                return None
            return ppm, dot, text
        try:
            _, dot, text = wait_until(loading_page_painted, 60, 0.5, "the loading page to be painted")
        except Failure:
            ppm = shot[:-4] + ".ppm"
            samples = {f"{px},{py}": pixel(ppm, px, py) for px, py in
                       [(x + 8, y + 8), (x + width // 2, y + height // 2)]} if os.path.exists(ppm) else {}
            raise Failure(f"loading page not seen in {shot}: samples {samples}")
        # The dot sits above the text.
        check(min(p[1] for p in dot) < min(p[1] for p in text), f"dot {dot[:3]} is not above the text {text[:3]}")
        results.check(True, f"window {wid} at {x},{y} 1280x800; dot at {dot[0]}, text at {text[0]}; screenshot {shot}")

        code = stop(dornix, 60)
        check(code == 0, f"dornix exit code {code} after SIGTERM, expected 0")
        wait_until(lambda: not pid_alive(backend), 30, 0.1, "the backend process to be gone")
        results.check(True, "SIGTERM: exit code 0, backend gone")
    finally:
        group.close()
        log.close()


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon", "xdotool", "xwininfo", "import")))
