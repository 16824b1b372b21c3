#!/usr/bin/env python3
"""The real shell with the stand-in backend beside it, under a private Xvfb and D-Bus session.

One run follows a shell through its whole life: the loading page gives way to the backend's
page, the backend's environment, standard input and standard error, the floating windows, a
flagged second launch and the exit that ends the backend's process tree. Further runs cover
a flagged first launch and a shell whose backend is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, check, descendants, fresh_work, kill_left, near,  # noqa: E402
                         own_run_folder, pid_alive, read_jsonl, read_ppm, run_script, screenshot, start_display,
                         stop, visible_windows, wait_until)

VERSION = "0.1.23"
BACKEND_BG = (0x14, 0x16, 0x1B)  # the backend page's background
BACKEND_PANEL = (0x1E, 0x21, 0x29)  # its cards
LOADING_BG = (0x0A, 0x0A, 0x0A)  # the embedded loading page
STATUS = "DORNIX_SHELL_KEEP_AWAKE "
HOLD_FAILED = "[keep-awake] could not hold the lock: system: "
SPAWN_FAILED = "[dornix] sidecar failed to start: "
ACTIVATE = "dornix:voice-activate"
# The "Events" card of the backend's main page, with room below for the lines it grows by.
EVENTS_AREA = (340, 400, 940, 600)


class Display:
    """One Xvfb and one session bus, shared by every run of this script."""

    def __init__(self, work, group):
        self.log = open(os.path.join(work, "xvfb.log"), "wb")
        self.env = start_display(group, self.log)

    def shot(self, path):
        ppm = screenshot(path, self.env)
        width, _, pixels = read_ppm(ppm)

        def pixel(x, y):
            at = (y * width + x) * 3
            return tuple(pixels[at:at + 3])

        def area(x0, y0, x1, y1):
            return b"".join(pixels[(y * width + x0) * 3:(y * width + x1) * 3] for y in range(y0, y1))
        return pixel, area


class Run:
    """One shell process with its own data, runtime and config folders."""

    def __init__(self, display, group, work, name, script=None, env_changes=None):
        self.display, self.group = display, group
        self.work = os.path.join(work, name)
        xdg = fresh_work(self.work)
        self.data_home = xdg["XDG_DATA_HOME"]
        self.report_path = os.path.join(self.work, "report.jsonl")
        script_path = os.path.join(self.work, "script.json")
        with open(script_path, "w") as f:
            json.dump(script or {}, f)
        env = {k: v for k, v in display.env.items() if not k.startswith("KELDA_AGENT_")}
        env.update(xdg,
                   # No system bus: the sleep lock is refused the same way on every machine.
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.work, "no-system-bus"),
                   DORNIX_TEST_BACKEND_SCRIPT=script_path, DORNIX_TEST_BACKEND_REPORT=self.report_path)
        for key, value in (env_changes or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.env = env
        self.proc = None
        self.shots = 0

    def start(self, program, *args):
        self.stderr_path = os.path.join(self.work, "stderr.txt")
        self.proc = self.group.popen([program, *args], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(self.work, "stdout.txt"), "wb"),
                                     stderr=open(self.stderr_path, "wb"))
        return self

    def end_backend_tree(self):
        """Kills what the backend reported of itself, should a failed check have left it."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for event in self.events("pid"):
            kill_left([event["pid"], *event["children"]], event.get("start_ticks", {}))

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def events(self, kind=None):
        return [event for event in read_jsonl(self.report_path) if kind is None or event.get("event") == kind]

    def activations(self):
        """The voice activations that the main page reported receiving."""
        return [dict(event["page"]["payload"], at_ms=event["at_ms"]) for event in self.events("page")
                if event["page"].get("window") == "main" and event["page"].get("name") == ACTIVATE]

    def wait_event(self, kind, timeout=30):
        def find():
            found = self.events(kind)
            if not found and self.proc.poll() is not None:
                raise Failure(f"dornix ended ({self.proc.returncode}) before the backend reported {kind!r}")
            return found[0] if found else None
        return wait_until(find, timeout, what=f"the backend's {kind!r} event")

    def shot(self):
        self.shots += 1
        return self.display.shot(os.path.join(self.work, f"screen{self.shots}.png"))

    def wait_backend_page(self, timeout=40):
        """Screenshots until the main window shows the backend's page; returns the last one."""
        last = {}

        def shown():
            pixel, area = self.shot()
            last["spots"] = [pixel(1200, 700), pixel(100, 700), pixel(900, 230)]
            ok = near(pixel(1200, 700), BACKEND_BG) and near(pixel(100, 700), BACKEND_BG) and \
                near(pixel(900, 230), BACKEND_PANEL)
            return (pixel, area) if ok else None
        try:
            return wait_until(shown, timeout, interval=0.5, what="the backend's page")
        except Failure:
            raise Failure(f"the main window never showed the backend's page; last pixels {last.get('spots')}")


