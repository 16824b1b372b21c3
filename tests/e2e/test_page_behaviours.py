#!/usr/bin/env python3
"""The plugins' three page behaviours on the real shell and the stand-in backend, under Xvfb:
links aimed at a new window go to the default handler (one registered in the run's own XDG
folders that writes down what it got) and the engine's menu on a link opens nothing in the
engine, alert() and confirm() are the desktop's dialogs (found by title, their text and buttons
read on the accessibility bus as a screen reader does, answered with xdotool), and
window.Notification reaches a notification server of the test's on the run's private session
bus, whose clicks and ends come back to the page.

The first run serves page_behaviours_page.html, which takes its orders from the test and reports
to it; the second serves the stand-in backend's own page and tries its "Links, dialogs and
notifications" card as a user would.
"""
import base64
import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
import urllib.parse
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (SKIPPED, Failure, JsonLinesHelper, NotRunHere, ProcessGroup, TestServer,  # noqa: E402
                         accessibility_bus_launcher, add_bus_service, check, fresh_work, read_jsonl, register_default_handler, run_script, screenshot, start_display, stop, visible_windows,
                         wait_until, window_geometry, xdotool)
from voice_shell import find_python_with_gi  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ("dornix", "web-extension/dornix-bridge.so", "dornix-keeper", "dornix-backend", "dornix-tts")
TITLE = "Dornix"
# The page's icon: 4 by 2 opaque pixels.
ICON_PIXELS = bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255,
                     10, 20, 30, 255, 200, 100, 50, 255, 0, 0, 0, 255, 128, 128, 128, 255])


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def rgba_of(path):
    """A PNG's pixels as RGBA bytes, read by ImageMagick."""
    return subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True, timeout=30).stdout


class Xlib:
    """The close box: WM_DELETE_WINDOW sent to a window, as a window manager does."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        check(self.dpy, f"cannot open display {display}")

    def close_box(self, wid):
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

        event = Event()
        m = event.message
        m.type, m.send_event, m.display, m.window = 33, 1, self.dpy, wid  # ClientMessage
        m.message_type = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        m.format = 32
        m.data[0] = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        m.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.dpy, wid, 0, 0, ctypes.byref(event))
        self.x.XFlush(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class NotificationServer(JsonLinesHelper):
    """notification_server.py on the run's bus; its lines as they come."""

    def __init__(self, python, env, group, work):
        super().__init__([python, os.path.join(HERE, "notification_server.py")], env, group,
                         os.path.join(work, "notification-server.txt"), "the notification server")

    def tell(self, line):
        self.send(line)
        wait_until(lambda: {"done": line} in self.lines, 20, what=f"the server's {line!r}")

    def notified(self, count):
        found = wait_until(lambda: [l for l in self.lines if "notify" in l][count - 1:] or None, 30,
                           what=f"notification {count} at the server")
        return found[0]

    def quit(self):
        self.tell("quit")
        self.proc.wait(timeout=20)


