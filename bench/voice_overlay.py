#!/usr/bin/env python3
"""Measures the voice overlay on a private Xvfb with the real shell and the stand-in backend:

- the shell's CPU time per second while the mascot's hit rectangles are set and the cursor
  stands still (the cursor polling's cost), against a run with click-through off;
- the latency from an `xdotool keydown` of the talk shortcut to the moment the main page
  reports the "pressed" event to the backend (an upper bound: it includes the page's report),
  and the same from a key press sent through XTest by this script's own X connection, which
  leaves out xdotool's start-up.

Run after a build:  python3 bench/voice_overlay.py --bin build/bin --source . --work build/bench-voice
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from e2e_support import ProcessGroup, parse_args, start_display, wait_until, xdotool  # noqa: E402
from voice_shell import VoiceShell, Xlib  # noqa: E402

SETTLE_S = 3.0
MEASURE_S = 10.0
PRESSES = 20


def idle_cpu(group, env, args, name, click_through):
    shell = VoiceShell(group, env, args.bin, os.path.join(args.work, name),
                       {"DORNIX_VOICE_CLICK_THROUGH": "1" if click_through else "0"}, commands=False)
    shell.wait_ready()
    time.sleep(SETTLE_S)  # the pages finish loading; the cursor stays where it is
    start_cpu, start = shell.cpu_seconds(), time.monotonic()
    time.sleep(MEASURE_S)
    used = (shell.cpu_seconds() - start_cpu) / (time.monotonic() - start)
    shell.proc.terminate()
    shell.wait_exit(20)
    return used


def latency(group, env, args):
    shell = VoiceShell(group, env, args.bin, os.path.join(args.work, "latency"))
    shell.wait_ready()
    assert shell.command("main", "voice_set_shortcut", {"accelerator": "Ctrl+Shift+K"}).get("ok")
    xlib = Xlib(env["DISPLAY"])
    chord = ("Control_L", "Shift_L", "k")
    presses = {
        "xdotool": (lambda: xdotool(env, "keydown", "ctrl+shift+k"), lambda: xdotool(env, "keyup", "ctrl+shift+k")),
        "xtest": (lambda: xlib.fake_keys(chord, True), lambda: xlib.fake_keys(chord, False)),
    }
    samples = {name: [] for name in presses}
    for _ in range(PRESSES):
        for name, (down, up) in presses.items():
            seen = len(shell.page_events("main", "dornix:voice-activate"))
            t0 = time.monotonic()
            down()
            event = wait_until(lambda: shell.page_events("main", "dornix:voice-activate")[seen:], 10)[0]
            samples[name].append(event["at_ms"] - t0 * 1000.0)
            up()
            wait_until(lambda: len(shell.page_events("main", "dornix:voice-activate")) >= seen + 2, 10)
            time.sleep(0.1)
    xlib.close()
    shell.proc.terminate()
    shell.wait_exit(20)
    return samples


def main():
    args = parse_args()
    args.bin, args.work = os.path.abspath(args.bin), os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    with ProcessGroup() as group:
        env = start_display(group, open(os.path.join(args.work, "xvfb.log"), "wb"))
        xdotool(env, "mousemove", 40, 40)
        polling = idle_cpu(group, env, args, "polling", True)
        quiet = idle_cpu(group, env, args, "quiet", False)
        samples = latency(group, env, args)
    print(f"shell CPU, cursor still, hit rectangles set: {polling * 100:.3f} % of one core")
    print(f"shell CPU, cursor still, click-through off:  {quiet * 100:.3f} % of one core")
    print(f"cursor polling's share: {(polling - quiet) * 100:.3f} % of one core (goal: under 0.5 %)")
    for name, label in (("xdotool", "xdotool keydown"), ("xtest", "XTest key press")):
        got = samples[name]
        print(f"{label} to page 'pressed': median {statistics.median(got):.1f} ms, "
              f"max {max(got):.1f} ms over {len(got)} presses")
    return 0


if __name__ == "__main__":
    sys.exit(main())