def stdin_lines(run):
    return [e["line"] for e in run.events("stdin")]


# --- the whole life of one shell ---------------------------------------------------------------

LIFE_SCRIPT = {
    "stdout": ["an ordinary stdout line"],
    "stderr": ["  two blanks \r", "x", "KELDA_AGENT_KEEP_AWAKE on"],
    "keep_awake_script": ["on", "off", "on"],
    "keep_awake_interval_ms": 150,
    "spawn_children": 2,
    "escape_group": True,
}

LIFE_ENV = {
    "KELDA_AGENT_STORE_URL": "",  # set but empty: passed on empty
    "KELDA_AGENT_VOICE_URL": "wss://voice.example.test/v",  # set: passed on unchanged
    "KELDA_AGENT_TTS_MODEL_URL": None,  # unset: the default
    "KELDA_AGENT_PORT": "999",  # the shell's own value never wins
    "KELDA_AGENT_DATA_DIR": "/nowhere",
    "DORNIX_TEST_INHERITED": "kept",
}


def check_backend_page(run, ctx):
    listening = run.wait_event("listening")
    check(isinstance(listening["port"], int) and 0 < listening["port"] < 65536, f"listening event {listening}")
    ctx["no_events"] = run.wait_backend_page()[1](*EVENTS_AREA)


def check_process_name(run, ctx):
    # What ps, top and pidof go by: the main thread's kernel name is the process's.
    with open(f"/proc/{run.proc.pid}/comm") as f:
        name = f.read().strip()
    check(name == "dornix", f"the running shell is listed as {name!r}, not 'dornix'")


def check_environment(run, ctx):
    env = run.wait_event("env")["env"]
    bin_dir = ctx["bin"]
    expected = {
        "KELDA_AGENT_PORT": "0",
        "KELDA_AGENT_WATCH_STDIN": "1",
        "KELDA_AGENT_STORE_URL": "",
        "KELDA_AGENT_VOICE_URL": "wss://voice.example.test/v",
        "KELDA_AGENT_TTS_BIN": os.path.join(bin_dir, "dornix-tts"),
        "KELDA_AGENT_TTS_MODEL_URL": "https://app.dornix.dev/models/tts/supertonic-3/v1/manifest.json",
        "KELDA_AGENT_DATA_DIR": os.path.join(run.data_home, "com.dornix"),
        "KELDA_AGENT_APP_VERSION": VERSION,
        "KELDA_AGENT_FRONTEND_DIR": os.path.join(bin_dir, "resources", "dist"),
        "KELDA_AGENT_RUNTIME_DEPS_DIR": os.path.join(bin_dir, "resources", "runtime-deps"),
    }
    got = {k: v for k, v in env.items() if k.startswith("KELDA_AGENT_")}
    for name in sorted(set(expected) | set(got)):
        check(got.get(name) == expected.get(name), f"{name}: backend got {got.get(name)!r}, expected {expected.get(name)!r}")
    check(env.get("DORNIX_TEST_INHERITED") == "kept", "an inherited variable did not reach the backend")


