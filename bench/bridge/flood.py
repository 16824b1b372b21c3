#!/usr/bin/env python3
"""A hostile frame floods the bridge while the page it is embedded in keeps calling: the slowest
trusted call during the flood and the shell's peak memory (VmHWM), then the same for one trusted
call carrying a 200 MB argument. Each scenario runs in a fresh shell host.

  flood.py --shell now=BUILD/bench/bridge-shell-host [--shell before=...] [--mb 200] [--posts 3]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

MAIN = r"""<!doctype html><html><body><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const ipc = window.__DORNIX_IPC__;
  const out = {run: q.get("run")};
  const call = () => ipc.invoke("plugin:app|version");
  for (let i = 0; i < 50; i++) await call();
  if (q.get("scenario") === "frame") {
    let done = false, slowest = 0, calls = 0;
    window.addEventListener("message", (e) => { if (e.data && e.data.flooded) { done = true; out.frame = e.data; } });
    const frame = document.createElement("iframe");
    frame.src = q.get("frame");
    document.body.appendChild(frame);
    const start = performance.now();
    while (!done && performance.now() - start < 120000) {
      const t = performance.now();
      await call();
      slowest = Math.max(slowest, performance.now() - t);
      calls++;
    }
    out.slowest_ms = slowest;
    out.calls = calls;
  } else {
    const bulk = "x".repeat(+q.get("mb") * 1024 * 1024);
    const t = performance.now();
    try { await ipc.invoke("plugin:app|version", {pad: bulk}); out.big = "answered"; }
    catch (error) { out.big = String(error); }
    out.big_ms = performance.now() - t;
  }
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(out)});
})();
</script></body></html>"""

FRAME = r"""<!doctype html><html><body><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const result = {flooded: true, handler: !!(handlers && handlers.dornix), replies: []};
  if (result.handler) {
    const bulk = "y".repeat(+q.get("mb") * 1024 * 1024);
    for (let i = 0; i < +q.get("posts"); i++) {
      try { result.replies.push(String(await handlers.dornix.postMessage(bulk))); }
      catch (error) { result.replies.push("threw " + String(error)); }
    }
  }
  parent.postMessage(result, "*");
})();
</script></body></html>"""


def vm_hwm_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", action="append", required=True)
    parser.add_argument("--source", default=os.path.normpath(os.path.join(HERE, "..", "..")))
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--posts", type=int, default=3)
    parser.add_argument("--work", default="/tmp/dornix-bench-flood")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tests", "support"))
    from e2e_support import ProcessGroup, TestServer, fresh_work, start_display

    os.makedirs(args.work, exist_ok=True)
    xdg = fresh_work(args.work)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    with ProcessGroup() as group, TestServer({"/main.html": MAIN}) as server, TestServer({"/frame.html": FRAME}) as other:
        env = start_display(group, log, **xdg)
        print(f"load average {os.getloadavg()[0]:.1f} ({os.cpu_count()} cores); {args.posts} x {args.mb} MB")
        for name, path in (s.split("=", 1) for s in args.shell):
            for scenario in ("frame", "trusted"):
                run = f"{name}-{scenario}"
                frame = other.url("/frame.html") + f"?mb={args.mb}&posts={args.posts}"
                url = server.url("/main.html") + f"?run={run}&scenario={scenario}&mb={args.mb}&frame=" + \
                    frame.replace("&", "%26").replace("?", "%3F")
                proc = group.popen([path, url], env=env, stdout=log, stderr=log)
                try:
                    report = server.wait_report(lambda r: r.get("run") == run, 300, run)
                    peak = vm_hwm_mib(proc.pid)
                finally:
                    proc.terminate()
                    proc.wait(timeout=20)
                if scenario == "frame":
                    reach = (f"reaches the handler, got {sorted(set(report['frame']['replies']))}"
                             if report['frame']['handler'] else "finds no handler (unreachable)")
                    print(f"{name}: hostile frame {reach}; slowest trusted call {report['slowest_ms']:.1f} ms "
                          f"over {report['calls']} calls; peak RSS {peak:.0f} MiB", flush=True)
                else:
                    print(f"{name}: trusted {args.mb} MB call: {report['big']} in {report['big_ms']:.0f} ms; "
                          f"peak RSS {peak:.0f} MiB", flush=True)
                time.sleep(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
