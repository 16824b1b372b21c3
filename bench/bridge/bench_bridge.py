#!/usr/bin/env python3
"""Side-by-side benchmark of the page bridge under Xvfb: a bare WebKitGTK window whose
default-world script-message handler answers at once (the floor) against the shell's bridge on
its real GTK window system, in alternated rounds of one run, every program pinned to the same cores.

  bench_bridge.py --floor BUILD/bench/bridge-floor --shell now=BUILD/bench/bridge-shell-host
                  [--shell before=OTHER/bridge-shell-host] [--rounds 7] [--cpus 6,7] [--source SRC]

Rows, each with its minimum, median and maximum over the rounds and its ratio to the floor
measured in the same round: a sequential call of plugin:app|version; 5,000 calls in flight (per
call); an emit to a listener in the same page (against one floor call); the CPU time that the UI
and web processes spent on the sequential and in-flight calls (per call; the UI process alone
too); start to first paint of a small page (its second animation frame, told to the server by
a fetch); start to the loading page's load-finished; the UI process's unique set size (USS) on
the loading page. The goals are ratios to the floor. Prints the machine's load (the 1-minute
load average and the cores' busy share while the round ran) beside each round, and at start and
end.
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE = r"""<!doctype html><html><body><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const floor = q.get("mode") === "floor";
  const seq = +q.get("seq"), flight = +q.get("flight"), events = +q.get("events");
  const run = q.get("run");
  const out = {run};
  const now = () => performance.now();
  const mark = (at) => fetch("/mark?run=" + run + "&at=" + at);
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
    await mark("start");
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
    await mark("end");
    out.calls = seq + 3 * flight;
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

# Painted once its second animation frame comes: the first one's content is then on screen.
PAINT = r"""<!doctype html><html><body style="background:#246"><h1>Dornix</h1><script>
requestAnimationFrame(() => requestAnimationFrame(() => fetch("/painted?run=" + new URLSearchParams(location.search).get("run"))));
</script></body></html>"""

# Goals as ratios to the floor: (row key, floor row key, most allowed).
GOALS = {"seq": ("seq", 0.9), "flight": ("flight", 0.3), "emit": ("seq", 1.0), "cpu": ("cpu", 0.6),
         "paint": ("paint", 1.05), "uss": ("uss", 1.10)}
ROWS = [("sequential call of `plugin:app|version`, us", "seq", "{:.1f}"),
        ("5,000 calls in flight, us per call", "flight", "{:.2f}"),
        ("emit to a listener in the same page, us (floor: one call)", "emit", "{:.1f}"),
        ("CPU of the calls, UI + web processes, us per call", "cpu", "{:.1f}"),
        ("CPU of the calls, UI process alone, us per call", "cpu_ui", "{:.1f}"),
        ("start to first paint, ms", "paint", "{:.0f}"),
        ("start to load-finished of the loading page, ms", "load", "{:.0f}"),
        ("UI process USS on the loading page, MiB", "uss", "{:.1f}")]


def uss_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def cpu_ms(root):
    """User and system time of `root`, and of `root` with every process below it, in ms."""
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
    tick = 1000 / os.sysconf("SC_CLK_TCK")
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += stats.get(pid, (0, 0))[1]
        todo.extend(child for child, (ppid, _) in stats.items() if ppid == pid)
    return stats.get(root, (0, 0))[1] * tick, total * tick


