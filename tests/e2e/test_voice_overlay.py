#!/usr/bin/env python3
"""The voice overlay on a real X11 desktop: the real shell, the stand-in backend's pages, xdotool
for keys and the pointer, a key grab of another X client, and a StatusNotifierWatcher on a
private session bus that reads the tray item back over D-Bus.

One shell runs through every check in order; the tray's is the last, from before a tray host
is there to after it restarted.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (JsonLinesHelper, ProcessGroup, check, run_script, start_display, wait_until, window_geometry,  # noqa: E402
                         xdotool)
from voice_shell import ControlMask, Mod1Mask, VoiceShell, Xlib, find_python_with_gi  # noqa: E402

ACTIVATE = "dornix:voice-activate"
CANCEL = "dornix:voice-cancel"
HOVER = "dornix:voice-mascot-hover"
MASCOT_AT = (1500, 700)


def activations(shell, window, state):
    return [e for e in shell.page_events(window, ACTIVATE) if e["payload"] == {"source": "shortcut", "state": state}]


def press_and_hold(shell, env, hold=1.0):
    before = {s: len(activations(shell, "main", s)) for s in ("pressed", "released")}
    xdotool(env, "keydown", "ctrl+shift+k")
    wait_until(lambda: len(activations(shell, "main", "pressed")) > before["pressed"], 10, what="pressed")
    time.sleep(hold)
    check(len(activations(shell, "main", "released")) == before["released"], "released before the key went up")
    xdotool(env, "keyup", "ctrl+shift+k")
    wait_until(lambda: len(activations(shell, "main", "released")) > before["released"], 10, what="released")
    time.sleep(0.5)
    for window in ("main", "mascot", "assistant"):
        for state in ("pressed", "released"):
            got = len(activations(shell, window, state)) - before[state]
            check(got == 1, f"{window} saw {got} '{state}' events for one press held {hold}s")


def check_shortcut_press_and_release(shell, env, xlib):
    reply = shell.command("main", "voice_set_shortcut", {"accelerator": "Ctrl+Shift+K"})
    check(reply == {"id": reply["id"], "ok": True, "value": None}, f"voice_set_shortcut answered {reply}")
    press_and_hold(shell, env)


def check_taken_shortcut(shell, env, xlib):
    xlib.grab_key("j", ControlMask | Mod1Mask)
    reply = shell.command("main", "voice_set_shortcut", {"accelerator": "Ctrl+Alt+J"})
    check(reply.get("error") == "voice_shortcut_taken", f"a held combination answered {reply}")
    press_and_hold(shell, env, hold=0.2)  # the previous shortcut still works


def check_escape_cancels_once(shell, env, xlib):
    reply = shell.command("assistant", "voice_set_cancel_shortcut", {"enabled": True})
    check(reply.get("ok"), f"arming Escape answered {reply}")
    xdotool(env, "key", "Escape")
    wait_until(lambda: shell.page_events("assistant", CANCEL), 10, what="the cancel event")
    time.sleep(0.5)
    xdotool(env, "key", "Escape")  # disarmed: no longer captured
    time.sleep(0.8)
    cancels = shell.page_events("assistant", CANCEL)
    check(len(cancels) == 1 and cancels[0]["payload"] == {}, f"the assistant saw {cancels}")
    check(not shell.page_events("main", CANCEL), "main saw a cancel event")


def overlay_windows(env):
    """{"mascot": id, "assistant": id} by their content sizes."""
    out = {}
    ids = xdotool(env, "search", "--name", "^Dornix$").stdout.split()
    for wid in ids:
        try:
            x, y, w, h = window_geometry(env, wid)
        except (KeyError, ValueError):
            continue
        if (w, h) == (128, 150):
            out["mascot"] = (wid, (x, y))
        elif (w, h) == (380, 260):
            out["assistant"] = (wid, (x, y))
    return out


def overlay_windows_shown(env):
    sizes = [window_geometry(env, w)[2:] for w in xdotool(env, "search", "--onlyvisible", "--name", "^Dornix$").stdout.split()]
    return [s for s in sizes if s in ((128, 150), (380, 260))]


def check_assistant_beside_mascot(shell, env, xlib):
    check(not overlay_windows_shown(env), "the floating windows did not start hidden")
    reply = shell.command("mascot", "plugin:window|show")
    check(reply.get("ok"), f"showing the mascot answered {reply}")
    reply = shell.command("mascot", "plugin:window|set_position", {"x": MASCOT_AT[0], "y": MASCOT_AT[1]})
    check(reply.get("ok"), f"moving the mascot answered {reply}")
    wait_until(lambda: overlay_windows(env).get("mascot", (0, None))[1] == MASCOT_AT, 10, what="the mascot moved")
    reply = shell.command("main", "voice_show_assistant")
    check(reply.get("ok"), f"voice_show_assistant answered {reply}")
    # More room on the left: 12 px left of the mascot, centred on it.
    expected = (MASCOT_AT[0] - 380 - 12, MASCOT_AT[1] + 75 - 130)
    wait_until(lambda: overlay_windows(env).get("assistant", (0, None))[1] == expected, 10,
               what=f"the assistant at {expected} (windows: {overlay_windows(env)})")


def switch_lines(shell):
    return [line for line in shell.stderr().splitlines() if line.startswith("[voice] mascot hit: ")]


def check_click_through(shell, env, xlib):
    hit = wait_until(lambda: shell.page_events("mascot", "hit-rects"), 10, what="the mascot's hit rectangle")
    check(hit[0]["payload"].get("ok"), f"the mascot's hit rectangle answered {hit[0]}")
    rect = hit[0]["payload"]["rect"]
    mascot = overlay_windows(env)["mascot"][0]
    inside = (MASCOT_AT[0] + int(rect["x"] + rect["width"] / 2), MASCOT_AT[1] + int(rect["y"] + rect["height"] / 2))
    outside = (40, 40)
    # The pointer starts outside, so the mascot already lets clicks through.
    wait_until(lambda: switch_lines(shell) and switch_lines(shell)[-1].endswith("inside=false"), 10,
               what="the first switch line")
    for point, flag, shape in ((inside, "true", 1), (outside, "false", 0), (inside, "true", 1)):
        lines_before, hovers_before = len(switch_lines(shell)), len(shell.page_events("mascot", HOVER))
        xdotool(env, "mousemove", point[0], point[1])
        want = (f"[voice] mascot hit: cursor=({point[0]},{point[1]}) origin=({MASCOT_AT[0]},{MASCOT_AT[1]}) "
                f"scale=1 inside={flag}")
        wait_until(lambda: want in switch_lines(shell)[lines_before:], 10, what=want)
        wait_until(lambda: len(shell.page_events("mascot", HOVER)) > hovers_before, 10, what="the hover event")
        check(shell.page_events("mascot", HOVER)[-1]["payload"] == {"inside": flag == "true"}, "hover payload")
        wait_until(lambda: xlib.input_rectangles(int(mascot, 0) if mascot.startswith("0x") else int(mascot)) == shape,
                   10, what=f"an input shape of {shape} rectangles")
    check(not shell.page_events("main", HOVER), "main saw a hover event")


class Watcher(JsonLinesHelper):
    def __init__(self, python, source, env, group, work, log="watcher.txt"):
        super().__init__([python, os.path.join(source, "tests", "e2e", "sni_watcher.py")], env, group,
                         os.path.join(work, log), "the watcher")

    def wait(self, key, timeout=20):
        return wait_until(lambda: next((line for line in self.lines if key in line), None), timeout, what=key)

    def registrations(self):
        return [line for line in self.lines if "registered" in line]

    def click(self, item, item_id):
        self.send(f"click {item['bus_name']} {item['menu_path']} {item_id}")


def bus_name_owned(env, name):
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                         env=env, capture_output=True, text=True, timeout=10)
    check(out.returncode == 0, f"dbus-send failed: {out.stderr}")
    return "boolean true" in out.stdout


def check_tray_item(item):
    check("error" not in item, f"reading the tray item back failed: {item}")
    check(item["id"] == "dornix-voice", f"tray id {item['id']!r}")
    check(item["tooltip"] and item["tooltip"][2] == "Dornix", f"tooltip {item['tooltip']}")
    check(item["item_is_menu"] is True, "the menu does not open on a left click")
    # Every size of the icons folder, smallest first, so that a 2x panel finds a sharp one.
    sizes = [pixmap[:3] for pixmap in item["pixmaps"]]
    check(sizes == [[side, side, side * side * 4] for side in (16, 24, 32, 48, 64, 128, 256)], f"icon pixmaps {sizes}")
    labels = [m["label"] for m in item["menu"]]
    check(labels == ["Talk", "Show window", "Quit"], f"menu labels {labels}")
    return {m["label"]: m["id"] for m in item["menu"]}


def check_tray(shell, env, group, args, work):
    python = find_python_with_gi()
    check(python is not None, "no Python with GObject introspection for the StatusNotifierWatcher")
    # The shell before the panel: the icon is made all the same and shows once a watcher comes.
    reply = shell.command("main", "voice_set_tray", {"enabled": True})
    check(reply.get("ok"), f"without a tray host voice_set_tray answered {reply}")
    watcher = Watcher(python, args.source, env, group, work)
    check_tray_item(watcher.wait("registered"))

    # The panel restarts: its new watcher knows no items, and the icon registers with it.
    watcher.proc.kill()
    watcher.proc.wait(timeout=10)
    wait_until(lambda: not bus_name_owned(env, "org.kde.StatusNotifierWatcher"), 10, what="the first watcher gone")
    watcher = Watcher(python, args.source, env, group, work, "watcher-2.txt")
    item = watcher.wait("registered")
    ids = check_tray_item(item)

    before = len(shell.page_events("main", ACTIVATE))
    watcher.click(item, ids["Talk"])
    wait_until(lambda: len(shell.page_events("main", ACTIVATE)) > before, 10, what="the tray's activation")
    check(shell.page_events("main", ACTIVATE)[-1]["payload"] == {"source": "tray"}, "tray activation payload")

    reply = shell.command("assistant", "plugin:window|hide", {"label": "main"})
    check(reply.get("ok"), f"hiding main answered {reply}")
    shown = lambda: xdotool(env, "search", "--onlyvisible", "--name", "^Dornix$").stdout.split()  # noqa: E731
    main_visible = lambda: any(window_geometry(env, w)[2:] not in ((128, 150), (380, 260)) for w in shown())  # noqa: E731
    wait_until(lambda: not main_visible(), 10, what="main hidden")
    watcher.click(item, ids["Show window"])
    wait_until(main_visible, 10, what="main shown again by the tray")

    # Off takes the item off the bus; on again registers one new item, built as before.
    reply = shell.command("main", "voice_set_tray", {"enabled": False})
    check(reply.get("ok"), f"switching the tray off answered {reply}")
    wait_until(lambda: not bus_name_owned(env, item["bus_name"]), 10, what="the tray item gone from the bus")
    reply = shell.command("main", "voice_set_tray", {"enabled": True})
    check(reply.get("ok"), f"switching the tray on again answered {reply}")
    wait_until(lambda: len(watcher.registrations()) >= 2, 20, what="the tray item registered again")
    time.sleep(0.5)
    check(len(watcher.registrations()) == 2, f"registrations: {watcher.registrations()}")
    item = watcher.registrations()[-1]
    ids = check_tray_item(item)

    watcher.click(item, ids["Quit"])
    code = shell.wait_exit(30)
    check(code == 0, f"the tray's quit ended the shell with {code}")


def checks(args, results):
    os.makedirs(args.work, exist_ok=True)
    with ProcessGroup() as group:
        log = open(os.path.join(args.work, "xvfb.log"), "wb")
        env = start_display(group, log)
        xdotool(env, "mousemove", 40, 40)
        xlib = Xlib(env["DISPLAY"])
        shell = VoiceShell(group, env, args.bin, os.path.join(args.work, "shell"),
                           {"DORNIX_VOICE_CLICK_THROUGH": "1"})
        if results.run("start", shell.wait_ready):
            for fn in (check_shortcut_press_and_release, check_taken_shortcut, check_escape_cancels_once,
                       check_assistant_beside_mascot, check_click_through):
                results.run(fn.__name__, fn, shell, env, xlib)
            results.run("check_tray", check_tray, shell, env, group, args, args.work)
        xlib.close()
        pressed = activations(shell, "main", "pressed")
        if pressed:
            print(f"pages saw {len(pressed)} presses")


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon", "dbus-send", "xdotool", "xwininfo"),
                        programs=("dornix", "dornix-backend")))
