#!/usr/bin/env python3
"""The real shell from an install folder whose page bridge extension cannot be trusted or used:
missing, damaged (not a module at all), foreign (a module, but not the bridge's), reached
through a link (the folder, or the module in it), beside another module in its folder, another
user's, or in a folder that other users may write. The shell says why on standard error, the
backend's page still shows, and every call of the page API is refused at once with a clear
error; nothing hangs, and no module but the shell's own look at the foreign one is loaded. And
libraries planted beside the executable, one of them named as the extension, or in a folder
put in the checked one's place while the shell runs (the page then reloaded in a new web
process): none is loaded into any process or handed the key, while the page's calls are
answered."""
import json
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, fresh_work, run_script, start_display,  # noqa: E402
                         stop, wait_until)

NO_CHANNEL = "the page bridge has no channel to the shell"

PAGE = r"""<!doctype html><html><body><script>
(async () => {
  const ipc = window.__DORNIX_IPC__;
  const out = {api: typeof ipc, results: {}};
  // A call left hanging shows as "__timeout__".
  const within = (promise) => Promise.race([promise, new Promise((_, no) => setTimeout(() => no("__timeout__"), 20000))]);
  const calls = {
    invoke: () => ipc.invoke("plugin:app|version"),
    listen: () => ipc.listen("e", () => {}),
    emit: () => ipc.emit("e", 1),
    emitTo: () => ipc.emitTo("main", "e", 1),
  };
  for (const [name, call] of Object.entries(calls)) {
    try { out.results[name] = {ok: true, value: await within(call())}; }
    catch (error) { out.results[name] = {ok: false, error: String(error)}; }
  }
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(out)});
})();
</script></body></html>"""


def make_install(bin_dir, work, folder, case, planted):
    os.makedirs(folder)
    for program in ("dornix", "dornix-keeper", "dornix-backend", "dornix-tts"):
        shutil.copy2(os.path.join(bin_dir, program), os.path.join(folder, program))
    shutil.copytree(os.path.join(bin_dir, "resources"), os.path.join(folder, "resources"))
    genuine = os.path.join(bin_dir, "web-extension", "dornix-bridge.so")
    extension = os.path.join(folder, "web-extension")
    module = os.path.join(extension, "dornix-bridge.so")
    elsewhere = os.path.join(work, "elsewhere")  # outside the install, the genuine module in it
    if case in ("linked folder", "linked module"):
        os.makedirs(elsewhere)
        shutil.copy2(genuine, elsewhere)
    if case == "missing":
        return
    if case == "linked folder":
        os.symlink(elsewhere, extension)
        return
    os.makedirs(extension)
    if case == "damaged":
        with open(module, "wb") as f:
            f.write(b"\x7fELF but nothing of a module after that\n" * 64)
    elif case == "foreign":
        shutil.copy2(planted, module)
    elif case == "linked module":
        os.symlink(os.path.join(elsewhere, "dornix-bridge.so"), module)
    else:
        shutil.copy2(genuine, module)
    if case == "planted":
        shutil.copy2(planted, os.path.join(folder, "libplanted.so"))
        shutil.copy2(planted, os.path.join(folder, "dornix-bridge.so"))
    elif case == "extra module":
        shutil.copy2(planted, os.path.join(extension, "libplanted.so"))
    elif case == "another owner":
        os.chown(module, 65534, 65534)
    elif case == "writable by others":
        os.chmod(extension, 0o777)


def swap_extension(folder, planted):
    """Puts another folder in the checked one's place, the planted library in it as the
    extension and beside it."""
    extension = os.path.join(folder, "web-extension")
    os.rename(extension, extension + ".checked")
    os.makedirs(extension)
    for name in ("dornix-bridge.so", "libplanted.so"):
        shutil.copy2(planted, os.path.join(extension, name))


def web_processes(shell_pid):
    """The web engine's web processes among the shell's descendants."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        names[int(entry)] = name
    found = []
    for pid, name in names.items():
        ancestor = parents.get(pid)
        while ancestor not in (None, 0, 1, shell_pid):
            ancestor = parents.get(ancestor)
        if ancestor == shell_pid and name.startswith("WebKitWebProc"):
            found.append(pid)
    return found


def marks(folder):
    """The planted libraries' marks anywhere in the install: (library, what) pairs."""
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            for what in ("loaded", "keyed"):
                if f".so.{what}-" in name:
                    found.add((os.path.relpath(os.path.join(root, name.split(f".{what}-")[0]), folder), what))
    return found


