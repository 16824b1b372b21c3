#!/usr/bin/env python3
"""The update flow on a test build of the shell (dornix-update-test), which reads its update
endpoint, public key and version from update-test.json beside it. The endpoint is a local
HTTPS server with an authority made for this run; packages are signed by a fresh minisign key.

Each run gets its own install folder (the test build, the stand-in backend, resources/ with a
page that reports the update events and tries plugin:shell|open) and its own data folder. The
browser is a handler registered in the run's own XDG folders that writes down what it got.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tarfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (SKIPPED, Failure, NotRunHere, ProcessGroup, TestServer, check, fresh_work, kill_left,  # noqa: E402
                         pid_alive, read_jsonl, register_default_handler, run_script, screenshot, start_display, stop, visible_windows,
                         wait_until, xdotool)
import update_server  # noqa: E402

RUNNING = "0.1.23"
NEW = "0.2.0"
OFFER_TITLE = "Update available"
ALLOWED = "https://dornix.dev/docs/start"
REFUSED = "https://example.org/x"

PAGE = r"""<!doctype html><html><body style="background:#124"><script>
(async () => {
  const cfg = await (await fetch("config.json", {cache: "no-store"})).json();
  const window_label = location.hash.replace(/^#\//, "") || "main";
  const post = (body) => fetch(cfg.report + "/report", {method: "POST",
    headers: {"Content-Type": "application/json"}, body: JSON.stringify(Object.assign({window: window_label}, body))});
  const ipc = window.__DORNIX_IPC__;
  if (!ipc) { await post({kind: "ready", error: "no bridge"}); return; }
  // Reports may cross on the wire; the sequence number keeps the order the page saw.
  let seq = 0;
  await ipc.listen("dornix:update-progress",
                   (e) => post({kind: "progress", seq: seq++, payload: e && e.payload !== undefined ? e.payload : e}));
  await post({kind: "ready"});
  for (const path of window_label === "main" ? cfg.open || [] : []) {
    try { await ipc.invoke("plugin:shell|open", {path}); await post({kind: "open", path, ok: true}); }
    catch (error) { await post({kind: "open", path, ok: false, error: String(error)}); }
  }
})();
</script></body></html>"""


class Fixture:
    """What every run shares: the display, the HTTPS server, the key pair, the report server."""

    def __init__(self, args, group, figures):
        self.args, self.group = args, group
        self.work = os.path.abspath(args.work)
        self.bin = os.path.abspath(args.bin)
        fresh_work(self.work)
        self.env = start_display(group, open(os.path.join(self.work, "xvfb.log"), "wb"))
        self.tls = os.path.join(self.work, "tls")
        self.routes_path = os.path.join(self.work, "routes.json")
        self.set_routes({})
        self.server_log = os.path.join(self.work, "requests.jsonl")
        self.httpd, self.port = update_server.serve(self.tls, self.routes_path, self.server_log)
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        self.reports = TestServer()
        self.figures = figures
        self.keys = os.path.join(self.work, "keys")
        os.makedirs(self.keys)
        for name in ("release", "other"):
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", f"{self.keys}/{name}.pub", "-s",
                            f"{self.keys}/{name}.key"], check=True, capture_output=True, timeout=60)
        with open(f"{self.keys}/release.pub", "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def set_routes(self, routes):
        with open(self.routes_path + ".tmp", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes_path + ".tmp", self.routes_path)

    def requests(self):
        return [r["path"] for r in read_jsonl(self.server_log)]

    def make_install(self, folder, version, open_paths=(), without=(), bulk=0, old_layout=False):
        """An install folder of the test build at `version`, less the files named in `without`,
        with `bulk` more files of 16 KiB in resources/bulk; with `old_layout`, the bridge's
        extension beside the executable instead of in its own folder."""
        os.makedirs(folder)
        shutil.copy2(os.path.join(self.bin, "dornix-update-test"), os.path.join(folder, "dornix"))
        for program in ("dornix-keeper", "dornix-backend", "dornix-tts"):
            if program not in without:
                shutil.copy2(os.path.join(self.bin, program), os.path.join(folder, program))
        extension = os.path.join(self.bin, "web-extension", "dornix-bridge.so")
        if old_layout:
            shutil.copy2(extension, os.path.join(folder, "dornix-bridge.so"))
        else:
            os.makedirs(os.path.join(folder, "web-extension"))
            shutil.copy2(extension, os.path.join(folder, "web-extension", "dornix-bridge.so"))
        shutil.copytree(os.path.join(self.bin, "resources"), os.path.join(folder, "resources"))
        dist = os.path.join(folder, "resources", "dist")
        with open(os.path.join(dist, "index.html"), "w") as f:
            f.write(PAGE)
        with open(os.path.join(dist, "config.json"), "w") as f:
            json.dump({"report": self.reports.url("").rstrip("/"), "open": list(open_paths)}, f)
        if bulk:
            os.makedirs(os.path.join(folder, "resources", "bulk"))
            for i in range(bulk):
                with open(os.path.join(folder, "resources", "bulk", f"{i:05}.bin"), "wb") as f:
                    f.write(os.urandom(16 << 10))
        with open(os.path.join(folder, "update-test.json"), "w") as f:
            json.dump({"version": version,
                       "updater": {"endpoints": [self.url("/releases/latest.json")], "pubkey": self.pubkey}}, f)

    def make_package(self, name, key="release", without=(), bulk=0, old_layout=False):
        """A signed package of a version-NEW install; returns (file, signature text)."""
        staging = os.path.join(self.work, name + "-tree")
        self.make_install(staging, NEW, without=without, bulk=bulk, old_layout=old_layout)
        package = os.path.join(self.work, name + ".tar.gz")
        with tarfile.open(package, "w:gz", compresslevel=1) as tar:
            for entry in sorted(os.listdir(staging)):
                tar.add(os.path.join(staging, entry), arcname=entry)
        shutil.rmtree(staging)
        subprocess.run(["minisign", "-S", "-s", f"{self.keys}/{key}.key", "-m", package, "-x", package + ".minisig",
                        "-t", f"dornix {NEW}"], check=True, capture_output=True, timeout=120)
        with open(package + ".minisig") as f:
            return package, f.read()

    def manifest(self, version, package_path, signature):
        return {"version": version, "notes": "What's new:\n- faster start\n\nNovedades:\n- arranque mas rapido",
                "pub_date": "2026-12-01T12:00:00Z",
                "platforms": {"linux-x86_64": {"url": self.url(package_path), "signature": signature},
                              "windows-x86_64": {"url": self.url("/win.exe"), "signature": signature}}}


class Run:
    """One shell started from its own install folder, with its own XDG folders."""

    def __init__(self, fx, name, version=RUNNING, open_paths=()):
        self.fx, self.name = fx, name
        self.work = os.path.join(fx.work, name)
        xdg = fresh_work(self.work)
        self.root = os.path.join(self.work, "opt")
        os.makedirs(self.root)
        self.install = os.path.join(self.root, "Dornix")
        fx.make_install(self.install, version, open_paths)
        self.data_dir = os.path.join(xdg["XDG_DATA_HOME"], "com.dornix")
        self.opened = os.path.join(self.work, "opened.txt")
        register_default_handler(xdg, os.path.join(self.work, "browser.sh"), self.opened, ("https", "http"))
        self.backend_report = os.path.join(self.work, "backend.jsonl")
        self.env = dict(fx.env, **xdg)
        self.env.update(SSL_CERT_FILE=os.path.join(fx.tls, "ca.pem"), DORNIX_TEST_BACKEND_REPORT=self.backend_report,
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.work, "no-system-bus"))
        self.fx.reports.reports.clear()
        self.proc = None
        self.shots = 0

    def start(self, wrapper=()):
        self.stderr_path = os.path.join(self.work, "stderr.txt")
        self.proc = self.fx.group.popen([*wrapper, os.path.join(self.install, "dornix")], env=self.env, cwd=self.work,
                                        stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "stdout.txt"), "wb"),
                                        stderr=open(self.stderr_path, "wb"))
        return self

    def stop(self):
        if self.proc is not None:
            stop(self.proc, 20, kill=True)
        for event in read_jsonl(self.backend_report):
            if event.get("event") == "pid":
                kill_left([event["pid"]], event.get("start_ticks", {}))

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def reports(self, kind, window="main"):
        return [r for r in self.fx.reports.snapshot() if r.get("kind") == kind and r.get("window") == window]

    def progress(self, window="main"):
        return [r["payload"] for r in sorted(self.reports("progress", window), key=lambda r: r.get("seq", 0))]

    def wait_ready(self, count=1, timeout=60):
        def ready():
            if self.proc.poll() is not None:
                raise Failure(f"{self.name}: dornix ended ({self.proc.returncode}): {self.stderr()[-2000:]}")
            found = self.reports("ready")
            return found if len(found) >= count else None
        return wait_until(ready, timeout, what=f"{self.name}: the page's ready report")[-1]

    def dialogs(self, event="shown"):
        return [d for d in read_jsonl(os.path.join(self.env["XDG_RUNTIME_DIR"], "dornix-dialogs.jsonl"))
                if d["event"] == event]

    def wait_dialog(self, title, count, timeout=60):
        """The count-th dialog shown, once its window is on the screen; a screenshot is kept."""
        wait_until(lambda: len(self.dialogs()) >= count, timeout, what=f"{self.name}: dialog {count} ({title})")
        shown = self.dialogs()[count - 1]
        check(shown["title"] == title, f"{self.name}: dialog {count} is {shown['title']!r}, not {title!r}")
        wid = wait_until(lambda: self.dialog_windows(title), timeout, what=f"the {title!r} window")[0]
        self.shots += 1
        screenshot(os.path.join(self.work, f"dialog{self.shots}.png"), self.env)
        return shown, wid

    def dialog_windows(self, title):
        """The mapped dialog windows with this title (the main window may bear it too)."""
        found = []
        for wid in visible_windows(self.env, f"^{title}$"):
            kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], env=self.env, capture_output=True,
                                  text=True, timeout=10).stdout
            if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
                found.append(wid)
        return found

    def press(self, wid, *keys):
        xdotool(self.env, "windowfocus", "--sync", wid)
        for key in keys:
            xdotool(self.env, "key", "--clearmodifiers", key)

    def answered(self):
        return [d["answer"] for d in self.dialogs("answered")]

    def failure_records(self):
        return read_jsonl(os.path.join(self.data_dir, "startup-failures.jsonl"))


def lock_folder(path, locked):
    """Makes a folder unwritable for the shell: read-only for a user, immutable for root."""
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i" if locked else "-i", path], check=locked, timeout=10)
    else:
        os.chmod(path, 0o555 if locked else 0o755)


def phases(events):
    return [e["phase"] for e in events]


def offer_message(notes=True):
    body = "\n\nWhat's new:\n- faster start" if notes else ""
    return (f"A new version of Dornix is available: v{NEW} (you have v{RUNNING})." + body +
            "\n\nDownload and install now?")


# --- the scenarios ---------------------------------------------------------------------------

def no_update_leaves_no_trace(fx):
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(RUNNING, "/none", "x"))}})
    run = Run(fx, "no-update").start()
    try:
        run.wait_ready()
        wait_until(lambda: "/releases/latest.json" in fx.requests(), 30, what="the manifest request")
        time.sleep(3)  # time enough for an offer to appear, were one made
        check(run.dialogs() == [], f"dialogs shown: {run.dialogs()}")
        check(run.dialog_windows(OFFER_TITLE) == [], "an offer window is on the screen")
        check(run.progress() == [], f"progress events: {run.progress()}")
        check(run.failure_records() == [], "a failure record was written")
        check("[updater]" not in run.stderr(), f"stderr: {run.stderr()}")
    finally:
        run.stop()


def later_and_whats_new(fx):
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, "/later.tar.gz", "unused"))}})
    run = Run(fx, "whats-new").start()
    try:
        run.wait_ready()
        first, wid = run.wait_dialog(OFFER_TITLE, 1)
        check(first["message"] == offer_message(), f"offer message {first['message']!r}")
        check(first["buttons"] == ["Install", "What's new", "Later"], f"buttons {first['buttons']}")
        run.press(wid, "Tab", "Return")  # What's new
        second, wid = run.wait_dialog(OFFER_TITLE, 2)
        check(second["buttons"] == ["Install", "What's new", "Later"], f"second buttons {second['buttons']}")
        run.press(wid, "Tab", "Return")  # What's new again
        third, wid = run.wait_dialog(OFFER_TITLE, 3)
        check(third["buttons"] == ["Install", "Later"], f"third buttons {third['buttons']}")
        check(third["message"] == first["message"], "the message changed between showings")
        run.press(wid, "Tab", "Return")  # the second button is Later now
        wait_until(lambda: run.answered() == ["What's new", "What's new", "Later"], 30,
                   what=f"the three answers (so far {run.answered()})")
        opened = wait_until(lambda: open(run.opened).read().split() if os.path.exists(run.opened) else None, 20,
                            what="the changelog in the browser")
        wait_until(lambda: len(open(run.opened).read().split()) >= 2, 20, what="the second changelog opening")
        check(open(run.opened).read().split() == ["https://dornix.dev/en/changelog"] * 2, f"opened {opened}")
        check("/later.tar.gz" not in fx.requests(), "Later downloaded the package")
        check(run.progress() == [], f"progress events after Later: {run.progress()}")
        check(run.failure_records() == [], "a failure record was written")
    finally:
        run.stop()


def escape_answers_cancel(fx):
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, "/escape.tar.gz", "unused"))}})
    run = Run(fx, "escape").start()
    try:
        run.wait_ready()
        _, wid = run.wait_dialog(OFFER_TITLE, 1)
        run.press(wid, "Escape")
        wait_until(lambda: run.answered() == ["Cancel"], 30, what=f"the answer to Escape (so far {run.answered()})")
        wait_until(lambda: not run.dialog_windows(OFFER_TITLE), 20, what="the offer window's end")
        time.sleep(2)  # time enough for a download or a second showing, were one started
        check(len(run.dialogs()) == 1, f"dialogs shown: {run.dialogs()}")
        check("/escape.tar.gz" not in fx.requests(), "Escape downloaded the package")
        check(run.progress() == [], f"progress events after Escape: {run.progress()}")
        check(run.failure_records() == [], "a failure record was written")
        check(run.proc.poll() is None, "the shell ended")
    finally:
        run.stop()


def install_and_restart(fx):
    package, signature = fx.make_package("good")
    size = os.path.getsize(package)
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, "/good.tar.gz", signature))},
                   "/good.tar.gz": {"file": package}})
    run = Run(fx, "install").start()
    try:
        run.wait_ready()
        pid = run.proc.pid
        _, wid = run.wait_dialog(OFFER_TITLE, 1)
        run.press(wid, "Return")  # Install
        done, wid = run.wait_dialog("Dornix", 2, timeout=120)
        check(done["message"] == "Update installed. The app will restart now.", f"success message {done}")
        events = run.progress()
        check(phases(events)[0] == "downloading" and events[0]["downloaded"] == 0 and events[0]["total"] is None,
              f"first event {events[:1]}")
        check(phases(events)[-2:] == ["installing", "restarting"], f"last events {phases(events)}")
        chunks = [e for e in events[1:-2]]
        check(chunks and all(e["phase"] == "downloading" and e["total"] == size for e in chunks),
              f"chunk events {chunks[:3]}")
        check(chunks[-1]["downloaded"] == size, f"the last chunk event is {chunks[-1]}")
        check(all(e["version"] == NEW for e in events), "an event without the offered version")
        check(all(list(e) == ["phase", "version", "downloaded", "total"] for e in events),
              f"members out of order: {[list(e) for e in events[:2]]}")
        for window in ("mascot", "assistant"):
            check(run.progress(window) == events, f"the {window} page saw {phases(run.progress(window))}")
        with open(os.path.join(run.install, "update-test.json")) as f:
            check(json.load(f)["version"] == NEW, "the install folder does not hold the new version")
        check(sorted(os.listdir(run.root)) == ["Dornix"], f"left beside the install: {os.listdir(run.root)}")
        run.press(wid, "Return")
        # The same process, now the new version: its page answers it, its backend gets it.
        run.wait_ready(count=2, timeout=90)
        check(run.proc.poll() is None and run.proc.pid == pid, "the restarted shell is not the same process")
        envs = [e for e in read_jsonl(run.backend_report) if e.get("event") == "env"]
        check(len(envs) == 2 and envs[1]["env"].get("KELDA_AGENT_APP_VERSION") == NEW,
              f"backend versions {[e['env'].get('KELDA_AGENT_APP_VERSION') for e in envs]}")
        first_pid = [e for e in read_jsonl(run.backend_report) if e.get("event") == "pid"][0]["pid"]
        wait_until(lambda: not pid_alive(first_pid), 20, what="the old backend's end")
        check(run.failure_records() == [], "a failure record was written")
    finally:
        run.stop()


def failures(fx):
    good, good_sig = fx.make_package("ok")
    _, other_sig = fx.make_package("other", key="other")
    # The extension beside the executable, where the web engine would load every library too.
    bare, bare_sig = fx.make_package("bare", old_layout=True)
    cases = [
        ("not-found", "/missing.tar.gz", good_sig,
         "Could not install the update: `Download request failed with status: 404 Not Found`",
         ["downloading", "failed"]),
        ("bad-signature", "/ok.tar.gz", other_sig,
         "Could not install the update: The signature was created with a different key than the one provided",
         None),
        ("no-extension", "/bare.tar.gz", bare_sig,
         "Could not install the update: the package holds no web-extension/dornix-bridge.so", None),
    ]
    for name, path, signature, message, expected_phases in cases:
        fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, path, signature))},
                       "/ok.tar.gz": {"file": good}, "/bare.tar.gz": {"file": bare}})
        run = Run(fx, name).start()
        try:
            run.wait_ready()
            _, wid = run.wait_dialog(OFFER_TITLE, 1)
            run.press(wid, "Return")
            shown, wid = run.wait_dialog("Dornix", 2, timeout=120)
            expected = message.format(install=os.path.realpath(run.install))
            check(shown["message"] == expected, f"{name}: failure message {shown['message']!r}")
            ph = phases(run.progress())
            if expected_phases:
                check(ph == expected_phases, f"{name}: phases {ph}")
            else:
                check(ph[0] == "downloading" and ph[-2:] == ["installing", "failed"], f"{name}: phases {ph}")
            records = run.failure_records()
            check(len(records) == 1 and records[0]["reason"] == "shell_updater_failed" and
                  records[0]["app_version"] == RUNNING and sorted(records[0]) == ["app_version", "at", "reason"],
                  f"{name}: records {records}")
            check(sorted(os.listdir(run.root)) == ["Dornix"], f"{name}: beside the install {os.listdir(run.root)}")
            with open(os.path.join(run.install, "update-test.json")) as f:
                check(json.load(f)["version"] == RUNNING, f"{name}: the install changed")
            run.press(wid, "Return")
            wait_until(lambda: len(run.answered()) == 2, 20, what=f"{name}: the failure dialog's dismissal")
            check(run.proc.poll() is None, f"{name}: the shell ended after a failed update")
            check("[updater]" not in run.stderr(), f"{name}: stderr {run.stderr()}")
        finally:
            run.stop()


# A mount namespace of the shell's own, where the folder holding the install is read-only.
READ_ONLY_ROOT = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$1"']


def read_only_mounts_here(folder):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(READ_ONLY_ROOT + [folder, "true"], capture_output=True, timeout=30)
    return probe.returncode == 0


def refused_before_download(fx):
    """An install this user cannot replace as a whole is refused when the user chooses to
    install, before anything is downloaded: the failure dialog with the reason, one record, and
    nothing downloaded, changed or left beside the install."""
    good, good_sig = fx.make_package("refused")
    root = os.geteuid() == 0
    cases = [
        # A root-owned install shows what a user meets in one of another user's: as root, files of
        # another uid stand for it.
        ("another-users", "belongs", "{install} belongs to another user"),
        ("unwritable", "locked", "Operation not permitted" if root else "Permission denied"),
        ("read-only-mount", "read-only", "Read-only file system"),
    ]
    not_here = []
    for name, how, reason in cases:
        fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, "/refused.tar.gz", good_sig))},
                       "/refused.tar.gz": {"file": good}})
        run = Run(fx, name)
        if how == "belongs" and not root:
            not_here.append(f"{name}: giving the install to another user needs root")
            continue
        if how == "read-only" and not read_only_mounts_here(run.root):
            not_here.append(f"{name}: no read-only bind mount in a mount namespace of its own here")
            continue
        run.start(READ_ONLY_ROOT + [run.root] if how == "read-only" else ())
        seen = len(fx.requests())
        try:
            run.wait_ready()
            if how == "belongs":
                for folder, dirs, files in os.walk(run.install):
                    for entry in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                        os.lchown(entry, 4242, 4242)
            elif how == "locked":
                lock_folder(run.root, True)
            _, wid = run.wait_dialog(OFFER_TITLE, 1)
            run.press(wid, "Return")
            shown, wid = run.wait_dialog("Dornix", 2, timeout=120)
            install = os.path.realpath(run.install)
            expected = (f"Could not install the update: the install folder {install} cannot be replaced: " +
                        reason.format(install=install))
            check(shown["message"] == expected, f"{name}: failure message {shown['message']!r}")
            check(phases(run.progress()) == ["downloading", "failed"], f"{name}: phases {phases(run.progress())}")
            check("/refused.tar.gz" not in fx.requests()[seen:], f"{name}: the package was downloaded")
            records = run.failure_records()
            check(len(records) == 1 and records[0]["reason"] == "shell_updater_failed" and
                  records[0]["app_version"] == RUNNING, f"{name}: records {records}")
            check(sorted(os.listdir(run.root)) == ["Dornix"], f"{name}: beside the install {os.listdir(run.root)}")
            with open(os.path.join(run.install, "update-test.json")) as f:
                check(json.load(f)["version"] == RUNNING, f"{name}: the install changed")
            run.press(wid, "Return")
            wait_until(lambda: len(run.answered()) == 2, 20, what=f"{name}: the failure dialog's dismissal")
            check(run.proc.poll() is None, f"{name}: the shell ended after a refused update")
        finally:
            if how == "locked":
                lock_folder(run.root, False)
            run.stop()
    if not_here:
        raise NotRunHere("; ".join(not_here))


def resident_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def announced_gibibyte_trickles(fx):
    """A server that announces 1 GiB and sends 64 KiB every 0.1 s: the shell's memory follows
    the bytes received, not the announcement."""
    gib = 1 << 30
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, "/trickle.tar.gz", "unused"))},
                   "/trickle.tar.gz": {"no_length": True, "headers": {"Content-Length": str(gib)},
                                       "trickle": {"chunk": 64 << 10, "interval": 0.1, "count": 60}}})
    run = Run(fx, "trickle").start()
    try:
        run.wait_ready()
        _, wid = run.wait_dialog(OFFER_TITLE, 1)
        before = resident_bytes(run.proc.pid)
        run.press(wid, "Return")  # Install
        wait_until(lambda: any(e["downloaded"] > 0 and e["total"] == gib for e in run.progress()), 60,
                   what="the first bytes of the trickle")
        most = 0

        def failure_dialog():
            nonlocal most
            if run.dialogs()[1:]:
                return True
            received = max(e["downloaded"] for e in run.progress())
            most = max(most, resident_bytes(run.proc.pid) - before - received)
            return False
        wait_until(failure_dialog, 120, 0.05, "the trickle to end in a failure dialog")
        fx.figures.append(f"resident memory beyond the bytes received while a 1 GiB download trickled: "
                          f"at most {most / 2**20:.1f} MiB (from {before / 2**20:.0f} MiB)")
        check(most < 64 << 20, f"the shell took {most / 2**20:.0f} MiB more than it had received")
        shown, wid = run.wait_dialog("Dornix", 2)
        check(shown["message"].startswith("Could not install the update: "), f"message {shown['message']!r}")
        run.press(wid, "Return")
    finally:
        run.stop()


def leftovers(root):
    """What updates left beside the install: (folders and files, files below them, bytes)."""
    names = [n for n in os.listdir(root) if n != "Dornix"]
    files = size = 0
    for name in names:
        for folder, _, found in os.walk(os.path.join(root, name)):
            files += len(found)
            size += sum(os.lstat(os.path.join(folder, f)).st_size for f in found)
    return names, files, size


def killed_during_unpack_is_cleared_at_the_next_start(fx):
    package, signature = fx.make_package("bulky", bulk=3000)
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, "/bulky.tar.gz", signature))},
                   "/bulky.tar.gz": {"file": package}})
    run = Run(fx, "killed-unpack").start()
    try:
        run.wait_ready()
        _, wid = run.wait_dialog(OFFER_TITLE, 1)
        run.press(wid, "Return")  # Install

        def unpacking():
            for name in os.listdir(run.root):
                bulk = os.path.join(run.root, name, "resources", "bulk")
                if name.startswith(".Dornix.update-") and os.path.isdir(bulk) and len(os.listdir(bulk)) >= 100:
                    return name
            if run.dialogs()[1:]:
                raise Failure(f"the install ended before it could be killed: {run.dialogs()[1]['message']!r}")
            return None
        wait_until(unpacking, 120, interval=0.01, what="the unpack under way")
        run.proc.kill()
        run.proc.wait(timeout=20)
        names, files, size = leftovers(run.root)
        check(names, "the kill left nothing to clear, so this case shows nothing")
        with open(os.path.join(run.install, "update-test.json")) as f:
            check(json.load(f)["version"] == RUNNING, "the killed install changed the running one")

        run.start()
        run.wait_ready(count=2)
        after = leftovers(run.root)
        fx.figures.append(f"a kill during the unpack left {files} files ({size / 2**20:.1f} MiB) in {names}; "
                          f"after the next start {after[1]} files in {after[0]}")
        check(after[0] == [], f"left beside the install after the next start: {after[0]}")
    finally:
        run.stop()


def half_done_swap_is_finished_at_the_next_start(fx):
    """Where the file system has no exchange, the install's entries are replaced one by one
    after a journal. Left as a kill would leave it (the new folders in, the new files and the
    executable not yet), the old shell's start finishes it and becomes the new version."""
    run = Run(fx, "half-swapped")
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(NEW, "/none", "x"))}})
    tree = os.path.join(run.root, ".Dornix.update-e2eCut")
    fx.make_install(tree, NEW)
    names = sorted(n for n in os.listdir(tree) if n != "dornix") + ["dornix"]
    with open(tree + ".swap", "wb") as f:
        f.write(b"".join(n.encode() + b"\0" for n in [str(len(names))] + names))
    os.makedirs(tree + ".old")
    os.rename(os.path.join(run.install, "resources"), os.path.join(tree + ".old", "resources"))
    os.rename(os.path.join(tree, "resources"), os.path.join(run.install, "resources"))
    run.start()
    try:
        run.wait_ready()
        pid = run.proc.pid
        envs = [e for e in read_jsonl(run.backend_report) if e.get("event") == "env"]
        check([e["env"].get("KELDA_AGENT_APP_VERSION") for e in envs] == [NEW],
              f"backend versions {[e['env'].get('KELDA_AGENT_APP_VERSION') for e in envs]}")
        check(run.proc.pid == pid and run.proc.poll() is None, "the shell ended")
        with open(os.path.join(run.install, "update-test.json")) as f:
            check(json.load(f)["version"] == NEW, "the install does not hold the new version")
        check(sorted(os.listdir(run.root)) == ["Dornix"], f"left beside the install: {os.listdir(run.root)}")
    finally:
        run.stop()