class Shell:
    """One dornix started from an install folder of the run's own, with its own XDG folders."""

    def __init__(self, args, env, group, work, reports, page=None, python=None, language=None):
        self.work, self.reports, self.env_base, self.python = work, reports, env, python
        xdg = fresh_work(work)
        install = os.path.join(work, "opt", "Dornix")
        os.makedirs(install)
        os.makedirs(os.path.join(install, "web-extension"))
        for program in PROGRAMS:
            shutil.copy2(os.path.join(args.bin, program), os.path.join(install, program))
        shutil.copytree(os.path.join(args.bin, "resources"), os.path.join(install, "resources"))
        dist = os.path.join(install, "resources", "dist")
        if page:
            for name in ("index.html", "frame.html"):
                shutil.copy2(page, os.path.join(dist, name))
            with open(os.path.join(dist, "icon.png"), "wb") as f:
                f.write(png(4, 2, ICON_PIXELS))
            with open(os.path.join(dist, "config.json"), "w") as f:
                json.dump({"report": reports.url("").rstrip("/")}, f)
        self.opened = os.path.join(work, "opened.txt")
        # The default handler of http, https, mailto and tel writes its argument down.
        register_default_handler(xdg, os.path.join(self.work, "browser.sh"), self.opened,
                                 ("http", "https", "mailto", "tel"))
        self.backend_report = os.path.join(work, "backend.jsonl")
        self.env = dict(env, **xdg, DORNIX_TEST_BACKEND_REPORT=self.backend_report,
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-system-bus"),
                        LANGUAGE="", LC_ALL="C", LANG="C")
        self.env.update(language or {})  # the locale's variables, to run in another language
        if python:  # on the accessibility bus, so that its dialogs can be read as a screen reader does
            for name in ("NO_AT_BRIDGE", "GTK_A11Y"):
                self.env.pop(name, None)
        self.stderr_path = os.path.join(work, "stderr.txt")
        self.proc = group.popen([os.path.join(install, "dornix")], env=self.env, cwd=work, stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(work, "stdout.txt"), "wb"),
                                stderr=open(self.stderr_path, "wb"))
        self.shots = 0

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        if self.proc.poll() is not None:
            raise Failure(f"dornix ended ({self.proc.returncode}): {self.stderr()[-3000:]}")

    def stop(self):
        stop(self.proc, 20, kill=True)

    def opened_list(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, count, what):
        self.alive()
        return wait_until(lambda: len(self.opened_list()) >= count and self.opened_list(), 30, what=what)

    def main_window(self):
        wid = wait_until(lambda: [w for w in visible_windows(self.env, f"^{TITLE}$") if not self.is_dialog(w)], 60,
                         what="the main window")
        return wid[0]

    def is_dialog(self, wid):
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], env=self.env, capture_output=True,
                              text=True, timeout=10).stdout
        return "_NET_WM_WINDOW_TYPE_DIALOG" in kind

    def dialogs(self):
        return [w for w in visible_windows(self.env, f"^{TITLE}$") if self.is_dialog(w)]

    def wait_dialog(self, what):
        self.alive()
        wid = wait_until(self.dialogs, 30, what=f"the dialog of {what}")[0]
        self.shots += 1
        screenshot(os.path.join(self.work, f"dialog{self.shots}.png"), self.env)
        return wid

    def read_screen(self, what):
        """The dialogs ([{text, buttons}]) or pop-up menus ([[item]]) on screen, as the
        accessibility bus tells them."""
        out = subprocess.run([self.python, os.path.join(HERE, "screen_reader.py"), "dornix", what], env=self.env,
                             capture_output=True, text=True, timeout=60)
        check(out.returncode == 0, f"the {what} could not be read: {out.stderr[-2000:]}")
        return json.loads(out.stdout)

    def dialog_says(self, text, buttons):
        """The one dialog on screen shows exactly this text and these buttons, in this order."""
        read = wait_until(lambda: [d for d in self.read_screen("dialogs") if d["buttons"]] or None, 20,
                          what="the dialog on the accessibility bus")
        check(read == [{"text": [text], "buttons": buttons}], f"the dialog reads {read}, not {text!r} {buttons}")

    def transient_for(self, wid):
        out = subprocess.run(["xprop", "-id", wid, "WM_TRANSIENT_FOR"], env=self.env, capture_output=True, text=True,
                             timeout=10).stdout
        return out.strip().rsplit(" ", 1)[-1]

    def press(self, wid, *keys):
        xdotool(self.env, "windowfocus", "--sync", wid)
        for key in keys:
            xdotool(self.env, "key", "--clearmodifiers", key)


class Page:
    """The test page in one role: orders queued for it, its reports read back."""

    def __init__(self, reports, orders, role, alive):
        self.reports, self.orders, self.role, self.alive = reports, orders, role, alive
        self.seq = 0

    def all(self, kind=None, **match):
        return [r for r in self.reports.snapshot() if r.get("role") == self.role and (kind is None or r.get("kind") == kind)
                and all(r.get(k) == v for k, v in match.items())]

    def wait(self, kind, timeout=30, count=1, **match):
        return wait_until(lambda: self.alive() or self.all(kind, **match)[count - 1:] or None, timeout,
                          what=f"{self.role}: report {kind} {match or ''}")[0]

    def order(self, do, **fields):
        self.seq += 1
        self.orders.setdefault(self.role, []).append(dict(fields, do=do, seq=self.seq))
        return self.seq

    def ask(self, do, timeout=30, **fields):
        seq = self.order(do, **fields)
        return self.wait(None, timeout, seq=seq)


