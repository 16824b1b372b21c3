#!/usr/bin/env python3
"""Which backend origin each window of the real shell trusts, and the bridge's size bound, seen
from real web views. The stand-in backend announces two ports, A and then B, both served here:
"main" follows the latest announcement (B) and the floating windows keep the port they were
made on (A). A page of each window then leads its window elsewhere, and what it is admitted to
there is checked: the other backend port, "localhost" (which reaches [::1] first, where another
local user could listen), and, once the backend has ended, its own port."""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, fresh_work, run_script, start_display,  # noqa: E402
                         stop, wait_until)

# Each window's first page (case "initial") reports what it may call and then walks its plan:
# every later page reports too and goes on to the next step. The "big" step sends a call above
# the bridge's size bound before an ordinary call. The "frames" step embeds a page of another
# origin, which looks for the bridge's channel in itself, in an about:blank frame it makes and in
# a window it opens. The "storm" steps call in bursts from the first moment of the page, and the
# first storm page leaves with a burst still in flight: every call is judged by the page that
# made it, however close to a change of page. The "poll" step calls again and again, so the test
# can see the moment trust ends.
PAGE = r"""<!doctype html><html><body style="background:#224"><script>
(async () => {
  const PLAN = __PLAN__;
  const q = new URLSearchParams(location.search);
  const role = location.hash.replace(/^#\//, "") || "main";
  const step = q.get("case") || "initial";
  const ipc = window.__DORNIX_IPC__;
  const post = (body) => fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify(Object.assign({role, step, port: location.port, host: location.hostname}, body))});
  const within = (promise) => Promise.race([promise,
    new Promise((_, reject) => setTimeout(() => reject("__timeout__"), 60000))]);
  const call = async (cmd, args) => {
    if (!ipc) return {ok: false, error: "no bridge"};
    try { return {ok: true, value: await within(ipc.invoke(cmd, args || {}))}; }
    catch (error) { return {ok: false, error: String(error)}; }
  };
  const reach = (w) => {
    try { return !!(w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.dornix); }
    catch (error) { return "threw " + error; }
  };
  const plan = PLAN[role] || [];
  const at = step === "initial" ? -1 : plan.findIndex((s) => s[0] === step);
  // Only the first page at the window's own backend port starts the walk.
  if (step === "initial" && location.port !== PLAN.home[role]) { await post({ignored: true}); return; }
  const results = {};
  if (step === "big") {
    const bulk = "x".repeat(17 * 1024 * 1024);
    results.big = await call("plugin:window|title", {pad: bulk});
    results.reach = reach(window);
  }
  if (step === "frames") {
    const blank = document.createElement("iframe");
    document.body.appendChild(blank);
    results.blank = reach(blank.contentWindow);
    const reported = new Promise((ok) => window.addEventListener("message", (e) => {
      if (e.data && e.data.frameReport) ok(e.data);
    }));
    const frame = document.createElement("iframe");
    frame.src = q.get("frame");
    document.body.appendChild(frame);
    results.frame = await within(reported).catch((error) => String(error));
  }
  if (step.startsWith("storm")) {
    const burst = () => { const calls = []; for (let i = 0; i < 60; i++) calls.push(call("plugin:window|title")); return calls; };
    const first = await Promise.all(burst());
    for (let r = 0; r < 5; r++) await Promise.all(burst());
    results.storm = {ok: first.filter((g) => g.ok).length, errors: [...new Set(first.filter((g) => !g.ok).map((g) => g.error))]};
    if (step === "storm") burst();  // still in flight while the page is left
  }
  if (step === "poll") {
    for (let n = 0; n < 600; n++) {
      const got = await call("plugin:window|title");
      await post({results: {probe: got}, n});
      if (!got.ok) return;
      await new Promise((ok) => setTimeout(ok, 200));
    }
    return;
  }
  results.probe = await call("plugin:window|title");
  await post({results});
  const next = plan[at + 1];
  if (next) location.href = next[1];
})();
</script></body></html>"""

# A page of another origin inside a trusted page.
FRAME = r"""<!doctype html><html><body><script>
  const reach = (w) => {
    try { return !!(w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.dornix); }
    catch (error) { return "threw " + error; }
  };
  const blank = document.createElement("iframe");
  document.body.appendChild(blank);
  let opened = null;
  try { opened = window.open("about:blank"); } catch (error) {}
  parent.postMessage({frameReport: true, self: reach(window), blank: reach(blank.contentWindow),
                      opened: opened ? reach(opened) : "no window", ipc: typeof window.__DORNIX_IPC__}, "*");
  if (opened) opened.close();
</script></body></html>"""

REFUSED = "Command plugin:window|title not allowed by ACL"
INVALID = "invalid bridge message"


def make_page(plan):
    text = PAGE.replace("__PLAN__", json.dumps(plan))
    return lambda query: text


