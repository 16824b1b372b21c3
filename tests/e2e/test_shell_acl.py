#!/usr/bin/env python3
"""Page calls through the access layer with real web views: dornix-e2e-host opens windows on
pages served here, each page calls commands through window.__DORNIX_IPC__ and posts what it got
back; the results are checked against which window, origin and port are admitted. Then the
event delivery rule, seen from real pages."""
import json
import os
import socket
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, fresh_work, run_script,  # noqa: E402
                         start_display, stop, wait_until)

# Calls a list of commands, posts the results to its own origin, then goes on to the next
# address of its chain (if any) with the same commands.
ACL_PAGE = r"""<!doctype html><html><body style="background:#223"><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const cmds = JSON.parse(q.get("cmds") || "[]");
  const chain = JSON.parse(q.get("chain") || "[]");
  const ipc = window.__DORNIX_IPC__;
  const results = [];
  for (const cmd of cmds) {
    if (!ipc) { results.push({cmd, ok: false, error: "no bridge"}); continue; }
    const timeout = new Promise((_, reject) => setTimeout(() => reject("__timeout__"), 4000));
    try {
      const value = await Promise.race([ipc.invoke(cmd, {}), timeout]);
      results.push({cmd, ok: true, value});
    } catch (error) {
      results.push({cmd, ok: false, error: String(error)});
    }
  }
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({kind: "acl", case: q.get("case"), href: location.href, results})});
  if (chain.length) {
    const [next, ...rest] = chain;
    const p = new URLSearchParams({case: next[0], cmds: q.get("cmds"), chain: JSON.stringify(rest)});
    location.href = next[1] + "?" + p.toString();
  }
})();
</script></body></html>"""

# Listens to e2e-evt three ways, reports it is ready, waits for /go, then (the emitter only)
# emits untargeted and to "mascot", and reports what each listener received.
EVENTS_PAGE = r"""<!doctype html><html><body style="background:#232"><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const role = q.get("role");
  const ipc = window.__DORNIX_IPC__;
  const got = {none: [], mascot: [], assistant: []};
  const listens = {};
  for (const target of Object.keys(got)) {
    const handler = (e) => got[target].push(e && e.payload ? e.payload.kind : JSON.stringify(e));
    try {
      await ipc.listen("e2e-evt", handler, target === "none" ? undefined : {target});
      listens[target] = "ok";
    } catch (error) { listens[target] = String(error); }
  }
  const post = (body) => fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify(Object.assign({role, href: location.href}, body))});
  await post({kind: "ready", listens});
  for (let i = 0; i < 300; i++) {
    const r = await fetch("/go", {cache: "no-store"});
    if (r.status === 200) break;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  const emitted = {};
  if (q.get("emitter") === "1") {
    try { await ipc.emit("e2e-evt", {kind: "all"}); emitted.emit = "ok"; } catch (e) { emitted.emit = String(e); }
    try { await ipc.emitTo("mascot", "e2e-evt", {kind: "to-mascot"}); emitted.emitTo = "ok"; }
    catch (e) { emitted.emitTo = String(e); }
    await post({kind: "emitted", emitted});
  }
  await new Promise((ok) => setTimeout(ok, 1500));
  await post({kind: "received", got});
})();
</script></body></html>"""

PAGES = {"/acl.html": ACL_PAGE, "/events.html": EVENTS_PAGE}


def acl_refused(cmd):
    return ("error", f"Command {cmd} not allowed by ACL")


def echo(cmd):
    return ("value", {"echo": cmd})


def not_offered(cmd):
    return ("error", f"Command {cmd} is not offered by this shell")


# What each window asks from the trusted origin, and what it must get.
WINDOW_CALLS = {
    "main": [("voice_platform", echo), ("voice_quit", echo), ("voice_set_tray", echo),
             ("plugin:window|hide", acl_refused), ("voice_set_cancel_shortcut", acl_refused),
             ("voice_set_mascot_hit_rects", acl_refused), ("plugin:path|join", not_offered),
             ("plugin:global-shortcut|register", acl_refused), ("Voice_Platform", acl_refused),
             ("VOICE_PLATFORM", acl_refused), ("plugin:app|shell_version", lambda c: ("value", "0.1.0"))],
    "assistant": [("voice_platform", echo), ("voice_set_cancel_shortcut", echo),
                  ("voice_set_mascot_hit_rects", acl_refused), ("voice_set_tray", acl_refused),
                  ("plugin:path|join", acl_refused)],
    "other": [("voice_platform", acl_refused), ("voice_quit", acl_refused), ("plugin:window|hide", acl_refused),
              ("plugin:app|shell_version", acl_refused), ("plugin:event|listen", acl_refused)],
    # hide last: it hides the mascot window, whose page still reports.
    "mascot": [("voice_platform", echo), ("voice_set_mascot_hit_rects", echo), ("voice_set_tray", acl_refused),
               ("voice_set_cancel_shortcut", acl_refused), ("plugin:Window|hide", acl_refused),
               ("plugin:window|hide", lambda c: ("ok", None))],
}
# From an origin or port that is not admitted, every call of "main" is refused.
REFUSED_CALLS = [(cmd, acl_refused) for cmd in ("voice_platform", "voice_set_tray", "plugin:path|join",
                                                "plugin:app|shell_version")]


