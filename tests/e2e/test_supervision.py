#!/usr/bin/env python3
"""The real shell supervising a scripted stand-in backend, under a private Xvfb and D-Bus session.

Each run sets the backend on one hard case: orphans that end while the backend runs, daemons
with an emptied environment, the shell ended by SIGHUP or killed outright, the keeper killed
while the backend runs on, output lines far over the line bound, a backend that stops reading
its status lines for a while, and a flood of standard-error lines while the shell's own
standard error is not being read.
"""
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, check, kill_left, own_run_folder,  # noqa: E402
                         pid_alive, proc_stat, read_jsonl, run_script, stop, wait_until)
from test_startup import Display, Run, stdin_lines  # noqa: E402

STATUS = "DORNIX_SHELL_KEEP_AWAKE "
MIB = 1 << 20


def start_time(pid):
    """The start time of pid (clock ticks after boot), or None once its entry has gone."""
    fields = proc_stat(pid)
    return None if fields is None else int(fields[19])


def state(pid):
    fields = proc_stat(pid)
    return None if fields is None else fields[0]


def tree_of(run):
    """The backend, its children and its daemons as it reported them."""
    pids = run.wait_event("pid")
    tree = [pids["pid"], *pids["children"]]
    for event in run.events("daemons"):
        tree += event["pids"]
    return tree


def wait_gone(tree, timeout, what):
    try:
        wait_until(lambda: not any(pid_alive(pid) for pid in tree), timeout, interval=0.1)
    except Failure:
        raise Failure(f"{what}: still running {[pid for pid in tree if pid_alive(pid)]}")


def end_all(run):
    """Kills what a failed check may have left: the shell, the backend, its children and daemons."""
    run.end_backend_tree()
    for event in run.events("daemons"):
        kill_left(event["pids"], event.get("start_ticks", {}))


def shell_run(display, group, args, name, script):
    return Run(display, group, args.work, name, script).start(os.path.join(args.bin, "dornix"))


# --- the backend's tree -----------------------------------------------------------------------


def check_orphans_reaped(display, group, args):
    # Twenty helpers that lose their parent at once and end shortly after.
    run = shell_run(display, group, args, "orphans",
                    {"daemons": 20, "daemon_argv": ["sleep", "0.3"], "spawn_children": 1})
    try:
        run.wait_event("listening")
        daemons = run.wait_event("daemons")["pids"]
        check(len(daemons) == 20, f"daemons {daemons}")
        started = {pid: start_time(pid) for pid in daemons}

        def reaped():
            return all(start_time(pid) is None or start_time(pid) != started[pid] for pid in daemons)
        try:
            wait_until(reaped, 20, interval=0.1)
        except Failure:
            zombies = [pid for pid in daemons if start_time(pid) == started[pid] and state(pid) == "Z"]
            raise Failure(f"{len(zombies)} of 20 ended orphans left unreaped: {zombies}")
        tree = tree_of(run)[:2]
        check(all(pid_alive(pid) for pid in tree), f"the backend or its child ended early: {tree}")
        check(stop(run.proc, 30) == 0, f"exit code {run.proc.returncode}")
        wait_gone(tree, 10, "after the exit")
    finally:
        end_all(run)


DAEMONS = {"daemons": 3, "daemon_clear_env": True, "spawn_children": 1}


def check_daemons_end_at_exit(display, group, args):
    run = shell_run(display, group, args, "daemons", DAEMONS)
    try:
        run.wait_event("listening")
        tree = tree_of(run)
        check(len(tree) == 5 and all(pid_alive(pid) for pid in tree), f"tree before the exit {tree}")
        check(stop(run.proc, 30) == 0, f"exit code {run.proc.returncode}")
        wait_gone(tree, 10, "after a normal exit")
    finally:
        end_all(run)


def check_hangup_takes_the_normal_exit(display, group, args):
    run = shell_run(display, group, args, "hangup", DAEMONS)
    try:
        run.wait_event("listening")
        tree = tree_of(run)
        code = stop(run.proc, 30, signal.SIGHUP)
        check(code == 0, f"exit code {code} after SIGHUP")
        wait_gone(tree, 10, "after SIGHUP")
    finally:
        end_all(run)