def check_status_lines(run, ctx):
    # No sleep lock can be had here, so each "on" is answered "unavailable" and tried again.
    expected = [STATUS + s for s in ("idle", "unavailable", "idle", "unavailable")]
    wait_until(lambda: len(stdin_lines(run)) >= len(expected), 20, what="four status lines")
    time.sleep(0.5)  # a stray fifth line would show up by now
    check(stdin_lines(run) == expected, f"status lines {stdin_lines(run)}")
    refused = [line for line in run.stderr().splitlines() if line.startswith("[keep-awake]")]
    check(len(refused) == 2 and all(line.startswith(HOLD_FAILED) and len(line) > len(HOLD_FAILED) for line in refused),
          f"refused-lock lines on stderr: {refused}")


def check_stderr_echo(run, ctx):
    wait_until(lambda: "[sidecar] KELDA_AGENT_KEEP_AWAKE on\n" in run.stderr(), 20, what="the echoed stderr lines")
    text = run.stderr()
    echoed = [line for line in text.split("\n") if line.startswith("[sidecar]")]
    check(echoed == ["[sidecar]   two blanks", "[sidecar] x", "[sidecar] KELDA_AGENT_KEEP_AWAKE on"],
          f"echoed lines {echoed!r}")
    check("\r" not in text, "a carriage return reached the shell's stderr")
    check("an ordinary stdout line" not in text, "a stdout line of the backend was echoed")
    with open(os.path.join(run.work, "stdout.txt"), "rb") as f:
        check(b"an ordinary stdout line" not in f.read(), "a stdout line of the backend was echoed on stdout")


def check_floating_windows(run, ctx):
    # Hidden windows have no X window yet; each web view has a web process of its own, so
    # the main page, the mascot and the assistant make three.
    def web_processes():
        return [pid for pid, comm in descendants(run.proc.pid) if comm.startswith("WebKitWebProces")]
    try:
        wait_until(lambda: len(web_processes()) == 3, 20, interval=0.2, what="three web views")
    except Failure:
        raise Failure(f"web processes of the shell: {len(web_processes())}, expected 3 (main, mascot, assistant)")
    visible = visible_windows(run.env, "^Dornix$")
    check(len(visible) == 1, f"visible Dornix windows {visible}: the floating windows must start hidden")


def second_launch(run, ctx, *args):
    started = time.monotonic()
    second = subprocess.run([os.path.join(ctx["bin"], "dornix"), *args], env=run.env,
                            capture_output=True, timeout=30, start_new_session=True)
    took = time.monotonic() - started
    check(second.returncode == 0, f"second launch {args}: exit code {second.returncode}: {second.stderr[-400:]!r}")
    check(took < 15, f"second launch {args} took {took:.1f}s")


def check_second_launch(run, ctx):
    no_events = ctx.get("no_events")
    check(no_events is not None, "no screenshot of the page before the second launch")
    # Launches that do not carry the flag exactly hand over nothing for the assistant. Hand-overs
    # are taken in turn, so an activation of theirs would reach the page before the flagged one's.
    for args in ([], ["--Assistant"], ["--assistant=1"], ["-assistant"]):
        second_launch(run, ctx, *args)
    # The backend stamps what the page reports with the same monotonic clock as ours.
    flagged_at = time.monotonic() * 1000
    second_launch(run, ctx, "--assistant")
    wait_until(lambda: [a for a in run.activations() if a["at_ms"] >= flagged_at], 20, interval=0.2,
               what="the voice activation to reach the main page")
    got = run.activations()
    check([a["source"] for a in got] == ["cli"],
          f"activations on the main page {got}: a launch without the flag activated the assistant")
    check(len(run.events("env")) == 1, f"{len(run.events('env'))} backends started")
    check(run.proc.poll() is None, f"the first instance ended ({run.proc.returncode}) after the second launches")
    # The page shows it in its event list.
    wait_until(lambda: run.shot()[1](*EVENTS_AREA) != no_events, 20, interval=0.5,
               what="the voice activation to show on the main page")


