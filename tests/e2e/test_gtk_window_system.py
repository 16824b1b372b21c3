#!/usr/bin/env python3
"""The GTK window system for real: dornix-gtk-probe under a private Xvfb and D-Bus session.

The probe opens a main window, a frameless overlay and a hidden window through the WindowSystem
interface, answers bridge messages, and reports what it sees as JSON lines; this script
drives it through its standard input, xdotool and screenshots, and checks the report.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, TimedOut, check, descendants, fresh_work,  # noqa: E402
                         near, pixel, read_jsonl, run_script, screenshot, start_display, wait_until, xdotool)

FIXED_REPLY = '{"ok":true,"value":"pong"}'
THREAD_REPLY = '{"ok":true,"value":"from-thread"}'
INVALID_REPLY = '{"ok":false,"error":"invalid bridge message"}'

BLUE = (0x1E, 0x90, 0xFF)  # main page
CRIMSON = (0xDC, 0x14, 0x3C)  # overlay page
GOLD = (0xFF, 0xD7, 0x00)  # hidden page
GREEN = (0x00, 0xFF, 0x00)  # iframe inside the main page


class Session:
    """Xvfb, a D-Bus session bus and the probe, ended together with bounded waits."""

    def __init__(self, args, name, width, height, extra_env=None):
        self.work = os.path.join(args.work, name)
        xdg = fresh_work(self.work)
        self.report_path = os.path.join(self.work, "report.jsonl")
        self.log = open(os.path.join(self.work, "log.txt"), "wb")
        self.group = ProcessGroup()
        self.next_id = 0
        self.probe = None
        try:
            self._start(args, width, height, dict(xdg, **(extra_env or {})))
        except BaseException:
            self.close()
            raise

    def _start(self, args, width, height, extra_env):
        self.env = start_display(self.group, self.log, width, height, **extra_env)
        # --seconds bounds a probe left behind by a killed script; the checks wait for states.
        self.probe = self.group.popen(
            [os.path.join(args.bin, "dornix-gtk-probe"), "--report", self.report_path, "--seconds", "300"],
            stdin=subprocess.PIPE, stdout=self.log, stderr=self.log, env=self.env, text=True)

    def close(self):
        self.group.close()  # the probe's group too: web processes left behind by a killed probe
        self.log.close()

    # --- the report ---------------------------------------------------------------

    def lines(self):
        return read_jsonl(self.report_path)

    def wait_for(self, predicate, what, timeout=30, start=0):
        def find():
            ended = self.probe.poll() is not None  # before reading: its last lines are in then
            lines = self.lines()
            for index in range(start, len(lines)):
                if predicate(lines[index]):
                    return lines[index], index
            if ended:
                raise Failure(f"probe ended ({self.probe.returncode}) before: {what}")
            return None
        return wait_until(find, timeout, what=what)

    def message(self, label, kind, start=0, timeout=30):
        def match(line):
            if line.get("event") != "message" or line.get("label") != label:
                return False
            try:
                body = json.loads(line["message"])
            except (json.JSONDecodeError, TypeError):
                return False
            return isinstance(body, dict) and body.get("kind") == kind
        line, index = self.wait_for(match, f"message {kind!r} from {label}", timeout, start)
        return line, json.loads(line["message"]), index

    def command(self, *words):
        self.next_id += 1
        ident = str(self.next_id)
        self.probe.stdin.write(" ".join([ident, *map(str, words)]) + "\n")
        self.probe.stdin.flush()
        result, _ = self.wait_for(lambda l: l.get("event") == "result" and l.get("id") == ident, f"result of {words}")
        check("error" not in result, f"{words}: {result.get('error')}")
        return result

    def query(self, label):
        return self.command("query", label)["query"]

    def wait_query(self, label, predicate, what, timeout=10):
        last = None

        def matching():
            nonlocal last
            last = self.query(label)
            return predicate(last)
        try:
            wait_until(matching, timeout, 0.1, what)
        except TimedOut:
            raise Failure(f"{what}: last query {json.dumps(last)}") from None
        return last

    # --- the screen ---------------------------------------------------------------

    def screenshot(self, name):
        ppm = screenshot(os.path.join(self.work, name + ".png"), self.env)
        return lambda x, y: pixel(ppm, x, y)

    def xdotool(self, *words):
        return xdotool(self.env, *words)


# --- checks on the 1x session --------------------------------------------------------


def check_bridge(s):
    hello_line, hello, _ = s.message("main", "hello")
    check(hello_line["page_url"] == "dornix://localhost/", f"page URL of the message: {hello_line['page_url']}")
    check(hello["href"] == "dornix://localhost/", f"page location: {hello['href']}")
    check(hello_line["main_thread"], "on_call ran off the main thread")
    check(hello_line["command"] == "probe", f"the call reached on_call as {hello_line['command']!r}")
    expected = {
        "got": ("reply", FIXED_REPLY),
        "reach": ("channel", False),
        "got-long": ("reply", INVALID_REPLY),
        "got-thread": ("reply", THREAD_REPLY),
        "drop-state": ("state", "pending"),
    }
    for kind, (key, value) in expected.items():
        _, body, _ = s.message("main", kind)
        check(body.get(key) == value, f"{kind}: {key} is {body.get(key)!r}, expected {value!r}")
    _, invalid, _ = s.message("main", "got-invalid")
    refusal = json.loads(invalid["reply"])
    check(refusal["ok"] is False and refusal["error"].startswith("TypeError"), f"an unsendable call: {refusal}")
    # The page scripts and the page API are in the top frame only; no frame has a channel.
    _, frame, _ = s.message("main", "frame")
    check(frame["injected"] == "ipc=undefined" and frame["channel"] is False, f"iframe saw {frame}")
    # A call that cannot be written or is too long is refused in the page and never reaches
    # on_call: every call that did is one of the page's "probe" calls with its own arguments.
    delivered = [(l["command"], l["message"]) for l in s.lines() if l.get("event") == "message"]
    check(all(c == "probe" and '"kind":' in m and len(m) < 100000 for c, m in delivered),
          f"a refused call reached on_call: {[(c, m[:80]) for c, m in delivered]}")


def check_scheme(s):
    _, fetched, _ = s.message("main", "fetch")
    check(fetched.get("status") == 200 and fetched.get("body") == '{"hello":"scheme"}', f"fetch /data.json: {fetched}")
    _, missing, _ = s.message("main", "fetch-missing")
    check("error" in missing, f"a missing path must fail as a load error: {missing}")
    _, done, _ = s.message("main", "done")
    check(done["type"] == "text/html", f"content type of the page: {done['type']}")
    check((done["width"], done["height"]) == (1280, 800), f"page viewport {done['width']}x{done['height']}")
    loads = [(l["state"], l["url"]) for l in s.lines() if l.get("event") == "page_load" and l["label"] == "main"]
    check(loads[:2] == [("started", "dornix://localhost/"), ("finished", "dornix://localhost/")],
          f"page loads of main: {loads}")


def check_main_window(s):
    q = s.query("main")
    expected = {"inner_size": [1280, 800], "visible": True, "title": "Dornix", "scale": 1.0, "decorated": True,
                "resizable": True, "always_on_top": False, "maximized": False, "minimized": False,
                "fullscreen": False, "url": "dornix://localhost/"}
    for key, value in expected.items():
        check(q[key] == value, f"main {key} is {q[key]!r}, expected {value!r}")
    check(q["monitor"]["size"] == [1920, 1080] and q["monitor"]["scale"] == 1.0, f"monitor {q['monitor']}")
    x11 = q["x11"]
    check(x11["mapped"] and x11["size"] == [1280, 800], f"X window of main: {x11}")
    check(x11["icon_cardinals"] == 2 + 16 * 16, f"window icon: {x11['icon_cardinals']} cardinals")
    b = s.command("window_system", "-")
    check(b["primary"]["size"] == [1920, 1080] and len(b["monitors"]) == 1, f"monitors {b}")
    check(b["wayland"] is False and b["main_thread"] is True, f"window system {b}")
    s.xdotool("mousemove", 1700, 900)
    b = s.command("window_system", "-")
    check(b["cursor"] == [1700, 900], f"cursor position {b['cursor']}")


def check_post_order(s):
    ready = s.lines()[0]
    check(ready.get("event") == "ready" and ready["main_thread"], f"first report line {ready}")
    s.command("burst", "-")
    line, _ = s.wait_for(lambda l: l.get("event") == "burst", "2000 posted tasks")
    check(line["count"] == 2000 and line["in_order"] and line["main_thread"], f"posted tasks: {line}")


def check_overlay(s):
    s.message("overlay", "hello")
    q = s.query("overlay")
    expected = {"inner_size": [200, 150], "decorated": False, "resizable": False, "always_on_top": True,
                "inner_position": [100, 100], "visible": True}
    for key, value in expected.items():
        check(q[key] == value, f"overlay {key} is {q[key]!r}, expected {value!r}")


def check_hidden(s):
    s.message("hidden", "hello")  # its page loads and talks while it is hidden
    q = s.query("hidden")
    check(q["visible"] is False, "hidden window reports visible")
    check(not q["x11"].get("mapped", False), f"hidden window is mapped: {q['x11']}")
    check(q["inner_size"] == [380, 260], f"hidden window inner size {q['inner_size']}")
    found = s.xdotool("search", "--onlyvisible", "--name", "^Dornix hidden$")
    check(found.stdout.strip() == "", "xdotool finds the hidden window on screen")
    s.command("ignore", "hidden", 1)  # before the X window exists: applied when it is made
    s.command("show", "hidden")
    q = s.wait_query("hidden", lambda q: q["x11"].get("mapped"), "shown window never mapped")
    check(q["visible"] and q["inner_size"] == [380, 260] and q["x11"]["size"] == [380, 260]
          and q["inner_position"] == [1400, 100], f"shown window: {q}")
    check(q["x11"]["input_rects"] == [], f"click-through asked before showing: {q['x11']['input_rects']}")
    s.command("ignore", "hidden", 0)
    s.command("hide", "hidden")
    s.wait_query("hidden", lambda q: not q["x11"].get("mapped") and not q["visible"], "hidden again")


def check_pixels(s):
    s.message("main", "done")
    s.command("show", "hidden")
    s.wait_query("hidden", lambda q: q["x11"].get("mapped"), "shown window never mapped")
    spots = {"main page": ((640, 650), BLUE), "overlay": ((200, 175), CRIMSON), "iframe": ((950, 550), GREEN),
             "shown hidden window": ((1590, 230), GOLD), "outside every window": ((1800, 1000), (0, 0, 0))}
    last = {}

    def painted():  # every web view painted, however long a loaded machine takes
        pixel = s.screenshot("screen")
        last.update({name: pixel(x, y) for name, ((x, y), _) in spots.items()})
        return all(near(last[name], colour) for name, (_, colour) in spots.items())
    try:
        wait_until(painted, 30, 0.25, "the web views to be painted")
    except Failure:
        wrong = {name: f"{last[name]}, expected {colour}" for name, (_, colour) in spots.items()
                 if not near(last[name], colour)}
        raise Failure(f"not painted as expected: {wrong}; "
                      + "; ".join(paint_state(s, label) for label in ("main", "overlay", "hidden")))
    s.command("hide", "hidden")


def paint_state(s, label):
    """What an unpainted window is: where it is, whether its page is told it is visible, and
    whether the page still gets animation frames (no frames: the engine stopped rendering it)."""
    q = s.query(label)
    start = len(s.lines())
    s.command("eval", label, "window.__dornixProbe.send({kind: 'paint-state', visibility: document.visibilityState});"
              " requestAnimationFrame(() => requestAnimationFrame(() => window.__dornixProbe.send({kind: 'frame'})))")
    try:
        _, page, _ = s.message(label, "paint-state", start=start, timeout=10)
        visibility = page.get("visibility")
    except Failure:
        visibility = "no answer"
    try:
        s.message(label, "frame", start=start, timeout=10)
        frames = "renders"
    except Failure:
        frames = "no animation frame in 10 s"
    return (f"{label} at {q['inner_position']} {q['inner_size']}, mapped {q['x11'].get('mapped')}, "
            f"minimized {q['minimized']}, page {visibility}, {frames}")


def check_click_through(s):
    def click_reaches(window):
        start = len(s.lines())
        s.xdotool("mousemove", 200, 175, "click", 1)
        _, body, _ = s.message(window, "click", start=start, timeout=10)
        return body

    s.command("ignore", "overlay", 1)
    q = s.query("overlay")
    check(q["x11"]["input_rects"] == [], f"input shape while ignoring: {q['x11']['input_rects']}")
    body = click_reaches("main")  # through the overlay to the page below
    check((body["x"], body["y"]) == (200, 175), f"click position on main {body}")
    s.command("size", "overlay", 220, 160)  # resizing and re-mapping keep it
    s.command("hide", "overlay")
    s.command("show", "overlay")
    q = s.wait_query("overlay", lambda q: q["x11"].get("mapped") and q["x11"]["size"] == [220, 160], "overlay back")
    check(q["x11"]["input_rects"] == [], f"input shape after resize and re-map: {q['x11']['input_rects']}")
    s.command("size", "overlay", 200, 150)
    s.wait_query("overlay", lambda q: q["x11"]["size"] == [200, 150], "overlay at 200x150 again")
    s.command("ignore", "overlay", 0)
    q = s.query("overlay")
    check(q["x11"]["input_rects"] == [[0, 0, 200, 150]], f"input shape restored: {q['x11']['input_rects']}")
    body = click_reaches("overlay")
    check((body["x"], body["y"]) == (100, 75), f"click position on overlay {body}")


def check_no_zoom(s):
    # Zoom hotkeys are off: Ctrl with the wheel, plus, minus or 0 reaches the page as plain
    # input and the page keeps its 1280 CSS pixels after each.
    s.xdotool("mousemove", 640, 650)
    for keys in (["keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"],
                 ["key", "ctrl+plus"], ["key", "ctrl+equal"], ["key", "ctrl+minus"], ["key", "ctrl+0"]):
        start = len(s.lines())
        s.xdotool(*keys)
        kind = "wheel" if "click" in keys else "key"
        _, body, _ = s.message("main", kind, start=start, timeout=10)
        check(body["ctrl"] is True, f"{keys}: {body}")
        s.command("eval", "main", "window.__dornixProbe.send({kind:'width', width: innerWidth})")
        _, body, _ = s.message("main", "width", start=start)
        check(body["width"] == 1280, f"page zoomed by {keys}: innerWidth {body['width']}")


def check_geometry(s):
    s.command("size", "main", 1000, 700)
    s.wait_query("main", lambda q: q["inner_size"] == [1000, 700] and q["x11"]["size"] == [1000, 700],
                 "main did not take 1000x700")
    s.wait_for(lambda l: l.get("event") == "resized" and l.get("label") == "main", "resized event")
    s.command("size", "main", 500, 400)  # below the minimum of 900x600
    time.sleep(0.5)
    q = s.query("main")
    check(q["inner_size"][0] >= 900 and q["inner_size"][1] >= 600, f"main went below its minimum: {q['inner_size']}")
    s.command("size", "main", 1280, 800)
    s.command("move", "overlay", 300, 200)
    s.wait_query("overlay", lambda q: q["outer_position"] == [300, 200] and q["inner_position"] == [300, 200],
                 "overlay did not move")
    s.wait_for(lambda l: l.get("event") == "moved" and l.get("label") == "overlay", "moved event")
    s.command("size", "overlay", 128, 150)  # a window the user cannot resize still takes a new size
    s.wait_query("overlay", lambda q: q["inner_size"] == [128, 150] and q["x11"]["size"] == [128, 150],
                 "overlay did not take 128x150")


LEAVING = """<!doctype html><html><body><script>
(async () => {
  for (let n = 0; ; n++) {
    await window.__dornixProbe.send({kind: "leaving", n});
    confirm("leaving " + n);
    await new Promise((ok) => setTimeout(ok, 5));
  }
})();
</script></body></html>"""
ARRIVED = """<!doctype html><html><body><script>window.__dornixProbe.send({kind: "arrived"});</script></body></html>"""


def check_calls_while_leaving(s):
    """The shell leads a window elsewhere while its page calls: until the new page commits, the
    calls are the old page's and carry its address, not the one the view is on its way to."""
    release = threading.Event()

    def slow(query):
        release.wait(60)
        return ARRIVED
    with TestServer({"/leaving": LEAVING, "/slow": slow}) as server:
        try:
            leaving = server.url("/leaving")
            s.command("navigate", "main", leaving)
            _, _, at = s.message("main", "leaving")
            s.command("navigate", "main", server.url("/slow"))
            wait_until(lambda: ("GET", "/slow") in server.requests, 30, 0.02, "the request for the next page")
            urls, since = [], at
            for _ in range(10):
                line, _, at = s.message("main", "leaving", start=at + 1)
                urls.append(line["page_url"])
            check(all(url == leaving for url in urls), f"calls of the page being left carry the address {urls}")
            dialogs = [l["page_url"] for l in s.lines()[since + 1:at] if l.get("event") == "script_dialog"]
            check(dialogs and all(url == leaving for url in dialogs),
                  f"dialogs of the page being left carry the address {dialogs}")
            release.set()
            line, _, _ = s.message("main", "arrived")
            check(line["page_url"] == server.url("/slow"), f"the new page's calls carry its address: {line['page_url']}")
        finally:
            release.set()
            start = len(s.lines())
            s.command("navigate", "main", "dornix://localhost/")
            s.message("main", "done", start=start)