def serve_orders(reports, orders):
    def next_orders(query):
        return json.dumps(orders.pop(query.get("role", ""), []))
    reports.pages["/next"] = next_orders


def screen_point(env, wid, rect, offset=(0, 0)):
    x, y, _, _ = window_geometry(env, wid)
    return (int(x + offset[0] + rect[0] + rect[2] / 2), int(y + offset[1] + rect[1] + rect[3] / 2))


def click(env, point, button=1, modifier=None):
    xdotool(env, "mousemove", "--sync", point[0], point[1])
    if modifier:
        xdotool(env, "keydown", modifier)
    xdotool(env, "click", button)
    if modifier:
        xdotool(env, "keyup", modifier)


def check_links(shell, main, env, wid):
    windows_before = set(visible_windows(env, "."))
    rects = main.ask("rects")["rects"]
    frames = wait_until(lambda: {r["role"]: r for r in main.reports.snapshot() if r.get("kind") == "frame"}
                        if len([r for r in main.reports.snapshot() if r.get("kind") == "frame"]) >= 2 else None, 30,
                        what="both frames")
    late = wait_until(lambda: main.ask("rects")["rects"].get("late"), 10, what="the late link")
    expected = []

    def opens(point, address, **how):
        click(env, point, **how)
        expected.append(address)
        got = shell.wait_opened(len(expected), f"{address} at the handler")
        check(got == expected, f"the handler got {got}, not {expected}")

    at = lambda name: screen_point(env, wid, rects[name])  # noqa: E731
    opens(at("plain"), "https://dornix.dev/docs/links?from=plain")
    opens(screen_point(env, wid, rects["inner-span"]), "https://app.dornix.dev/inner")  # an element inside the link
    opens(screen_point(env, wid, late), "https://dornix.dev/late")  # added after the page loaded
    opens(at("ctrl"), "https://dornix.dev/ctrl", modifier="ctrl")
    opens(at("middle"), "https://dornix.dev/middle", button=2)
    opens(at("stopped"), "https://dornix.dev/stopped")  # the page stopped the click on its way
    # The links of an SVG picture, by href and by the older xlink:href.
    opens(at("svg"), "https://app.dornix.dev/svg?x=1")
    opens(at("svg-xlink"), "https://dornix.dev/svg-xlink")
    same = rects["frame-same"]
    opens(screen_point(env, wid, frames["same"]["link"], (same[0], same[1])), "https://dornix.dev/frame/same")
    check(main.ask("focus", id="keyed")["active"] == "keyed", "the keyed link did not take the focus")
    xdotool(env, "windowfocus", "--sync", wid)
    xdotool(env, "key", "--clearmodifiers", "Return")
    expected.append("https://dornix.dev/keyed")
    check(shell.wait_opened(len(expected), "the keyed link") == expected, f"after Enter: {shell.opened_list()}")

    # Nothing opens for these, and nothing new appears: each is seen by its page before the
    # sentinel, whose address comes next.
    cross = rects["frame-cross"]
    for point in (at("prevented"), at("outside"), at("mailto"),
                  screen_point(env, wid, frames["cross"]["link"], (cross[0], cross[1]))):
        click(env, point)
    check(main.ask("open")["null"] is True, "window.open() gave a window")
    main.ask("form")
    opens(at("sentinel"), "https://dornix.dev/sentinel")
    check(len(main.all("ready")) == 1, f"the page loaded again: {main.all('ready')}")
    check(all(r["href"] == main.all("ready")[0]["href"] for r in main.all()), "the page navigated")
    # The engine's menu on a link offers no way to open it in the engine: not in this window
    # (the page would leave for it), not in a new one (there is none).
    click(env, at("plain"), button=3)
    menu = wait_until(lambda: shell.read_screen("menus") or None, 20, what="the link's menu")
    xdotool(env, "key", "Escape")
    wait_until(lambda: not shell.read_screen("menus"), 20, what="the link's menu gone")
    check(menu == [["Download Linked File", "Copy Link Location"]], f"the link's menu offers {menu}")
    check(set(visible_windows(env, ".")) == windows_before, "a window appeared")
    check(not shell.dialogs(), "a dialog is open")
    # The frame of another origin reached no shell: no dialog, and the engine's own Notification.
    check(frames["cross"]["alerted"] is True and frames["cross"]["confirmed"] is False, f"cross frame {frames['cross']}")
    check(frames["same"]["notification"] == "default", f"same frame {frames['same']}")


