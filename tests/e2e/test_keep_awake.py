#!/usr/bin/env python3
"""The keep-awake hold of the real shell against fakes of the services it asks, under Xvfb: a
private system bus with a fake login1 and, for each desktop, a private session bus with that
desktop's fakes (GNOME's session manager, a freedesktop power manager as on KDE, Xfce's power
manager beside a portal, the desktop portal as a sandbox sees it), each beside a screen saver
that must never be asked.
Both buses are dbus-daemons with this test's own configuration and an empty service folder of
its own, so nothing but the test's services is on them.

The stand-in backend asks for the hold and for its release. Each desktop gets two shells: one
takes the hold, releases it, takes it again and exits; the other takes it and is killed. Each
hold must be logind's sleep lock in block mode plus the desktop's suspend inhibitor (suspend
flag 4, never idle, 8), and each must end on release, at the exit and when the shell is killed.
On Xfce it is logind's lock alone: its power manager's one hold also keeps the screen on and
unlocked, and the portal could only reach that one.
"""
import json
import os
import select
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (SKIPPED, Failure, JsonLinesHelper, NotRunHere, ProcessGroup, check, child_env,  # noqa: E402
                         own_run_folder, run_script, start_xvfb, stop, wait_until)
from test_startup import Run, stdin_lines  # noqa: E402
from voice_shell import find_python_with_gi  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STATUS = "DORNIX_SHELL_KEEP_AWAKE "
WHO, WHY = "Dornix", "Dornix remote access is active"
# Each desktop's services beside the screen saver, the one that must be asked and what it must
# be asked (none: nothing on the session bus).
DESKTOPS = {
    "gnome": (["gnome"], "gnome", [WHO, 0, WHY, 4]),
    "kde": (["power"], "power", [WHO, WHY]),
    "xfce": (["xfce", "portal"], None, None),
    "portal": (["portal"], "portal", ["", 4, {"reason": WHY}]),
}


def start_bus(work, name, group):
    """A dbus-daemon with a configuration of ours: our socket, our empty service folder, no
    other; returns its address."""
    services = os.path.join(work, f"{name}-services")
    os.makedirs(services, exist_ok=True)
    config = os.path.join(work, f"{name}-bus.conf")
    with open(config, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                f"<busconfig><type>custom</type><listen>unix:path={os.path.join(work, name + '.socket')}</listen>"
                f"<auth>EXTERNAL</auth><servicedir>{services}</servicedir>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
    daemon = group.popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=open(os.path.join(work, f"{name}-bus.log"), "wb"), text=True)
    # It prints its address once it listens.
    ready = select.select([daemon.stdout], [], [], 30)[0]
    address = daemon.stdout.readline().strip() if ready else ""
    check(address.startswith("unix:"), f"the {name} bus did not start: {address!r}")
    return address


class Services(JsonLinesHelper):
    """power_services.py on one bus: what it was asked and what ended."""

    def __init__(self, python, address, names, group, work, what):
        self.address = address
        super().__init__([python, os.path.join(HERE, "power_services.py"), address, *names], child_env(), group,
                         os.path.join(work, f"{what}-services.txt"), f"the {what} services")

    def inhibits(self):
        return [line["inhibit"] for line in self.lines if "inhibit" in line]

    def released(self, hold):
        return [line["release"]["how"] for line in self.lines if line.get("release", {}).get("hold") == hold]

    def others(self):
        return [line["other"] for line in self.lines if "other" in line]

    def sync(self):
        """Waits until every call that the services answered so far is in `lines`."""
        self.synced = getattr(self, "synced", 0) + 1
        token = str(self.synced)
        self.send(f"sync {token}")
        wait_until(lambda: any(line.get("synced") == token for line in self.lines), 20, what="the services' lines")


class Desktop:
    """One session bus with one desktop's fakes, and the shells run on it."""

    def __init__(self, name, python, display, system, args, group):
        self.name, self.system, self.args, self.group = name, system, args, group
        services, self.service, self.expected = DESKTOPS[name]
        self.work = os.path.join(args.work, name)
        os.makedirs(self.work)
        self.address = start_bus(self.work, "session", group)
        self.session = Services(python, self.address, [*services, "screensaver"], group, self.work, "session")
        self.display = display

    def shell(self, name):
        run = Run(self.display, self.group, self.work, name, {},
                  {"DBUS_SESSION_BUS_ADDRESS": self.address, "DBUS_SYSTEM_BUS_ADDRESS": self.system.address})
        run.start(os.path.join(self.args.bin, "dornix"))
        try:
            wait_until(lambda: stdin_lines(run), 60, what="the shell's first status line")
            check(stdin_lines(run) == [STATUS + "idle"], f"the first status lines {stdin_lines(run)}")
        except Failure:
            run.end_backend_tree()
            raise
        return run