def check_close(s):
    start = len(s.lines())
    s.command("close", "main")
    line, _ = s.wait_for(lambda l: l.get("event") == "close_requested" and l["label"] == "main", "close of main",
                         start=start)
    check(line["kept"] is True, "main was not kept")
    time.sleep(0.3)
    check(s.query("main")["visible"], "main closed despite the veto")
    s.command("close", "hidden")  # never shown since the last hide: closing still works
    s.wait_for(lambda l: l.get("event") == "destroyed" and l["label"] == "hidden", "destroyed hidden", start=start)
    found = s.xdotool("search", "--name", "^Dornix hidden$")
    check(found.stdout.strip() == "", "destroyed window still on the X server")


def check_crash_reload(s):
    start = len(s.lines())
    victims = [pid for pid, comm in descendants(s.probe.pid) if comm.startswith("WebKitWebProces")]
    check(victims, "no web process found")
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # the process of a window destroyed just before
    s.message("main", "hello", start=start, timeout=30)  # the page came back by itself
    s.message("main", "done", start=start, timeout=30)


def check_quit(s):
    s.command("eval", "main", "window.__dornixProbe.send({kind:'quit'})")
    try:
        code = s.probe.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the probe did not quit on a page's quit message")
    check(code == 0, f"probe exit code {code}")
    ended, _ = s.wait_for(lambda l: l.get("event") == "ended", "end of the loop", timeout=5)
    check(ended["post_after_end"] is False, "post() after the loop ended returned true")