def check_killed_shell_ends_the_tree(display, group, args):
    # A backend that ignores the end of its input would otherwise outlive the shell for good.
    run = shell_run(display, group, args, "killed", dict(DAEMONS, ignore_stdin=True))
    try:
        run.wait_event("listening")
        tree = tree_of(run)
        check(all(pid_alive(pid) for pid in tree), f"tree before the kill {tree}")
        run.proc.kill()
        run.proc.wait(timeout=10)
        wait_gone(tree, 10, "after the shell was killed")
    finally:
        end_all(run)


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[1])


def name_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def in_tree_cgroup(pid):
    with open(f"/proc/{pid}/cgroup") as f:
        return any(line.startswith("0::") and "/dornix-tree-" in line for line in f)


def check_killed_keeper_is_reaped_and_the_backend_reported_ended(display, group, args):
    # The backend outlives its keeper and keeps the pipes open; the shell must not wait for
    # them to learn that it can no longer watch the backend.
    run = shell_run(display, group, args, "keeper-killed", {"keep_awake_script": ["on"], "spawn_children": 1})
    try:
        run.wait_event("listening")
        backend = run.wait_event("pid")["pid"]
        keeper = parent_of(backend)
        check(name_of(keeper) == "dornix-keeper", f"the backend's parent is {name_of(keeper)!r}")
        wait_until(lambda: len(stdin_lines(run)) >= 2, 30, what="the answer to the keep-awake request")
        answered = len(stdin_lines(run))
        started = start_time(keeper)
        os.kill(keeper, signal.SIGKILL)
        try:
            wait_until(lambda: start_time(keeper) != started, 10, interval=0.1)
        except Failure:
            raise Failure(f"the killed keeper {keeper} is left {state(keeper)!r} while the backend runs")
        if in_tree_cgroup(backend):
            # The tree's own cgroup holds it after its keeper: being reported ended, it is
            # ended then (test_keeper_death), so it cannot be told of the release here.
            wait_until(lambda: not pid_alive(backend), 10, what="the backend to end with its tree")
        else:
            # Reported as ended: the hold is released and the backend, still running, is told so.
            wait_until(lambda: STATUS + "idle" in stdin_lines(run)[answered:], 10, what="the idle status line")
            check(pid_alive(backend), "the backend ended with its keeper, so this case shows nothing")
        check(run.proc.poll() is None, f"the shell ended ({run.proc.returncode}) with the keeper")
        check(stop(run.proc, 30) == 0, f"exit code {run.proc.returncode}")
    finally:
        end_all(run)


# --- output and status lines ------------------------------------------------------------------