def ask(run, on, answers):
    """Has the backend ask for the hold (on) or its release, and waits for the shell's answer."""
    port = run.wait_event("listening")["port"]
    before = len(stdin_lines(run))
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/keep-awake", data=json.dumps({"on": on}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=20) as reply:
        check(reply.status == 200, f"the backend answered {reply.status}")
    lines = wait_until(lambda: stdin_lines(run)[before:], 30, what=f"the shell's answer to keep-awake {on}")
    check(lines == [STATUS + answers], f"the shell answered {lines}, not {answers!r}")


def taken(desktop, run, before):
    """The hold just taken: (login1's hold, the desktop's hold or None), each asked once and as it
    should be."""
    # The services' lines may come in after the shell's answer; every call was answered by then.
    desktop.system.sync()
    desktop.session.sync()
    locks = desktop.system.inhibits()[before[0]:]
    session = desktop.session.inhibits()[before[1]:]
    check(len(locks) == 1 and locks[0]["args"] == ["sleep", WHO, WHY, "block"],
          f"logind was asked {locks}, not one sleep lock in block mode")
    if desktop.service is None:
        check(not session, f"the desktop was asked {session}, not nothing")
        holds = locks[0]["hold"], None
    else:
        check(len(session) == 1 and session[0]["service"] == desktop.service and session[0]["args"] == desktop.expected,
              f"the desktop was asked {session}, not {desktop.service} with {desktop.expected}")
        holds = locks[0]["hold"], session[0]["hold"]
    check(not desktop.system.released(holds[0]) and not (holds[1] and desktop.session.released(holds[1])),
          "a hold ended while it should be in force")
    return holds


def ended(desktop, holds, hows, what):
    """Both holds end, the desktop's the way hows allows."""
    wait_until(lambda: desktop.system.released(holds[0]), 30, what=f"logind's lock to close {what}")
    if holds[1] is None:
        return
    how = wait_until(lambda: desktop.session.released(holds[1]), 30, what=f"the desktop's hold to end {what}")
    check(how[0] in hows, f"the desktop's hold ended by {how[0]!r} {what}, not by {' or '.join(hows)}")


def counts(desktop):
    return len(desktop.system.inhibits()), len(desktop.session.inhibits())


def check_release_and_exit(desktop):
    run = desktop.shell("exit")
    try:
        before = counts(desktop)
        ask(run, True, "active")
        holds = taken(desktop, run, before)
        ask(run, True, "active")
        ask(run, False, "idle")
        ended(desktop, holds, ("call",), "on release")
        # A call of the second request would have come before the release.
        check(counts(desktop) == (before[0] + 1, before[1] + (desktop.service is not None)),
              "a second request asked the system again")
        before = counts(desktop)
        ask(run, True, "active")
        holds = taken(desktop, run, before)
        check(stop(run.proc, 30) == 0, f"exit code {run.proc.returncode}")
        ended(desktop, holds, ("call", "vanished"), "at the exit")
    finally:
        run.end_backend_tree()


def check_killed(desktop):
    run = desktop.shell("killed")
    try:
        before = counts(desktop)
        ask(run, True, "active")
        holds = taken(desktop, run, before)
        run.proc.kill()
        run.proc.wait(timeout=30)
        ended(desktop, holds, ("vanished",), "after the shell was killed")
    finally:
        run.end_backend_tree()


def check_never_screen_or_idle(desktop):
    check(desktop.system.inhibits() and (desktop.service is None or desktop.session.inhibits()),
          "no hold was taken on this desktop, so this shows nothing")
    desktop.session.sync()
    asked = [i for i in desktop.session.inhibits() if i["service"] == "screensaver"] + desktop.session.others()
    check(not asked, f"the screen saver or another method was asked: {asked}")
    idle = [i for i in desktop.session.inhibits() if i["service"] in ("gnome", "portal") and
            i["args"][1 if i["service"] == "portal" else 3] & 8]
    check(not idle, f"the idle flag was asked for: {idle}")
    check(not desktop.system.others(), f"logind was asked something else: {desktop.system.others()}")


class Display:
    def __init__(self, work, group):
        _, number = start_xvfb(log=open(os.path.join(work, "xvfb.log"), "wb"), group=group)
        self.env = child_env(DISPLAY=number)


def checks(args, results):
    python = find_python_with_gi()
    if python is None:
        raise NotRunHere("no Python with GObject introspection for the fake services")
    args.work = own_run_folder(args.work)
    with ProcessGroup() as group:
        display = Display(args.work, group)
        system = Services(python, start_bus(args.work, "system", group), ["login1"], group, args.work, "system")
        for name in DESKTOPS:
            try:
                desktop = Desktop(name, python, display, system, args, group)
            except Failure as failure:
                results.record(f"{name}: set-up", str(failure))
                continue
            for fn in (check_release_and_exit, check_killed, check_never_screen_or_idle):
                results.run(f"{name}: {fn.__name__}", fn, desktop)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix", "dornix-backend", "dornix-keeper"),
                        missing=SKIPPED, clean=True))