def check_dialogs(shell, main, mascot, env, wid, xlib):
    """alert and confirm: the window's own dialog, answered as the user would."""
    text = "The build is done.\nAll agents finished: 12 \u2713 & <none> failed"
    seq = main.order("alert", text=text)
    dialog = shell.wait_dialog("alert")
    shell.dialog_says(text, ["OK"])
    check(shell.transient_for(dialog) == hex(int(wid)), f"the dialog belongs to {shell.transient_for(dialog)}")
    ticks = len(mascot.all("tick", ok=True))
    wait_until(lambda: len(mascot.all("tick", ok=True)) > ticks + 1, 20, what="the mascot's calls while main waits")
    check(not main.all(None, seq=seq), "alert returned before its dialog was answered")
    shell.press(dialog, "Return")
    main.wait(None, seq=seq)
    wait_until(lambda: not shell.dialogs(), 20, what="the alert gone")

    for keys, value, how in ((("Return",), True, "OK"), (("Escape",), False, "Escape"),
                             (("Tab", "Return"), False, "the Cancel button"), ((), False, "the close box")):
        seq = main.order("confirm", text=f"Answer with {how}?")
        dialog = shell.wait_dialog(f"confirm, {how}")
        shell.dialog_says(f"Answer with {how}?", ["OK", "Cancel"])
        if keys:
            shell.press(dialog, *keys)
        else:
            xlib.close_box(int(dialog, 0) if dialog.startswith("0x") else int(dialog))
        answer = main.wait(None, seq=seq)
        check(answer == dict(answer, kind="confirm", value=value), f"confirm with {how} gave {answer}")
        wait_until(lambda: not shell.dialogs(), 20, what="the confirm gone")


def check_untrusted(shell, main, untrusted, env, wid):
    """A page the shell does not trust: no dialog, nothing opened, no notification."""
    href = main.all("ready")[0]["href"]
    port = urllib.parse.urlsplit(href).port
    opened = len(shell.opened_list())
    main.order("navigate", url=f"http://localhost:{port}/?role=untrusted")
    untrusted.wait("ready")
    check(untrusted.ask("alert", text="x")["kind"] == "alert-returned", "alert")
    check(untrusted.ask("confirm", text="x")["value"] is False, "an untrusted confirm said yes")
    check(not shell.dialogs(), "an untrusted page had a dialog")
    untrusted.ask("notify", title="untrusted")
    error = untrusted.wait("note", event="error")
    check(error["message"] == "Command plugin:notification|notify not allowed by ACL", f"untrusted notify: {error}")
    rects = untrusted.ask("rects")["rects"]
    click(env, screen_point(env, wid, rects["plain"]))
    untrusted.wait("click")
    untrusted.order("navigate", url=href)
    main.wait("ready", count=2)
    rects = main.ask("rects")["rects"]
    click(env, screen_point(env, wid, rects["sentinel"]))
    got = shell.wait_opened(opened + 1, "the sentinel after the untrusted page")
    check(got[opened:] == ["https://dornix.dev/sentinel"], f"opened from the untrusted page: {got[opened:]}")


