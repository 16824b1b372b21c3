#!/usr/bin/env python3
"""Pages the user (or the page itself) comes back to through the history, in real web views of
dornix-e2e-host: the trusted page leads to an untrusted one, which goes back; the trusted page
goes forward again and the untrusted one back again. Each time a page shows, it calls the shell:
the trusted page is admitted every time and the untrusted one refused every time, as when it was
first loaded, and no page is left without its channel to the shell."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, fresh_work, run_script, start_display,  # noqa: E402
                         wait_until)

# Runs at every showing of the page (a restored page runs no script again, but gets a pageshow),
# counts its showings per origin and walks the plan: trusted 1 -> untrusted 1 -(back)-> trusted 2
# -(forward)-> untrusted 2 -(back)-> trusted 3.
PAGE = r"""<!doctype html><html><body style="background:#243"><script>
addEventListener("pageshow", async (event) => {
  const role = __ROLE__, other = __OTHER__;
  const visit = +(sessionStorage.getItem("visits") || 0) + 1;
  sessionStorage.setItem("visits", String(visit));
  const ipc = window.__DORNIX_IPC__;
  const within = (promise) => Promise.race([promise,
    new Promise((_, reject) => setTimeout(() => reject("__timeout__"), 20000))]);
  let got;
  try { got = {ok: true, value: await within(ipc.invoke("voice_platform", {}))}; }
  catch (error) { got = {ok: false, error: String(error)}; }
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({role, visit, persisted: event.persisted, got})});
  // The next step after this task, so that the report's fetch is done with.
  setTimeout(() => {
    if (role === "trusted" && visit === 1) location.href = other;
    else if (role === "untrusted") history.back();
    else if (role === "trusted" && visit === 2) history.forward();
  }, 0);
});
</script></body></html>"""

ADMITTED = {"ok": True, "value": {"echo": "voice_platform"}}
REFUSED = {"ok": False, "error": "Command voice_platform not allowed by ACL"}
STEPS = [("trusted", 1), ("untrusted", 1), ("trusted", 2), ("untrusted", 2), ("trusted", 3)]


def checks(args, results):
    xdg = fresh_work(args.work)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    try:
        with ProcessGroup() as group, TestServer() as trusted, TestServer() as untrusted:
            trusted.pages["/"] = lambda q: PAGE.replace("__ROLE__", '"trusted"').replace(
                "__OTHER__", json.dumps(untrusted.url("/")))
            untrusted.pages["/"] = lambda q: PAGE.replace("__ROLE__", '"untrusted"').replace("__OTHER__", "null")
            env = start_display(group, log, **xdg)
            host = group.popen([os.path.join(args.bin, "dornix-e2e-host"), "--quit-after", "300",
                                "--trust-port", str(trusted.port), "--window", f"main={trusted.url('/')}"],
                               env=env, stdout=log, stderr=log)

            def report_of(role, visit):
                def find():
                    if host.poll() is not None:
                        raise Failure(f"the host ended ({host.returncode}) waiting for {role} {visit}")
                    server = trusted if role == "trusted" else untrusted
                    return next((r for r in server.snapshot() if r.get("visit") == visit), None)
                return wait_until(find, 60, 0.1, f"the report of the {role} page's showing {visit}")

            for role, visit in STEPS:
                report = report_of(role, visit)
                want = ADMITTED if role == "trusted" else REFUSED
                restored = " (restored)" if report.get("persisted") else ""
                results.check(report["got"] == want, f"{role} page, showing {visit}{restored}: {report['got']}")
    except Failure as failure:
        results.fail(str(failure))
    finally:
        log.close()


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix-e2e-host",)))
