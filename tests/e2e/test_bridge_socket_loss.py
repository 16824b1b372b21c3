#!/usr/bin/env python3
"""A page's bridge socket lost on the web view's side while calls are in flight, in a real web
view of dornix-e2e-host: the host shuts the view's end down while the view handles one of 2,000
calls that the page made over four tasks. Every call is answered once (by the shell, or with
"the shell did not answer"), the answers come in the order of the calls, and the page's later
calls, one at a time and in flight, are answered as before."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, fresh_work, run_script, start_display,  # noqa: E402
                         wait_until)

PAGE = r"""<!doctype html><html><body style="background:#234"><script>
(async () => {
  const ipc = window.__DORNIX_IPC__;
  const settled = [];
  const within = (promise) => Promise.race([promise,
    new Promise((_, reject) => setTimeout(() => reject("__timeout__"), 20000))]);
  const call = (n, args) => within(ipc.invoke("voice_platform", args || {})).then(
    (value) => { settled.push(n); return value && value.echo === "voice_platform" ? "ok" : JSON.stringify(value); },
    (error) => { settled.push(n); return String(error); });
  const tally = (list) => list.reduce((t, r) => (t[r] = (t[r] || 0) + 1, t), {});
  await call(0);
  await call(0);  // the first went as a message; the socket carries the next ones
  const flight = [];
  for (let task = 0; task < 4; task++) {
    for (let i = 0; i < 500; i++) {
      const n = flight.length + 1;
      flight.push(call(n, task === 1 && i === 250 ? {shutBridgeSockets: true} : {}));
    }
    await new Promise((ok) => setTimeout(ok, 0));
  }
  const inFlight = tally(await Promise.all(flight));
  const ordered = settled.filter((n) => n > 0).every((n, i, all) => i === 0 || all[i - 1] < n);
  const after = [];
  for (let i = 0; i < 3; i++) after.push(await call(-1));
  const burst = tally(await Promise.all(Array.from({length: 500}, () => call(-1))));
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({inFlight, ordered, after, burst})});
})();
</script></body></html>"""

NO_ANSWER = "the shell did not answer"


def checks(args, results):
    xdg = fresh_work(args.work)
    log_path = os.path.join(args.work, "log.txt")
    log = open(log_path, "wb")
    try:
        with ProcessGroup() as group, TestServer({"/": PAGE}) as server:
            env = start_display(group, log, **xdg)
            host = group.popen([os.path.join(args.bin, "dornix-e2e-host"), "--quit-after", "300",
                                "--trust-port", str(server.port), "--window", f"main={server.url('/')}"],
                               env=env, stdout=log, stderr=log)

            def find():
                if host.poll() is not None:
                    raise Failure(f"the host ended ({host.returncode})")
                reports = server.snapshot()
                return reports[0] if reports else None
            report = wait_until(find, 120, 0.1, "the page's report")
            log.flush()
            with open(log_path, errors="replace") as f:
                shut = [line.strip() for line in f if line.startswith("shut ")]
            results.check(shut and shut[0] != "shut 0 bridge socket(s)", f"the host shut the view's end: {shut}")
            in_flight = report["inFlight"]
            results.check(set(in_flight) <= {"ok", NO_ANSWER} and sum(in_flight.values()) == 2000,
                          f"the 2,000 calls in flight, each answered once: {in_flight}")
            results.check(report["ordered"], "the calls in flight were answered in the order they were made")
            results.check(report["after"] == ["ok"] * 3, f"later calls one at a time: {report['after']}")
            results.check(report["burst"] == {"ok": 500}, f"500 later calls in flight: {report['burst']}")
    except Failure as failure:
        results.fail(str(failure))
    finally:
        log.close()


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix-e2e-host",)))