def check_notifications(shell, main, server, window_icon):
    asked = main.ask("permission")
    check((asked["state"], asked["now"]) == ("granted", "granted"), f"permission {asked}")

    def shown(count, **order):
        made = main.ask("notify", **order)
        check("key" in made, f"new Notification failed: {made}")
        key = made["key"]
        note = main.wait("note", key=key, event="show")
        return key, note, server.notified(count)

    key, _, got = shown(1, title="Build finished", options={"body": "12 agents done", "icon": "icon.png"})
    n = got["notify"]
    check((n["app_name"], n["summary"], n["body"], n["app_icon"]) == ("Dornix", "Build finished", "12 agents done", ""),
          f"notification {n}")
    check(n["actions"][:1] == ["default"], f"no default action: {n['actions']}")
    image = n["hints"].get("image-data")
    check(image and (image["width"], image["height"], image["rowstride"], image["has_alpha"], image["channels"]) ==
          (4, 2, 16, True, 4), f"image {image}")
    check(base64.b64decode(image["data"]) == ICON_PIXELS, "the page's icon came out changed")
    server.tell(f"click {got['id']}")
    main.wait("note", key=key, event="click")
    main.wait("note", key=key, event="close")

    key, _, got = shown(2, title="Second", options={"body": ""})
    image = got["notify"]["hints"].get("image-data")
    check(image and (image["width"], image["height"]) == (32, 32), f"window icon {image and image['width']}")
    check(base64.b64decode(image["data"]) == window_icon, "the window's icon came out changed")
    server.tell(f"expire {got['id']}")
    main.wait("note", key=key, event="close")
    check(not main.all("note", key=key, event="click"), "a click nobody made")

    # An icon address that does not parse is no icon, as in a browser: the window's own is shown.
    made = main.ask("notify", title="Unreadable icon", options={"icon": "http://[::1"})
    check(made.get("kind") == "notifying" and made["icon"] == "", f"with an icon that does not parse: {made}")
    main.wait("note", key=made["key"], event="show")
    image = server.notified(3)["notify"]["hints"].get("image-data")
    check(image and base64.b64decode(image["data"]) == window_icon, "not the window's icon for an unparsable address")
    server.tell(f"expire {server.notified(3)['id']}")
    main.wait("note", key=made["key"], event="close")

    key, _, got = shown(4, title="Closed by the page", close=True)
    wait_until(lambda: {"close": got["id"]} in server.lines, 20, what="CloseNotification")
    main.wait("note", key=key, event="close")
    check(len(main.all("note", key=key, event="close")) == 1, "close came twice")

    # Without a notification service: denied, and the page hears why.
    server.quit()
    check(main.ask("permission")["state"] == "denied", "permission without a server")
    key = main.ask("notify", title="Nobody listens")["key"]
    error = main.wait("note", key=key, event="error")
    check(error["message"].startswith("no notification service is running on this desktop ("), f"error {error}")
    reply = main.ask("invoke", cmd="plugin:notification|notify", args={"title": "direct"})
    check(reply["ok"] is False and reply["error"] == error["message"], f"direct notify {reply}")


def run_page(args, env, group, python, results):
    work = os.path.join(os.path.abspath(args.work), "page")
    reports = TestServer()
    orders = {}
    serve_orders(reports, orders)
    server = NotificationServer(python, env, group, os.path.abspath(args.work))
    shell = Shell(args, env, group, work, reports, os.path.join(HERE, "page_behaviours_page.html"), python)
    xlib = Xlib(env["DISPLAY"])
    try:
        main, mascot, untrusted = (Page(reports, orders, role, shell.alive) for role in ("main", "mascot", "untrusted"))
        wait_until(lambda: shell.alive() or main.all("ready"), 90, what="the test page in main")
        check(main.all("ready")[0]["bridge"], "the page has no bridge")
        wid = shell.main_window()
        screenshot(os.path.join(work, "page.png"), shell.env)
        window_icon = rgba_of(os.path.join(args.source, "icons", "32x32.png"))
        for name, fn, fn_args in (("links", check_links, (shell, main, env, wid)),
                                  ("dialogs", check_dialogs, (shell, main, mascot, env, wid, xlib)),
                                  ("untrusted", check_untrusted, (shell, main, untrusted, env, wid)),
                                  ("notifications", check_notifications, (shell, main, server, window_icon))):
            if not results.run(name, fn, *fn_args):
                screenshot(os.path.join(work, f"failed-{name}.png"), shell.env)
    finally:
        xlib.close()
        shell.stop()
        reports.close()
        if server.proc.poll() is None:
            server.quit()


