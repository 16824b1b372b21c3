#!/usr/bin/env python3
"""The backend's tree still ends with the shell after its keeper was killed.

The real shell runs the stand-in backend with three children and three daemons (orphans from
the start, in sessions of their own, with an emptied environment); the keeper is killed with
SIGKILL, the shell then quits normally, and no process of the tree may survive. Once with a
backend that ends when its input closes, once with one that ignores that.

The tree outlives its keeper only in a cgroup of the user's own; where this machine gives the
user none, the shell cannot hold the tree once the keeper is gone and the test reports a skip.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import NotRunHere, ProcessGroup, check, own_run_folder, pid_alive, run_script  # noqa: E402
from test_startup import Display, Run  # noqa: E402
from test_supervision import end_all, exit_with, name_of, parent_of, tree_of, wait_gone  # noqa: E402

TREE = {"spawn_children": 3, "daemons": 3, "daemon_clear_env": True}


def own_cgroup_of_the_user():
    """Why this user has no cgroup v2 of their own below the current one (None when it has)."""
    try:
        with open("/proc/self/cgroup") as f:
            relative = next((line[3:].strip() for line in f if line.startswith("0::")), None)
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split(" - ") for line in f]
    except OSError as error:
        return f"cannot read the process's cgroup: {error}"
    if relative is None:
        return "no cgroup v2 hierarchy"
    for fields, rest in (m for m in mounts if len(m) == 2):
        if rest.split()[0] != "cgroup2":
            continue
        root, mount_point = fields.split()[3:5]
        if root != "/" and not relative.startswith(root):
            continue
        folder = mount_point + (relative[len(root):] if root != "/" else relative).rstrip("/")
        probe = os.path.join(folder, f"dornix-probe-{os.getpid()}")
        try:
            os.mkdir(probe)
        except OSError as error:
            return f"cannot make a cgroup below {folder}: {error.strerror}"
        try:
            if not os.path.exists(os.path.join(probe, "cgroup.kill")):
                return "the kernel has no cgroup.kill"
        finally:
            os.rmdir(probe)
        return None
    return "no cgroup v2 mount for the process's cgroup"


def check_tree_ends_after_its_keeper(display, group, args, name, script):
    run = Run(display, group, args.work, name, script).start(os.path.join(args.bin, "dornix"))
    try:
        run.wait_event("listening")
        tree = tree_of(run)
        check(len(tree) == 7 and all(pid_alive(pid) for pid in tree), f"tree before the kill {tree}")
        keeper = parent_of(tree[0])
        check(name_of(keeper) == "dornix-keeper", f"the backend's parent is {name_of(keeper)!r}")
        os.kill(keeper, signal.SIGKILL)
        # The shell goes on; the tree is still there.
        check(run.proc.poll() is None, f"the shell ended ({run.proc.returncode}) with the keeper")
        check(exit_with(run, signal.SIGTERM) == 0, f"exit code {run.proc.returncode}")
        wait_gone(tree, 10, "after the exit that followed the keeper's death")
    finally:
        end_all(run)


def checks(args, results):
    why_not = own_cgroup_of_the_user()
    if why_not is not None:
        raise NotRunHere(f"the tree cannot outlive its keeper here: {why_not}")
    args.work = own_run_folder(args.work)
    cases = (("ends-with-its-input", TREE), ("ignores-its-input", dict(TREE, ignore_stdin=True)))
    with ProcessGroup() as group:
        display = Display(args.work, group)
        for name, script in cases:
            results.run(name, check_tree_ends_after_its_keeper, display, group, args, name, script)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix", "dornix-backend", "dornix-keeper"),
                        clean=True))