def page_url(base, case, calls, chain=()):
    query = urllib.parse.urlencode({"case": case, "cmds": json.dumps([c for c, _ in calls]),
                                    "chain": json.dumps([list(step) for step in chain])})
    return f"{base}?{query}"


class Run:
    """One dornix-e2e-host on the shared display, ended at close. Its web views accept the test's
    certificate from 127.0.0.1 (the host's test-only trust), so the https pages load and call."""

    def __init__(self, args, env, group, log, windows, trust_ports):
        # The quit is a bound for a host left behind by a killed script, not a time to finish in.
        argv = [os.path.join(args.bin, "dornix-e2e-host"), "--quit-after", "300",
                "--trust-certificate", args.cert]
        for label, url in windows:
            argv += ["--window", f"{label}={url}"]
        for port in trust_ports:
            argv += ["--trust-port", str(port)]
        self.proc = group.popen(argv, env=env, stdout=log, stderr=log)

    def close(self):
        stop(self.proc, 10, kill=True)


def all_reports(servers):
    return [r for s in servers for r in s.snapshot()]


def wait_report(servers, predicate, timeout, what, run=None):
    def find():
        if run is not None and run.proc.poll() is not None:
            raise Failure(f"the host ended ({run.proc.returncode}) while waiting for {what}")
        return next((r for r in all_reports(servers) if predicate(r)), None)
    return wait_until(find, timeout, 0.1, what)


def check_results(case, report, calls, results):
    failures = []
    got = {r["cmd"]: r for r in report["results"]}
    for cmd, expect in calls:
        kind, want = expect(cmd)
        r = got.get(cmd)
        if r is None:
            failures.append(f"{case}: {cmd}: no result")
        elif kind == "error" and (r["ok"] or r["error"] != want):
            failures.append(f"{case}: {cmd}: expected error {want!r}, got {r}")
        elif kind == "value" and (not r["ok"] or r["value"] != want):
            failures.append(f"{case}: {cmd}: expected value {want!r}, got {r}")
        elif kind == "ok" and not r["ok"]:
            failures.append(f"{case}: {cmd}: expected it admitted, got {r}")
    results.check(not failures, f"{case}: {report['href'][:60]}" + "".join(f"\n  {f}" for f in failures))


def bind_or_none(make, why, results):
    try:
        return make()
    except OSError as error:
        results.skip(why, f"cannot listen there: {error}")
        return None


def make_cert(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, timeout=30, capture_output=True)
    return cert, key


def test_trusted_run(args, env, group, log, servers, results):
    main_server = servers["v4"]
    port = main_server.port
    base = {
        "127.0.0.1:trusted": main_server.url("/acl.html"),
        "localhost:trusted": main_server.url("/acl.html", host="localhost"),
        "127.0.0.1:untrusted": servers["untrusted"].url("/acl.html"),
    }
    if servers.get("v4b"):
        base["127.0.0.2"] = servers["v4b"].url("/acl.html")
    if servers.get("v6"):
        base["[::1]"] = servers["v6"].url("/acl.html")
    # The trusted address and port, over https: the scheme alone differs.
    base["https"] = main_server.url("/acl.html", scheme="https")
    # "localhost" may reach [::1] first, where another user can listen: only 127.0.0.1 is trusted.
    expected_main = {"127.0.0.1:trusted": WINDOW_CALLS["main"]}
    chain = [(case, url) for case, url in base.items() if case != "127.0.0.1:trusted"]
    calls_of = dict(expected_main)
    for case, _ in chain:
        calls_of.setdefault(case, REFUSED_CALLS)
    # The main window goes down the chain with the union of the commands; each step checks its own.
    union = list(dict.fromkeys(c for c, _ in WINDOW_CALLS["main"] + REFUSED_CALLS))
    windows = [("main", page_url(base["127.0.0.1:trusted"], "127.0.0.1:trusted", [(c, None) for c in union], chain))]
    for label in ("mascot", "assistant", "other"):
        windows.append((label, page_url(main_server.url("/acl.html"), label, WINDOW_CALLS[label])))
    run = Run(args, env, group, log, windows, [port])
    try:
        for label in ("mascot", "assistant", "other"):
            report = wait_report(servers.values(), lambda r, l=label: r.get("case") == l, 40, f"report of {label}", run)
            check_results(f"window {label}", report, WINDOW_CALLS[label], results)
        for case, _ in [("127.0.0.1:trusted", None)] + chain:
            report = wait_report(servers.values(), lambda r, c=case: r.get("case") == c, 30, f"report of {case}", run)
            check_results(f"main at {case}", report, calls_of[case], results)
            if case == "https" and not report["href"].startswith("https://127.0.0.1:"):
                results.fail(f"main at https: the report came from {report['href']}")
    finally:
        run.close()