def checks(args, results):
    check = results.check
    # What standard error says of each install: of the folder or of the module, or nothing.
    cases = {"missing": ("module", "is missing"), "damaged": ("module", "cannot be loaded"),
             "foreign": ("module", "is some other module"), "linked folder": ("folder", "is a link"),
             "linked module": ("module", "is a link"),
             "extra module": ("folder", "holds libplanted.so besides the extension"),
             "another owner": ("module", "belongs to another user"),
             "writable by others": ("folder", "may be written by other users"), "planted": None,
             "swapped after start": None}
    planted = os.path.join(args.bin, "..", "test-modules", "dornix-test-planted.so")
    if os.geteuid() != 0:
        results.skip("another owner", "not root: no file can be given to another user")
        del cases["another owner"]
    xdg = fresh_work(args.work)
    with ProcessGroup() as group, TestServer({"/": PAGE}) as server:
        env = start_display(group, open(os.path.join(args.work, "xvfb.log"), "wb"), **xdg)
        for case, said in cases.items():
            work = os.path.join(args.work, case.replace(" ", "-"))
            folder = os.path.join(work, "Dornix")
            os.makedirs(work)
            make_install(args.bin, work, folder, case, planted)
            script = os.path.join(work, "script.json")
            with open(script, "w") as f:
                json.dump({"listen_line": f"KELDA_AGENT_LISTENING port={server.port}"}, f)
            case_env = dict(env, DORNIX_TEST_BACKEND_SCRIPT=script,
                            DORNIX_TEST_BACKEND_REPORT=os.path.join(work, "backend.jsonl"),
                            XDG_DATA_HOME=os.path.join(work, "data"), XDG_CACHE_HOME=os.path.join(work, "cache"),
                            DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-system-bus"))
            stderr_path = os.path.join(work, "stderr.txt")
            before = len(server.snapshot())
            with open(stderr_path, "wb") as err:
                shell = group.popen([os.path.join(folder, "dornix")], env=case_env, stdin=subprocess.DEVNULL,
                                    stdout=err, stderr=err)
                try:
                    def find():
                        if shell.poll() is not None:
                            raise Failure(f"dornix ended ({shell.returncode})")
                        reports = server.snapshot()[before:]
                        return reports[0] if reports else None
                    report = wait_until(find, 150, 0.1, f"the page's report ({case})")
                    if case == "swapped after start":
                        # Checked and running: another folder takes the checked one's place, and
                        # the page's web process ends, so that the page is loaded again in a new
                        # one, which must still get the checked folder.
                        swap_extension(folder, planted)
                        doomed = web_processes(shell.pid)
                        check(doomed != [], "swapped after start: the page's web process is found")
                        for pid in doomed:
                            os.kill(pid, signal.SIGKILL)
                        before = len(server.snapshot())
                        report = wait_until(find, 150, 0.1, "the page's report after its reload")
                except Failure as failure:
                    report = None
                    check(False, f"{case}: {failure}")
                finally:
                    stop(shell, 30)
            with open(stderr_path, errors="replace") as f:
                lines = [line for line in f if "page bridge's extension" in line]
            if said is None:
                check(lines == [], f"{case}: standard error says nothing of the extension: {lines}")
            else:
                subject, why = said
                path = os.path.join(folder, "web-extension")
                expected = f"[shell] the page bridge's extension folder {path} {why}; every page call is refused"
                if subject == "module":
                    path = os.path.join(path, "dornix-bridge.so")
                    expected = f"[shell] the page bridge's extension {path} {why}"
                check(len(lines) == 1 and lines[0].startswith(expected) and "every page call is refused" in lines[0],
                      f"{case}: standard error says so once: {lines}")
            left = marks(folder)
            if case == "foreign":
                # The shell's own look at the module loads it, which shows a load would be seen.
                inside = os.path.join("web-extension", "dornix-bridge.so")
                check(left == {(inside, "loaded")}, f"foreign: loaded by the shell's check, never keyed: {sorted(left)}")
            elif case in ("planted", "extra module", "swapped after start"):
                check(left == set(), f"{case}: no planted library was loaded or keyed: {sorted(left)}")
            if report is None:
                continue
            results = report["results"]
            check(report["api"] == "object", f"{case}: the page still has the API's names")
            for name, got in results.items():
                if said is None:
                    # An answer of the shell's own, whatever the page may call.
                    check(got["ok"] or got["error"] not in (NO_CHANNEL, "__timeout__"),
                          f"{case}: {name} answered by the shell: {got}")
                else:
                    check(not got["ok"] and got["error"] == NO_CHANNEL, f"{case}: {name} refused: {got}")


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"),
                        programs=("dornix", "web-extension/dornix-bridge.so", "dornix-keeper", "dornix-backend",
                                  "dornix-tts", "../test-modules/dornix-test-planted.so")))
