#!/usr/bin/env python3
"""The real shell from an install folder whose page bridge extension is missing, damaged (not a
module at all) or foreign (a module, but not the bridge's): the shell says so on standard error,
the backend's page still shows, and every call of the page API is refused at once with a clear
error; nothing hangs. And libraries planted beside the executable, one of them where the
extension used to be: none is loaded into any process or handed the key, while the page's calls
are answered; the same library in the extension's own folder is loaded, which shows the marks
would be seen."""
import json
import os
import shutil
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


def foreign_module():
    """A shared library of the system that is no bridge extension."""
    for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/lib/x86_64-linux-gnu"):
        path = os.path.join(folder, "libz.so.1")
        if os.path.exists(path):
            return path
    return None


def make_install(bin_dir, folder, case, planted):
    os.makedirs(folder)
    for program in ("dornix", "dornix-keeper", "dornix-backend", "dornix-tts"):
        shutil.copy2(os.path.join(bin_dir, program), os.path.join(folder, program))
    shutil.copytree(os.path.join(bin_dir, "resources"), os.path.join(folder, "resources"))
    if case == "missing":
        return
    os.makedirs(os.path.join(folder, "web-extension"))
    module = os.path.join(folder, "web-extension", "dornix-bridge.so")
    if case == "damaged":
        with open(module, "wb") as f:
            f.write(b"\x7fELF but nothing of a module after that\n" * 64)
    elif case == "foreign":
        shutil.copy2(foreign_module(), module)
    else:
        shutil.copy2(os.path.join(bin_dir, "web-extension", "dornix-bridge.so"), module)
    if case == "planted":
        shutil.copy2(planted, os.path.join(folder, "libplanted.so"))
        shutil.copy2(planted, os.path.join(folder, "dornix-bridge.so"))
    elif case == "control":
        shutil.copy2(planted, os.path.join(folder, "web-extension", "libplanted.so"))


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
    cases = {"missing": "is missing", "damaged": "cannot be loaded", "foreign": "is some other module",
             "planted": None, "control": None}
    planted = os.path.join(args.bin, "..", "test-modules", "dornix-test-planted.so")
    if foreign_module() is None:
        print("no system library to stand for a foreign module; that case is left out")
        del cases["foreign"]
    xdg = fresh_work(args.work)
    with ProcessGroup() as group, TestServer({"/": PAGE}) as server:
        env = start_display(group, open(os.path.join(args.work, "xvfb.log"), "wb"), **xdg)
        for case, said in cases.items():
            work = os.path.join(args.work, case)
            folder = os.path.join(work, "Dornix")
            os.makedirs(work)
            make_install(args.bin, folder, case, planted)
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
                expected = f"{os.path.join(folder, 'web-extension', 'dornix-bridge.so')} {said}"
                check(len(lines) == 1 and expected in lines[0] and "every page call is refused" in lines[0],
                      f"{case}: standard error says so once: {lines}")
            left = marks(folder)
            if case == "planted":
                check(left == set(), f"planted: no planted library was loaded or keyed: {sorted(left)}")
            elif case == "control":
                inside = os.path.join("web-extension", "libplanted.so")
                check(left == {(inside, "loaded"), (inside, "keyed")},
                      f"control: the library in the extension's folder was loaded and keyed: {sorted(left)}")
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