def run_card(args, env, group, python, results):
    """The stand-in backend's own page: its card's two links, alert, confirm and notification."""
    work = os.path.join(os.path.abspath(args.work), "card")
    reports = TestServer()
    server = NotificationServer(python, env, group, os.path.abspath(args.work))
    shell = Shell(args, env, group, work, reports)

    def page_events(name):
        return [e["page"] for e in read_jsonl(shell.backend_report)
                if e.get("event") == "page" and e["page"].get("name") == name and e["page"].get("window") == "main"]

    try:
        wait_until(lambda: shell.alive() or page_events("ready"), 90, what="the backend's page")
        wid = shell.main_window()
        # The card is the last of the page: scrolled into view as a user would.
        shell.press(wid, "End")
        rects = wait_until(lambda: page_events("card-layout"), 30, what="the card in view")[-1]["payload"]
        screenshot(os.path.join(work, "card.png"), shell.env)
        click(env, screen_point(env, wid, rects["card-outside"]))  # opens nothing: the next one comes first
        click(env, screen_point(env, wid, rects["card-link"]))
        check(shell.wait_opened(1, "the card's link") == ["https://dornix.dev/"], f"opened {shell.opened_list()}")
        click(env, screen_point(env, wid, rects["card-alert"]))
        shell.press(shell.wait_dialog("the card's alert"), "Return")
        wait_until(lambda: page_events("card-alert"), 20, what="the card's alert answered")
        wait_until(lambda: not shell.dialogs(), 20, what="the card's alert gone")
        click(env, screen_point(env, wid, rects["card-confirm"]))
        shell.press(shell.wait_dialog("the card's confirm"), "Return")
        answer = wait_until(lambda: page_events("card-confirm"), 20, what="the card's confirm answer")[-1]
        check(answer["payload"] is True, f"the card's confirm gave {answer}")
        click(env, screen_point(env, wid, rects["card-notify"]))
        got = server.notified(1)["notify"]
        check((got["app_name"], got["summary"]) == ("Dornix", "Hello from Dornix"), f"card notification {got}")
        wait_until(lambda: [e for e in page_events("card-notification") if e["payload"] == "show"], 20,
                   what="the card's notification shown")
        check(shell.opened_list() == ["https://dornix.dev/"], f"opened {shell.opened_list()}")
        results.record("card")
    except Failure as failure:
        results.record("card", str(failure))
        screenshot(os.path.join(work, "failed-card.png"), shell.env)
    finally:
        shell.stop()
        server.quit()
        reports.close()


def checks(args, results):
    python = find_python_with_gi()
    if python is None:
        raise NotRunHere("no Python with GObject introspection for the notification server")
    if subprocess.run([python, "-c", "import gi; gi.require_version('Atspi', '2.0')"], capture_output=True,
                      timeout=20).returncode != 0:
        raise NotRunHere("no accessibility typelib (Atspi 2.0) to read the dialogs")
    launcher = accessibility_bus_launcher()
    if launcher is None:
        raise NotRunHere("no accessibility bus launcher to read the dialogs")
    fresh_work(args.work)
    # The one service the run's bus may start: the accessibility bus, for reading the dialogs.
    services = os.path.join(args.work, "bus-services")
    os.makedirs(services)
    add_bus_service(services, "org.a11y.Bus", [launcher])
    with ProcessGroup() as group:
        env = start_display(group, open(os.path.join(args.work, "xvfb.log"), "wb"), service_dir=services)
        run_page(args, env, group, python, results)
        run_card(args, env, group, python, results)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "xdotool", "xprop", "dbus-daemon", "import", "convert"),
                        programs=PROGRAMS, missing=SKIPPED))