# --- checks on a 2x session: physical pixels are logical times the scale ---------------


def check_scaled(s):
    s.message("main", "done")
    s.message("overlay", "hello")
    q = s.query("main")
    check(q["scale"] == 2.0 and q["inner_size"] == [2560, 1600], f"main at 2x: {q['scale']} {q['inner_size']}")
    check(q["monitor"]["size"] == [3840, 2160] and q["monitor"]["scale"] == 2.0, f"monitor at 2x {q['monitor']}")
    q = s.query("overlay")
    check(q["inner_size"] == [400, 300] and q["x11"]["size"] == [400, 300] and q["inner_position"] == [200, 200],
          f"overlay at 2x: {q}")
    check(s.query("hidden")["inner_size"] == [760, 520], "hidden window at 2x")
    s.command("move", "overlay", 600, 400)
    s.wait_query("overlay", lambda q: q["outer_position"] == [600, 400], "overlay did not move to 600,400 at 2x")
    s.command("size", "overlay", 256, 300)
    s.wait_query("overlay", lambda q: q["inner_size"] == [256, 300], "overlay did not take 256x300 at 2x")
    s.xdotool("mousemove", 1000, 800)
    b = s.command("window_system", "-")
    check(b["cursor"] == [1000, 800], f"cursor at 2x {b['cursor']}")
    s.command("quit", "-")
    s.probe.wait(timeout=30)


def run_session(args, results, name, size, checks, extra_env=None):
    try:
        session = Session(args, name, *size, extra_env=extra_env)
    except (Failure, OSError, subprocess.SubprocessError) as error:
        results.record(name, f"could not start: {error}")
        return
    failed_before = len(results.failed)
    try:
        if results.run(f"{name}/ready", session.wait_for, lambda l: l.get("event") == "ready", "the loop to be ready", 60):
            for check_fn in checks:
                results.run(f"{name}/{check_fn.__name__}", check_fn, session)
    finally:
        session.close()
    if len(results.failed) > failed_before:
        print(f"  logs and screenshots: {session.work}")


def checks(args, results):
    os.makedirs(args.work, exist_ok=True)
    run_session(args, results, "scale1", (1920, 1080),
                [check_bridge, check_scheme, check_main_window, check_post_order, check_overlay, check_hidden, check_pixels,
                 check_click_through, check_no_zoom, check_geometry, check_calls_while_leaving, check_close, check_crash_reload, check_quit])
    run_session(args, results, "scale2", (3840, 2160), [check_scaled], extra_env={"GDK_SCALE": "2"})


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon", "xdotool", "import"), programs=("dornix-gtk-probe",)))