def check_exit(run, ctx):
    pids = run.wait_event("pid")
    tree = [pids["pid"], *pids["children"]]
    check(pids.get("escaped") in pids["children"], f"no child left the backend's group: {pids}")
    check(all(pid_alive(pid) for pid in tree), f"backend tree not running before the exit: {tree}")
    below = [pid for pid, _ in descendants(run.proc.pid)]
    code = stop(run.proc, 30)
    check(code == 0, f"exit code {code}")
    try:
        wait_until(lambda: not any(pid_alive(pid) for pid in tree + below), 10, interval=0.1)
    except Failure:
        raise Failure(f"still running after the exit: {[pid for pid in tree + below if pid_alive(pid)]}")


def run_life(display, group, args, ctx, results):
    run = Run(display, group, args.work, "life", LIFE_SCRIPT, LIFE_ENV).start(os.path.join(args.bin, "dornix"))
    try:
        for fn in (check_backend_page, check_process_name, check_environment, check_status_lines, check_stderr_echo, check_floating_windows,
                   check_second_launch, check_exit):
            results.run(fn.__name__, fn, run, ctx)
    finally:
        run.end_backend_tree()


# --- a flagged first launch -------------------------------------------------------------------


def check_flagged_first_launch(display, group, args, ctx):
    run = Run(display, group, args.work, "flagged").start(os.path.join(args.bin, "dornix"), "  --assistant ")
    try:
        run.wait_backend_page()
        # The flag waits for the assistant page and then goes out 1.2 seconds later.
        wait_until(run.activations, 20, interval=0.2,
                   what="the flagged first launch's voice activation to reach the main page")
        got = run.activations()
        check([a["source"] for a in got] == ["cli"], f"activations on the main page {got}")
        check(stop(run.proc, 30) == 0, f"exit code {run.proc.returncode}")
    finally:
        run.end_backend_tree()


# --- a shell without its backend --------------------------------------------------------------


def check_missing_backend(display, group, args, ctx):
    run = Run(display, group, args.work, "missing")
    lonely = os.path.join(run.work, "lonely")
    os.makedirs(lonely)
    program = shutil.copy2(os.path.join(args.bin, "dornix"), lonely)
    # Its keeper is there, so that the missing backend is what fails.
    shutil.copy2(os.path.join(args.bin, "dornix-keeper"), lonely)
    before = int(time.time() * 1000)
    run.start(program)
    try:
        code = run.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure("dornix without its backend did not end within 60s")
    after = int(time.time() * 1000)
    check(code == 101, f"exit code {code}")
    lines = [line for line in run.stderr().splitlines() if line.startswith("[dornix] sidecar")]
    check(len(lines) == 1 and lines[0].startswith(SPAWN_FAILED) and len(lines[0]) > len(SPAWN_FAILED),
          f"failure lines on stderr: {lines}")
    # The failed setup step is fatal on the main thread, which reports under its own name.
    check("thread 'main' panicked at " in run.stderr(), f"no report of the main thread in {run.stderr()[-2000:]!r}")
    check(not os.path.exists(run.report_path), "a backend reported although none should have started")
    with open(os.path.join(run.data_home, "com.dornix", "startup-failures.jsonl"), "rb") as f:
        raw = f.read()
    check(raw.endswith(b"\n") and raw.count(b"\n") == 1 and b"\r" not in raw, f"failure log {raw!r}")
    check(b" " not in raw, f"failure record is not compact: {raw!r}")
    record = json.loads(raw, object_pairs_hook=list)
    check([k for k, _ in record] == ["app_version", "at", "reason"], f"keys of the record: {record}")
    values = dict(record)
    check(values["app_version"] == VERSION and values["reason"] == "shell_sidecar_spawn_failed",
          f"record {values}")
    check(isinstance(values["at"], int) and before - 1000 <= values["at"] <= after + 1000,
          f"record time {values['at']} outside {before}..{after}")


# ------------------------------------------------------------------------------------------------


def checks(args, results):
    # A folder of this run's own: another run of this script may share --work.
    args.work = own_run_folder(args.work)
    ctx = {"bin": args.bin}
    with ProcessGroup() as group:
        display = Display(args.work, group)
        run_life(display, group, args, ctx, results)
        for fn in (check_flagged_first_launch, check_missing_backend):
            results.run(fn.__name__, fn, display, group, args, ctx)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon", "xdotool", "import"), programs=("dornix", "dornix-backend"),
                        clean=True))
