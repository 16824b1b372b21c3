#!/usr/bin/env python3
"""Side-by-side benchmark of the page bridge under Xvfb: a bare WebKitGTK window whose
script-message handler answers at once (the floor) against the shell's bridge on its real GTK
backend, alternated over several rounds in one run. Prints medians and ratios.

  bench_bridge.py --floor BUILD/bench/bridge-floor --shell now=BUILD/bench/bridge-shell-host
                  [--shell before=OTHER/bridge-shell-host] [--rounds 5] [--source SRC]

Rows: a sequential call of plugin:app|version; 5,000 calls in flight; an emit to a listener in
the same page (against one floor call); start to the loading page's load-finished; the UI
process's unique set size (USS) on the loading page. Also the CPU time that the program and
the web engine's processes below it spent on one call run (start, load, every call and event),
which a loaded machine disturbs less than the times the page measures.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE = r"""<!doctype html><html><body><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const floor = q.get("mode") === "floor";
  const seq = +q.get("seq"), flight = +q.get("flight"), events = +q.get("events");
  const out = {run: q.get("run")};
  const now = () => performance.now();
  try {
    let call, ipc;
    if (floor) {
      const handler = window.webkit.messageHandlers.floor;
      call = () => handler.postMessage("plugin:app|version");
    } else {
      ipc = window.__DORNIX_IPC__;
      call = () => ipc.invoke("plugin:app|version");
    }
    for (let i = 0; i < 300; i++) await call();
    let t = now();
    for (let i = 0; i < seq; i++) await call();
    out.seq = (now() - t) * 1000 / seq;
    out.flight = [];
    for (let round = 0; round < 3; round++) {
      const calls = new Array(flight);
      t = now();
      for (let i = 0; i < flight; i++) calls[i] = call();
      await Promise.all(calls);
      out.flight.push((now() - t) * 1000 / flight);
    }
    if (!floor) {
      let arrived = null;
      await ipc.listen("bench-evt", () => { if (arrived) { const a = arrived; arrived = null; a(); } });
      const once = async (i) => {
        const got = new Promise((resolve) => { arrived = resolve; });
        await ipc.emit("bench-evt", i);
        await got;
      };
      for (let i = 0; i < 100; i++) await once(i);
      t = now();
      for (let i = 0; i < events; i++) await once(i);
      out.emit = (now() - t) * 1000 / events;
    }
  } catch (error) {
    out.error = String(error);
  }
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(out)});
})();
</script></body></html>"""


def uss_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def tree_cpu_ms(root):
    """User and system time of `root` and every process below it (the web engine's own), in ms."""
    stats = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        stats[int(name)] = (int(fields[1]), int(fields[11]) + int(fields[12]))  # ppid, utime + stime
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += stats.get(pid, (0, 0))[1]
        todo.extend(child for child, (ppid, _) in stats.items() if ppid == pid)
    return total * 1000 / os.sysconf("SC_CLK_TCK")


def end(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def call_run(argv, server, env, run_id, counts, log):
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=log)
    try:
        report = server.wait_report(lambda r: r.get("run") == run_id, 300, f"the report of {run_id}")
        report["cpu"] = tree_cpu_ms(proc.pid)
        return report
    finally:
        end(proc)


def loading_run(argv, env, log):
    start = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("loaded "):
            raise RuntimeError(f"{argv[0]}: no load reported ({line!r})")
        paint_ms = (int(line.split()[1]) - start) / 1e6
        time.sleep(2.0)  # let the page settle before reading memory
        return paint_ms, uss_kib(proc.pid)
    finally:
        end(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor", required=True)
    parser.add_argument("--shell", action="append", required=True, help="NAME=PATH of a bridge-shell-host")
    parser.add_argument("--source", default=os.path.normpath(os.path.join(HERE, "..", "..")))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seq", type=int, default=2000)
    parser.add_argument("--flight", type=int, default=5000)
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--work", default="/tmp/dornix-bench-bridge")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tests", "e2e"))
    from e2e_support import ProcessGroup, TestServer, fresh_work, start_display

    shells = [tuple(s.split("=", 1)) for s in args.shell]
    programs = [("floor", args.floor)] + shells
    os.makedirs(args.work, exist_ok=True)
    xdg = fresh_work(args.work)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    loading_page = os.path.join(args.source, "loading-dist", "index.html")
    results = {name: {"seq": [], "flight": [], "emit": [], "paint": [], "uss": [], "cpu": []} for name, _ in programs}
    load_start = os.getloadavg()
    with ProcessGroup() as group, TestServer({"/bench.html": PAGE}) as server:
        env = start_display(group, log, **xdg)
        for round_no in range(args.rounds):
            order = programs[round_no % len(programs):] + programs[:round_no % len(programs)]
            for name, path in order:
                run_id = f"{name}-{round_no}"
                query = f"mode={'floor' if name == 'floor' else 'shell'}&run={run_id}&seq={args.seq}" \
                        f"&flight={args.flight}&events={args.events}"
                report = call_run([path, server.url("/bench.html") + "?" + query], server, env, run_id, None, log)
                if "error" in report:
                    raise SystemExit(f"{run_id}: {report['error']}")
                results[name]["seq"].append(report["seq"])
                results[name]["flight"].append(statistics.median(report["flight"]))
                results[name]["cpu"].append(report["cpu"])
                if "emit" in report:
                    results[name]["emit"].append(report["emit"])
                argv = [path, "--page", loading_page] if name == "floor" else [path, "--loading"]
                paint, uss = loading_run(argv, env, log)
                results[name]["paint"].append(paint)
                results[name]["uss"].append(uss)
                print(f"round {round_no} {name}: seq {report['seq']:.1f} us, flight {results[name]['flight'][-1]:.2f} us"
                      f"{', emit %.1f us' % report['emit'] if 'emit' in report else ''}, load {paint:.0f} ms, "
                      f"USS {uss / 1024:.1f} MiB, CPU {report['cpu']:.0f} ms", flush=True)
    load_end = os.getloadavg()

    med = {name: {k: (statistics.median(v) if v else None) for k, v in rows.items()} for name, rows in results.items()}
    floor = med["floor"]
    print()
    print(f"rounds {args.rounds}; load average at start {load_start[0]:.1f}, at end {load_end[0]:.1f} "
          f"({os.cpu_count()} cores)")
    header = "| path | floor |" + "".join(f" {name} |" for name, _ in shells)
    print(header)
    print("|---|---|" + "---|" * len(shells))
    rows = [("sequential call of `plugin:app|version`, us per call", "seq", "seq", "{:.1f}"),
            ("5,000 calls in flight, us per call", "flight", "flight", "{:.2f}"),
            ("emit to a listener in the same page, us per event", "emit", "seq", "{:.1f}"),
            ("start to load-finished of the loading page, ms", "paint", "paint", "{:.0f}"),
            ("UI process USS on the loading page, MiB", "uss", "uss", "{:.1f}"),
            ("CPU time of a call run, UI and web processes, ms (the floor runs no events)", "cpu", "cpu", "{:.0f}")]
    for title, key, floor_key, fmt in rows:
        scale = (1 / 1024) if key == "uss" else 1
        base = floor[floor_key]
        cells = []
        for name, _ in shells:
            value = med[name][key]
            cells.append(f" {fmt.format(value * scale)} ({value / base:.2f} x) |" if value is not None else " - |")
        print(f"| {title} | {fmt.format(base * scale)} |" + "".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