def checks(args, results):
    xdg = fresh_work(args.work)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    servers = []
    try:
        with ProcessGroup() as group:
            a, b = TestServer(), TestServer()
            servers += [a, b]
            try:
                # Another local user's server at the backend's port on the IPv6 loopback.
                servers.append(TestServer(host="::1", port=b.port))
                print("[::1] listener at port B: localhost reaches it")
            except OSError as error:
                print(f"no [::1] listener ({error}); localhost reaches 127.0.0.1")
            url_a = lambda case, role="": f"http://127.0.0.1:{a.port}/?case={case}" + (f"#/{role}" if role else "")
            url_b = lambda case, role="": f"http://127.0.0.1:{b.port}/?case={case}" + (f"#/{role}" if role else "")
            plan = {
                "home": {"main": str(b.port), "mascot": str(a.port), "assistant": str(a.port)},
                "main": [["big", url_b("big")],
                         ["frames", f"http://127.0.0.1:{b.port}/?case=frames&frame=http://127.0.0.1:{a.port}/frame"],
                         ["at-a", url_a("at-a")],
                         ["localhost", f"http://localhost:{b.port}/?case=localhost"],
                         ["storm", url_b("storm")], ["storm-a", url_a("storm-a")], ["storm-b", url_b("storm-b")],
                         ["poll", url_b("poll")]],
                "mascot": [["at-b", url_b("at-b", "mascot")]],
                "assistant": [["at-b", url_b("at-b", "assistant")]],
            }
            for server in servers:
                server.pages["/"] = make_page(plan)
                server.pages["/frame"] = lambda query: FRAME

            env = start_display(group, log, **xdg)
            script = os.path.join(args.work, "script.json")
            report = os.path.join(args.work, "backend.jsonl")
            with open(script, "w") as f:
                json.dump({"listen_line": f"KELDA_AGENT_LISTENING port={a.port}",
                           "after_listen": [f"KELDA_AGENT_LISTENING port={b.port}"]}, f)
            env.update(DORNIX_TEST_BACKEND_SCRIPT=script, DORNIX_TEST_BACKEND_REPORT=report,
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(args.work, "no-system-bus"))
            shell = group.popen([os.path.join(args.bin, "dornix")], env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)

            def report_of(role, step):
                def find():
                    if shell.poll() is not None:
                        raise Failure(f"dornix ended ({shell.returncode}) waiting for {role} {step}")
                    return next((r for s in servers for r in s.snapshot()
                                 if r.get("role") == role and r.get("step") == step and not r.get("ignored")), None)
                return wait_until(find, 150, 0.1, f"the report of {role} at {step}")

            def expect(role, step, name, want_ok, want_error=None):
                got = report_of(role, step)["results"][name]
                good = got["ok"] if want_ok else (not got["ok"] and got["error"] == want_error)
                results.check(good, f"{role} at {step}: {name} -> {got}")

            # Each window is admitted at the port it was led to by the shell...
            expect("main", "initial", "probe", True)
            expect("mascot", "initial", "probe", True)
            expect("assistant", "initial", "probe", True)
            # ...and nowhere else: not the backend's other port, not localhost.
            expect("main", "at-a", "probe", False, REFUSED)
            expect("mascot", "at-b", "probe", False, REFUSED)
            expect("assistant", "at-b", "probe", False, REFUSED)
            expect("main", "localhost", "probe", False, REFUSED)
            # Bursts from the first moment of a page, across changes of page in both directions.
            for step, admitted in (("storm", True), ("storm-a", False), ("storm-b", True)):
                storm = report_of("main", step)["results"]["storm"]
                good = storm == ({"ok": 60, "errors": []} if admitted else {"ok": 0, "errors": [REFUSED]})
                results.check(good, f"main at {step}: the first burst {storm}")
            # An oversized call gets one refusal; the page still calls after.
            expect("main", "big", "big", False, INVALID)
            expect("main", "big", "probe", True)
            # No page code reaches the bridge's channel: not the trusted page's, not a frame of
            # another origin, an about:blank frame it makes or a window it opens.
            reached = {"top": report_of("main", "big")["results"]["reach"]}
            frames = report_of("main", "frames")["results"]
            reached["blank frame of the top"] = frames["blank"]
            frame = frames["frame"] if isinstance(frames["frame"], dict) else {"self": frames["frame"]}
            reached.update({"other origin": frame.get("self"), "its blank frame": frame.get("blank"),
                            "its opened window": frame.get("opened")})
            good = all(v is False or (k == "its opened window" and v == "no window") for k, v in reached.items())
            results.check(good, f"the channel reached from page code: {reached}")
            expect("main", "frames", "probe", True)

            # Trust ends with the backend.
            wait_until(lambda: any(r.get("step") == "poll" and r["results"]["probe"]["ok"]
                                   for s in servers for r in s.snapshot()), 60, 0.1, "an admitted poll")
            with open(report) as f:
                pid = next(json.loads(line)["pid"] for line in f if '"event":"pid"' in line.replace(" ", ""))
            os.kill(pid, signal.SIGTERM)
            try:
                last = wait_until(lambda: next((r for s in servers for r in s.snapshot() if r.get("step") == "poll"
                                                and not r["results"]["probe"]["ok"]), None),
                                  30, 0.1, "a refused poll after the backend ended")
                results.check(last["results"]["probe"]["error"] == REFUSED,
                              f"main after the backend ended: {last['results']}")
            except Failure as failure:
                results.fail(str(failure))
            stop(shell, 30)
    except Failure as failure:
        results.fail(str(failure))
        for server in servers:
            for r in server.snapshot():
                print(f"  report at {server.host}:{server.port}: {json.dumps(r)[:300]}")
            with server._lock:
                seen = list(server.requests)
            print(f"  requests at {server.host}:{server.port}: {seen}")
    finally:
        for server in servers:
            server.close()
        log.close()


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix", "dornix-backend")))