def shell_open(fx):
    fx.set_routes({"/releases/latest.json": {"body": json.dumps(fx.manifest(RUNNING, "/none", "x"))}})
    run = Run(fx, "shell-open", open_paths=[ALLOWED, REFUSED]).start()
    try:
        run.wait_ready()
        results = wait_until(lambda: run.reports("open") if len(run.reports("open")) == 2 else None, 30,
                             what="the page's two opening attempts")
        by_path = {r["path"]: r for r in results}
        check(by_path[ALLOWED]["ok"], f"the allowed address was refused: {by_path[ALLOWED]}")
        check(not by_path[REFUSED]["ok"] and "not allowed" in by_path[REFUSED]["error"],
              f"the other address: {by_path[REFUSED]}")
        wait_until(lambda: os.path.exists(run.opened), 20, what="the browser handler")
        time.sleep(1)
        check(open(run.opened).read().split() == [ALLOWED], f"the browser got {open(run.opened).read()!r}")
    finally:
        run.stop()


SCENARIOS = [no_update_leaves_no_trace, shell_open, later_and_whats_new, escape_answers_cancel, install_and_restart,
             failures, refused_before_download, announced_gibibyte_trickles, killed_during_unpack_is_cleared_at_the_next_start,
             half_done_swap_is_finished_at_the_next_start]


def checks(args, results):
    with ProcessGroup() as group:
        fx = Fixture(args, group, results.figures)
        try:
            for scenario in SCENARIOS:
                results.run(scenario.__name__, scenario, fx)
        finally:
            fx.httpd.shutdown()
            fx.reports.close()


if __name__ == "__main__":
    # Without a tool or program nothing of it can run here: reported as not run, never as passed.
    sys.exit(run_script(checks, tools=("Xvfb", "xdotool", "dbus-daemon", "import", "minisign", "openssl", "xprop")
                        + (("chattr",) if os.geteuid() == 0 else ()),
                        programs=("dornix-update-test", "dornix-keeper", "dornix-backend", "dornix-tts"),
                        missing=SKIPPED))
