"""The real shell with the stand-in backend for the voice-overlay tests and benchmarks: start it
under a display, drive its pages through the backend's test channel, read back what the pages
saw, and look at the X server's side (windows, input shapes, key grabs) through Xlib.
"""
import ctypes
import json
import os
import subprocess
import urllib.request

from e2e_support import Failure, TimedOut, fresh_work, read_jsonl, wait_until


class Xlib:
    """The few Xlib calls the tests make themselves, through ctypes."""

    ShapeInput = 2

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xext = ctypes.CDLL("libXext.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                               ctypes.c_int, ctypes.c_int]
        x.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XFree.argtypes = [ctypes.c_void_p]
        self.xext.XShapeGetRectangles.restype = ctypes.c_void_p
        self.xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                                  ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def keycode(self, keysym_name):
        return self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(keysym_name.encode()))

    def grab_key(self, keysym_name, modifiers):
        """Holds the combination as another program would (no lock variants)."""
        self.x.XGrabKey(self.dpy, self.keycode(keysym_name), modifiers, self.root, 0, 1, 1)
        self.x.XSync(self.dpy, 0)

    def fake_keys(self, keysym_names, down):
        """Presses (or releases, in reverse order) keys through XTest, as xdotool sends them."""
        codes = [self.keycode(name) for name in keysym_names]
        for code in (codes if down else reversed(codes)):
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)
        self.x.XFlush(self.dpy)

    def input_rectangles(self, window_id):
        count, ordering = ctypes.c_int(0), ctypes.c_int(0)
        rects = self.xext.XShapeGetRectangles(self.dpy, window_id, self.ShapeInput, ctypes.byref(count),
                                              ctypes.byref(ordering))
        if rects:
            self.x.XFree(rects)
        return count.value

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


ControlMask, ShiftMask, Mod1Mask = 4, 1, 8


class VoiceShell:
    """One dornix process with the stand-in backend in test mode."""

    def __init__(self, group, env, bin_dir, work, extra_env=None, commands=True):
        """commands=False leaves the backend out of test mode: the pages then fetch no commands."""
        self.group, self.work = group, work
        xdg = fresh_work(work)
        self.report_path = os.path.join(work, "report.jsonl")
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump({}, f)
        self.env = {k: v for k, v in env.items() if not k.startswith("KELDA_AGENT_")}
        self.env.update(xdg, DORNIX_TEST_BACKEND_REPORT=self.report_path,
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-system-bus"),
                        LANGUAGE="", LC_ALL="C", LC_MESSAGES="", LANG="C")
        if commands:
            self.env["DORNIX_TEST_BACKEND_SCRIPT"] = script
        self.env.update(extra_env or {})
        self.stderr_path = os.path.join(work, "stderr.txt")
        self.proc = group.popen([os.path.join(bin_dir, "dornix")], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(work, "stdout.txt"), "wb"),
                                stderr=open(self.stderr_path, "wb"))
        self.port = None
        self.next_id = 0

    def events(self, kind=None):
        return [e for e in read_jsonl(self.report_path) if kind is None or e.get("event") == kind]

    def page_events(self, window=None, name=None):
        out = []
        for e in self.events("page"):
            page = e.get("page", {})
            if (window is None or page.get("window") == window) and (name is None or page.get("name") == name):
                out.append(dict(page, at_ms=e.get("at_ms")))
        return out

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def wait_ready(self, windows=("main", "mascot", "assistant"), timeout=60):
        def listening():
            if not self.alive():
                raise Failure(f"dornix ended ({self.proc.returncode}); stderr: {self.stderr()[-2000:]}")
            found = self.events("listening")
            return found[0]["port"] if found else None
        self.port = wait_until(listening, timeout, what="the backend's port")
        for w in windows:
            wait_until(lambda w=w: self.page_events(w, "ready"), timeout, what=f"the {w} page")

    def command(self, window, command, args=None, timeout=30):
        """Runs a command from the window's page; its {"ok":..., "value"/"error":...}."""
        self.next_id += 1
        ident = self.next_id
        body = json.dumps({"window": window, "id": ident, "command": command, "args": args or {}}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/test/command", data=body,
                                         headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(request, timeout=10).read()

        def reply():
            for e in self.page_events(window, "reply"):
                if e.get("payload", {}).get("id") == ident:
                    return e["payload"]
            return None
        return wait_until(reply, timeout, what=f"the answer of {command} in {window}")

    def wait_exit(self, timeout=30):
        """The shell's exit code, or None when it still runs at the deadline."""
        try:
            wait_until(lambda: self.proc.poll() is not None, timeout, what="the shell to exit")
        except TimedOut:
            return None
        return self.proc.returncode

    def cpu_seconds(self):
        """User and system time of the shell process itself so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf(os.sysconf_names["SC_CLK_TCK"])
        return (int(fields[11]) + int(fields[12])) / ticks


def find_python_with_gi():
    for candidate in ("/usr/bin/python3", "python3"):
        try:
            ok = subprocess.run([candidate, "-c", "import gi; gi.require_version('Gio', '2.0')"],
                                capture_output=True, timeout=20).returncode == 0
        except (OSError, subprocess.SubprocessError):
            ok = False
        if ok:
            return candidate
    return None