def end(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class Painted:
    """When each run's page told the server that it was painted (CLOCK_MONOTONIC, ns)."""

    def __init__(self):
        self.seen, self.lock = {}, threading.Lock()

    def page(self, query):
        with self.lock:
            self.seen.setdefault(query.get("run"), time.monotonic_ns())
        return "ok"


def busy_share():
    """Busy and total jiffies of all cores, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


class Marks:
    """The CPU times sampled when a page reaches a mark, while it waits for the answer."""

    def __init__(self):
        self.pids, self.seen, self.lock = {}, {}, threading.Lock()

    def page(self, query):
        with self.lock:
            pid = self.pids.get(query.get("run"))
        if pid is not None:
            sample = cpu_ms(pid)
            with self.lock:
                self.seen[(query["run"], query.get("at"))] = sample
        return "ok"


def call_run(argv, server, marks, env, run_id, log):
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=log)
    with marks.lock:
        marks.pids[run_id] = proc.pid
    try:
        report = server.wait_report(lambda r: r.get("run") == run_id, 300, f"the report of {run_id}")
        if "error" in report:
            raise SystemExit(f"{run_id}: {report['error']}")
        with marks.lock:
            (ui0, all0), (ui1, all1) = marks.seen[(run_id, "start")], marks.seen[(run_id, "end")]
        report["cpu"] = (all1 - all0) * 1000 / report["calls"]
        report["cpu_ui"] = (ui1 - ui0) * 1000 / report["calls"]
        return report
    finally:
        end(proc)


def loading_run(argv, env, log):
    start = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("loaded "):
            raise RuntimeError(f"{argv[-2]}: no load reported ({line!r})")
        paint_ms = (int(line.split()[1]) - start) / 1e6
        time.sleep(2.0)  # let the page settle before reading memory
        return paint_ms, uss_kib(proc.pid)
    finally:
        end(proc)


def paint_run(argv, painted, run_id, env, log):
    start = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with painted.lock:
                at = painted.seen.get(run_id)
            if at is not None:
                return (at - start) / 1e6
            if proc.poll() is not None:
                raise RuntimeError(f"{argv[-1]}: ended ({proc.returncode}) before its page was painted")
            time.sleep(0.001)
        raise RuntimeError(f"{argv[-1]}: not painted within 120 s")
    finally:
        end(proc)


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor", required=True)
    parser.add_argument("--shell", action="append", required=True, help="NAME=PATH of a bridge-shell-host")
    parser.add_argument("--source", default=os.path.normpath(os.path.join(HERE, "..", "..")))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seq", type=int, default=2000)
    parser.add_argument("--flight", type=int, default=5000)
    parser.add_argument("--events", type=int, default=1000)
    available = sorted(os.sched_getaffinity(0))
    parser.add_argument("--cpus", default=",".join(map(str, available[-2:])),
                        help="the cores every measured program runs on (default: the last two)")
    parser.add_argument("--work", default="/tmp/dornix-bench-bridge")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tests", "support"))
    from e2e_support import ProcessGroup, TestServer, fresh_work, start_display

    shells = [tuple(s.split("=", 1)) for s in args.shell]
    programs = [("floor", args.floor)] + shells
    pin = ["taskset", "-c", args.cpus]
    os.makedirs(args.work, exist_ok=True)
    xdg = fresh_work(args.work)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    loading_page = os.path.join(args.source, "loading-dist", "index.html")
    keys = ["seq", "flight", "emit", "cpu", "cpu_ui", "paint", "load", "uss"]
    results = {name: {k: [] for k in keys} for name, _ in programs}
    marks, painted = Marks(), Painted()
    load_start = os.getloadavg()
    loads = []
    pages = {"/bench.html": PAGE, "/mark": marks.page, "/paint.html": PAINT, "/painted": painted.page}
    with ProcessGroup() as group, TestServer(pages) as server:
        env = start_display(group, log, **xdg)
        for round_no in range(args.rounds):
            busy0 = busy_share()
            order = programs[round_no % len(programs):] + programs[:round_no % len(programs)]
            for name, path in order:
                run_id = f"{name}-{round_no}"
                query = f"mode={'floor' if name == 'floor' else 'shell'}&run={run_id}&seq={args.seq}" \
                        f"&flight={args.flight}&events={args.events}"
                report = call_run(pin + [path, server.url("/bench.html") + "?" + query], server, marks, env, run_id,
                                  log)
                row = results[name]
                row["seq"].append(report["seq"])
                row["flight"].append(statistics.median(report["flight"]))
                row["cpu"].append(report["cpu"])
                row["cpu_ui"].append(report["cpu_ui"])
                if "emit" in report:
                    row["emit"].append(report["emit"])
                paint = paint_run(pin + [path, server.url("/paint.html") + "?run=" + run_id], painted, run_id, env, log)
                row["paint"].append(paint)
                argv = pin + ([path, "--page", loading_page] if name == "floor" else [path, "--loading"])
                loaded, uss = loading_run(argv, env, log)
                row["load"].append(loaded)
                row["uss"].append(uss / 1024)
                print(f"round {round_no} {name}: seq {report['seq']:.1f} us, flight {row['flight'][-1]:.2f} us"
                      f"{', emit %.1f us' % report['emit'] if 'emit' in report else ''}, "
                      f"CPU {report['cpu']:.1f} us/call (UI {report['cpu_ui']:.1f}), paint {paint:.0f} ms, "
                      f"load {loaded:.0f} ms, USS {uss / 1024:.1f} MiB", flush=True)
            busy1 = busy_share()
            loads.append((os.getloadavg()[0], (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1])))
            print(f"round {round_no}: load average {loads[-1][0]:.1f}, cores busy {100 * loads[-1][1]:.0f} %",
                  flush=True)
    load_end = os.getloadavg()

    floor = results["floor"]
    print()
    print(f"rounds {args.rounds}, alternated; every program on cores {args.cpus}; load average (1/5/15 min) "
          f"at start {load_start[0]:.1f}/{load_start[1]:.1f}/{load_start[2]:.1f}, at end "
          f"{load_end[0]:.1f}/{load_end[1]:.1f}/{load_end[2]:.1f} ({os.cpu_count()} cores)")
    print("load average per round: " + ", ".join(f"{a:.1f}" for a, _ in loads) + "; cores busy per round: " +
          ", ".join(f"{100 * b:.0f} %" for _, b in loads))
    print("each cell: median [min-max] over the rounds; a ratio is taken within each round")
    print()
    header = "| row | goal | floor |" + "".join(f" {name} | {name} / floor |" for name, _ in shells)
    print(header)
    print("|---|---|---|" + "---|---|" * len(shells))
    for title, key, fmt in ROWS:
        floor_key, most = GOALS.get(key, (key, None))
        cells = []
        for name, _ in shells:
            values = results[name][key]
            if not values:
                cells.append(" - | - |")
                continue
            ratios = [v / f for v, f in zip(values, floor[floor_key])]
            verdict = "" if most is None else (" meets" if statistics.median(ratios) <= most else " MISSES")
            cells.append(f" {spread(values, fmt)} | {spread(ratios, '{:.2f}')}{verdict} |")
        goal = "-" if most is None else f"<= {most:.2f} x"
        base = spread(floor[floor_key], fmt) if key != "emit" else spread(floor["seq"], "{:.1f}")
        print(f"| {title} | {goal} | {base} |" + "".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