def test_portless_run(args, env, group, log, servers, results):
    """No trusted port given, as before the backend's first announcement: no remote page is admitted,
    whatever port it is served on."""
    calls = [("voice_platform", acl_refused), ("plugin:window|hide", acl_refused)]
    chain = []
    if servers.get("port80"):  # else reported as not run
        chain += [("portless 127.0.0.1", "http://127.0.0.1/acl.html"), ("portless localhost", "http://localhost/acl.html")]
    run = Run(args, env, group, log, [("main", page_url(servers["untrusted"].url("/acl.html"), "any port untrusted-off",
                                                        calls, chain))], [])
    try:
        for case in ["any port untrusted-off"] + [c for c, _ in chain]:
            report = wait_report(servers.values(), lambda r, c=case: r.get("case") == c, 30, f"report of {case}", run)
            check_results(f"no trusted port, {case}", report, calls, results)
    finally:
        run.close()


def test_events(args, env, group, log, servers, results):
    server = servers["v4"]
    failures = []
    server.pages.pop("/go", None)
    roles = ("main", "mascot", "assistant", "other")
    windows = [(role, server.url("/events.html") + f"?role={role}&emitter={1 if role == 'main' else 0}")
               for role in roles]
    run = Run(args, env, group, log, windows, [server.port])
    try:
        for role in roles:
            ready = wait_report([server], lambda r, ro=role: r.get("kind") == "ready" and r.get("role") == ro, 40,
                                f"{role} listening", run)
            refused = role == "other"
            for target, outcome in ready["listens"].items():
                if refused != (outcome != "ok"):
                    failures.append(f"events: {role} listen target {target}: {outcome}")
                if refused and outcome != "Command plugin:event|listen not allowed by ACL":
                    failures.append(f"events: {role} listen refusal text {outcome!r}")
        server.pages["/go"] = "go"
        emitted = wait_report([server], lambda r: r.get("kind") == "emitted", 20, "the emits", run)
        if emitted["emitted"] != {"emit": "ok", "emitTo": "ok"}:
            failures.append(f"events: emits {emitted['emitted']}")
        # emit: every listener of the name; emit_to "mascot": unbound listeners and those bound
        # to "mascot", whichever window they live in.
        expected = {"none": ["all", "to-mascot"], "mascot": ["all", "to-mascot"], "assistant": ["all"]}
        for role in roles:
            got = wait_report([server], lambda r, ro=role: r.get("kind") == "received" and r.get("role") == ro, 20,
                              f"what {role} received", run)["got"]
            want = {t: [] for t in expected} if role == "other" else expected
            if {t: sorted(v) for t, v in got.items()} != want:
                failures.append(f"events: {role} received {got}, expected {want}")
        results.check(not failures, "events" + "".join(f"\n  {f}" for f in failures))
    finally:
        run.close()


def checks(args, results):
    xdg = fresh_work(args.work)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    group = ProcessGroup()
    servers = {}
    try:
        args.cert, key = make_cert(args.work)
        # The trusted server answers https on its own port too.
        servers["v4"] = TestServer(PAGES, certfile=args.cert, keyfile=key)
        port = servers["v4"].port
        servers["untrusted"] = TestServer(PAGES)
        servers["v4b"] = bind_or_none(lambda: TestServer(PAGES, host="127.0.0.2", port=port),
                                      "main at 127.0.0.2", results)
        servers["v6"] = bind_or_none(lambda: TestServer(PAGES, host="::1", port=port), "main at [::1]", results)
        servers["port80"] = bind_or_none(lambda: TestServer(PAGES, port=80),
                                         "no trusted port, port-less 127.0.0.1 and localhost (port 80)", results)
        if servers["port80"] is not None and socket.has_ipv6:
            # So that "localhost", wherever it resolves first, reaches a server of this test.
            try:
                servers["port80v6"] = TestServer(PAGES, host="::1", port=80)
            except OSError:
                pass
        servers = {k: v for k, v in servers.items() if v is not None}

        env = start_display(group, log, **xdg)
        for test in (test_trusted_run, test_portless_run, test_events):
            try:
                test(args, env, group, log, servers, results)
            except Failure as failure:
                results.fail(f"{test.__name__}: {failure}")
    finally:
        group.close()
        for server in servers.values():
            server.close()
        log.close()


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon", "openssl"), programs=("dornix-e2e-host",)))
