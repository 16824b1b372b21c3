#!/usr/bin/env python3
"""A shell in a PID namespace of its own leaves the backend tree of another shell alone.

Two shells share one cgroup folder, one of them started under `unshare -p -f --mount-proc`:
process ids and start times mean something else on either side. The first shell's backend
runs with children and daemons; the second starts, which ends the trees that ended shells
left in that folder, and once its own backend has started (so that ending is done) every
process of the first shell's tree still runs, and still does 5 s later. Once with the shell
outside first, once with the shell inside first.

Where the user has no cgroup of their own, or no PID namespace can be made, the test reports
a skip.
"""
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (NotRunHere, ProcessGroup, check, own_run_folder, pid_alive, run_script,  # noqa: E402
                         start_ticks, wait_until)
from test_keeper_death import own_cgroup_of_the_user, populated, remove_cgroup  # noqa: E402
from test_startup import Display, Run  # noqa: E402
from test_supervision import end_all  # noqa: E402

TREE = {"spawn_children": 2, "daemons": 2, "daemon_clear_env": True}
UNSHARE = ("unshare", "-p", "-f", "--mount-proc", "--kill-child")
# How long the other shell's tree must go on running after the second start.
WATCH = 5.0


def start(cgroups, run, program, in_namespace):
    """Starts the shell as a member of `cgroups`, in a PID namespace of its own when asked; the
    namespace ends with the unshare process."""
    argv = [*UNSHARE, program] if in_namespace else [program]
    return run.start("/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroups, *argv)


def trees(cgroups):
    return set(glob.glob(os.path.join(cgroups, "dornix-tree-*")))


def members(folder):
    """The processes of a tree's cgroup, with their start times, as this namespace sees them."""
    with open(os.path.join(folder, "cgroup.procs")) as f:
        pids = [int(word) for word in f.read().split()]
    return {pid: start_ticks(pid) for pid in pids}


def still_running(tree):
    return [pid for pid, ticks in tree.items() if not pid_alive(pid) or start_ticks(pid) != ticks]


def finish(run, in_namespace):
    if run is None or run.proc is None:
        return
    if in_namespace:
        # Its reported process ids are the namespace's: the namespace ends with unshare.
        run.proc.kill()
        run.proc.wait(timeout=10)
    else:
        end_all(run)


def check_one_order(display, group, args, parent, first_inside):
    cgroups = os.path.join(parent, f"dornix-e2e-ns-{os.getpid()}-{int(first_inside)}")
    os.mkdir(cgroups)
    dornix = os.path.join(args.bin, "dornix")
    order = ("inside", "outside") if first_inside else ("outside", "inside")
    first = second = None
    try:
        first = start(cgroups, Run(display, group, args.work, f"first-{order[0]}", TREE), dornix, first_inside)
        first.wait_event("listening")
        folders = trees(cgroups)
        check(len(folders) == 1, f"the first shell's tree cgroups {folders}")
        folder = next(iter(folders))
        # The keeper, the backend, its children and its daemons.
        whole = 2 + TREE["spawn_children"] + TREE["daemons"]

        def whole_tree():
            found = members(folder)
            return found if len(found) == whole else None
        tree = wait_until(whole_tree, 10, what=f"the whole tree in {folder}")

        second = start(cgroups, Run(display, group, args.work, f"second-{order[1]}", TREE), dornix, not first_inside)
        # Its backend starts only after the start-up has ended what ended shells left.
        second.wait_event("listening")
        deadline = time.monotonic() + WATCH
        while True:
            gone = still_running(tree)
            check(not gone, f"the {order[0]} shell's tree lost {gone} of {sorted(tree)} to the {order[1]} start")
            check(populated(folder), f"{folder} was emptied")
            check(len(trees(cgroups)) == 2, f"tree cgroups while both run {trees(cgroups)}")
            check(first.proc.poll() is None, f"the first shell ended ({first.proc.returncode})")
            if time.monotonic() >= deadline:
                break
            time.sleep(0.1)
    finally:
        for run, inside in ((second, not first_inside), (first, first_inside)):
            finish(run, inside)
        remove_cgroup(cgroups)


def can_unshare():
    try:
        done = subprocess.run([*UNSHARE, "true"], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"cannot run unshare: {error}"
    if done.returncode != 0:
        return f"cannot make a PID namespace: {done.stderr.decode(errors='replace').strip()}"
    return None


def checks(args, results):
    parent, why_not = own_cgroup_of_the_user()
    if why_not is not None:
        raise NotRunHere(f"no cgroup of the user's own here: {why_not}")
    why_not = can_unshare()
    if why_not is not None:
        raise NotRunHere(why_not)
    args.work = own_run_folder(args.work)
    with ProcessGroup() as group:
        display = Display(args.work, group)
        for first_inside in (False, True):
            name = "inside first, then outside" if first_inside else "outside first, then inside"
            results.run(name, check_one_order, display, group, args, parent, first_inside)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon", "unshare"),
                        programs=("dornix", "dornix-backend", "dornix-keeper"), clean=True))