def check_overlong_lines(display, group, args):
    # Markers beyond the line bound, and a line that the bound cuts inside a character. The
    # listening marker names a server of its own, which no window may ever reach.
    long_err = "a" + "é" * (3 * MIB // 2)
    decoy = TestServer()
    run = shell_run(display, group, args, "long-lines", {
        "stdout": ["." * MIB + f"KELDA_AGENT_LISTENING port={decoy.port}", "." * MIB + "KELDA_AGENT_KEEP_AWAKE on"],
        "after_listen": ["KELDA_AGENT_KEEP_AWAKE off"],
        "stderr": [long_err, "after the long line"],
    })
    try:
        run.wait_event("listening")
        # "off" comes after the long line on the same stream, so its answer closes the case.
        wait_until(lambda: len(stdin_lines(run)) >= 2, 30, what="the answer to off")
        wait_until(lambda: "[sidecar] after the long line\n" in run.stderr(), 30, what="the echo after the long line")
        time.sleep(0.5)
        check(stdin_lines(run) == [STATUS + "idle"] * 2, f"status lines {[l[:60] for l in stdin_lines(run)]}")
        text = run.stderr()
        check("[keep-awake]" not in text, "a keep-awake marker inside an overlong line was acted on")
        echoed = [line for line in text.split("\n") if line.startswith("[sidecar]")]
        check(len(echoed) == 2, f"{len(echoed)} echo lines for two stderr lines: {[l[:40] for l in echoed]}")
        first = echoed[0]
        check(first.startswith("[sidecar] aéé") and "\ufffd" not in first,
              f"the cut line starts {first[:30]!r} and holds {first.count(chr(0xfffd))} replacement characters")
        check(len(first[len("[sidecar] "):].encode()) <= MIB, f"echoed {len(first.encode())} bytes of one line")
        check(echoed[1] == "[sidecar] after the long line", f"second echo {echoed[1][:60]!r}")
        # Windows made for the decoy's port would stay there: these pages come from the backend.
        wait_until(lambda: {e["page"].get("window") for e in run.events("page")} >= {"mascot", "assistant"}, 60,
                   interval=0.2, what="the floating windows' pages at the backend's port")
        with decoy._lock:
            seen = list(decoy.requests)
        check(not seen, f"a listening marker inside an overlong line led windows to its port: {seen}")
    finally:
        decoy.close()
        end_all(run)


def check_status_lines_wait_for_a_slow_reader(display, group, args):
    # About 87 KB of answers: more than the pipe holds while the backend reads nothing.
    count = 3000
    run = shell_run(display, group, args, "slow-reader", {
        "stdin_pause_ms": 5000, "keep_awake_script": ["off"] * count, "keep_awake_interval_ms": 0,
    })
    try:
        run.wait_event("listening")
        try:
            wait_until(lambda: len(stdin_lines(run)) >= count + 1, 60, interval=0.2)
        except Failure:
            pass
        time.sleep(0.5)
        lines = stdin_lines(run)
        wrong = [line for line in lines if line != STATUS + "idle"]
        check(len(lines) == count + 1 and not wrong,
              f"the backend received {len(lines)} of {count + 1} status lines, {len(wrong)} of them garbled")
    finally:
        end_all(run)


def check_flood_is_held_by_the_pipe(display, group, args):
    flood_line = "flood 0123456789abcdefghijklmnopqrstuvwxyz"
    total = 16 * MIB
    run = Run(display, group, args.work, "flood", {"stderr_flood_bytes": total, "stderr_flood_line": flood_line})
    run.stderr_path = os.path.join(run.work, "stderr.txt")
    # The shell's standard error is a pipe that nobody reads until the backend stands still.
    read_end, write_end = os.pipe()
    run.proc = group.popen([os.path.join(args.bin, "dornix")], env=run.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    echoed = [0]
    marker = ("[sidecar] " + flood_line + "\n").encode()
    draining = threading.Event()

    def drain():
        draining.wait()
        tail = b""
        with open(run.stderr_path, "wb") as log:
            while True:
                chunk = os.read(read_end, 1 << 20)
                if not chunk:
                    return
                data = tail + chunk
                cut = data.rfind(b"\n") + 1
                echoed[0] += data[:cut].count(marker)
                log.write(data[:cut].replace(marker, b""))
                tail = data[cut:]
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        run.wait_event("listening")

        def progress():
            return max([e["written"] for e in run.events("flood")] + [0])
        last, since = -1, time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not run.events("flood-done"):
            now = progress()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since > 2:
                break
            time.sleep(0.1)
        check(not run.events("flood-done"), "the whole flood went into the shell while its output was not read")
        check(last < 8 * MIB, f"the backend wrote {last} bytes while the shell's output was not read")
        draining.set()
        done = run.wait_event("flood-done", timeout=120)
        wait_until(lambda: echoed[0] >= done["lines"], 120, interval=0.2,
                   what=f"{done['lines']} echoed flood lines (have {echoed[0]})")
        time.sleep(0.3)
        check(echoed[0] == done["lines"], f"{echoed[0]} flood lines echoed of {done['lines']}")
        check(stop(run.proc, 30) == 0, f"exit code {run.proc.returncode}")
    finally:
        draining.set()
        end_all(run)
        reader.join(timeout=10)
        os.close(read_end)


# ------------------------------------------------------------------------------------------------


def checks(args, results):
    args.work = own_run_folder(args.work)
    with ProcessGroup() as group:
        display = Display(args.work, group)
        for fn in (check_orphans_reaped, check_daemons_end_at_exit, check_hangup_takes_the_normal_exit,
                   check_killed_shell_ends_the_tree, check_killed_keeper_is_reaped_and_the_backend_reported_ended,
                   check_overlong_lines, check_status_lines_wait_for_a_slow_reader, check_flood_is_held_by_the_pipe):
            results.run(fn.__name__, fn, display, group, args)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix", "dornix-backend", "dornix-keeper"),
                        clean=True))
