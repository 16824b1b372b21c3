#!/usr/bin/env python3
"""The backend's tree ends once its keeper was killed, and the next start ends what a killed
keeper and a killed shell left.

The real shell runs the stand-in backend with three children and three daemons (orphans from
the start, in sessions of their own, with an emptied environment). The keeper is killed with
SIGKILL: the backend counts as ended, so no process of its tree may survive while the shell
goes on, and the shell still quits normally. Once with a backend that ends when its input
closes, once with one that ignores that. Then the shell is stopped so that it cannot react,
its keeper and then the shell itself are killed, which leaves the tree running in its cgroup:
the next start ends that tree and removes its cgroup before its own backend starts, and one
backend runs.

The tree outlives its keeper only in a cgroup of the user's own; where this machine gives the
user none, the shell cannot hold the tree once the keeper is gone and the test reports a skip.
"""
import glob
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (NotRunHere, ProcessGroup, TimedOut, check, own_run_folder, pid_alive, proc_stat,  # noqa: E402
                         run_script, stop, wait_until)
from test_startup import Display, Run  # noqa: E402
from test_supervision import end_all, name_of, parent_of, tree_of, wait_gone  # noqa: E402

TREE = {"spawn_children": 3, "daemons": 3, "daemon_clear_env": True}


def own_cgroup_of_the_user():
    """(folder, None): the folder of this process's cgroup v2, where the user may make cgroups
    and move processes; (None, why not) otherwise."""
    try:
        with open("/proc/self/cgroup") as f:
            relative = next((line[3:].strip() for line in f if line.startswith("0::")), None)
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split(" - ") for line in f]
    except OSError as error:
        return None, f"cannot read the process's cgroup: {error}"
    if relative is None:
        return None, "no cgroup v2 hierarchy"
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
            return None, f"cannot make a cgroup below {folder}: {error.strerror}"
        os.rmdir(probe)
        if not os.access(os.path.join(folder, "cgroup.procs"), os.W_OK):
            return None, f"cannot move processes out of {folder}"
        return folder, None
    return None, "no cgroup v2 mount for the process's cgroup"


def tree_folders(cgroups, shell_pid):
    return glob.glob(os.path.join(cgroups, f"dornix-tree-{shell_pid}-*"))


def populated(folder):
    try:
        with open(os.path.join(folder, "cgroup.events")) as f:
            return "populated 1" in f.read().split("\n")
    except OSError:
        return False


def check_tree_ends_after_its_keeper(display, group, args, name, script):
    run = Run(display, group, args.work, name, script).start(os.path.join(args.bin, "dornix"))
    try:
        run.wait_event("listening")
        tree = tree_of(run)
        check(len(tree) == 7 and all(pid_alive(pid) for pid in tree), f"tree before the kill {tree}")
        keeper = parent_of(tree[0])
        check(name_of(keeper) == "dornix-keeper", f"the backend's parent is {name_of(keeper)!r}")
        os.kill(keeper, signal.SIGKILL)
        # The backend counts as ended from here on: nothing of its tree runs on, the shell does.
        wait_gone(tree, 10, "once the keeper's death was seen")
        check(run.proc.poll() is None, f"the shell ended ({run.proc.returncode}) with the keeper")
        check(stop(run.proc, 30) == 0, f"exit code {run.proc.returncode}")
    finally:
        end_all(run)


def all_threads_stopped(pid):
    states = [(proc_stat(f"{pid}/task/{tid}") or ["?"])[0] for tid in os.listdir(f"/proc/{pid}/task")]
    return bool(states) and all(state == "T" for state in states)


def start_in(cgroup, run, program):
    """Starts the shell as a member of `cgroup`, whose tree cgroups it then makes there."""
    return run.start("/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup, program)


def remove_cgroup(folder):
    """Removes the case's cgroup once its last member has left (an ended process leaves it a
    moment after its parent saw it end)."""
    def removed():
        for sub in glob.glob(os.path.join(folder, "dornix-tree-*")):
            try:
                os.rmdir(sub)
            except OSError:
                pass
        try:
            os.rmdir(folder)
        except FileNotFoundError:
            return True
        except OSError:
            return False
        return True
    try:
        wait_until(removed, 10, what=f"{folder} to empty")
    except TimedOut as error:
        print(f"left behind: {error}", file=sys.stderr)


def check_next_start_ends_what_a_killed_keeper_and_shell_left(display, group, args, parent):
    # A backend that ends when its input closes would end with the shell by itself.
    script = dict(TREE, ignore_stdin=True)
    # Any shell that starts beside this test ends the trees that ended shells left in its own
    # cgroup: both shells of this case run in a cgroup apart, which no other start sweeps.
    cgroups = os.path.join(parent, f"dornix-e2e-{os.getpid()}")
    os.mkdir(cgroups)
    first = start_in(cgroups, Run(display, group, args.work, "killed-both", script), os.path.join(args.bin, "dornix"))
    second = None
    try:
        first.wait_event("listening")
        tree = tree_of(first)
        check(len(tree) == 7 and all(pid_alive(pid) for pid in tree), f"tree before the kills {tree}")
        keeper = parent_of(tree[0])
        check(name_of(keeper) == "dornix-keeper", f"the backend's parent is {name_of(keeper)!r}")
        folders = tree_folders(cgroups, first.proc.pid)
        check(len(folders) == 1, f"the shell's tree cgroups {folders}")
        # Stopped, the shell cannot end the tree on the keeper's death before it is killed too.
        first.proc.send_signal(signal.SIGSTOP)
        # The signal only starts the stop: one thread takes it and stops the others, which run
        # on until then, and one of them would end the tree on the keeper's death.
        wait_until(lambda: all_threads_stopped(first.proc.pid), 10, what="every thread of the shell to stop")
        os.kill(keeper, signal.SIGKILL)
        first.proc.kill()
        first.proc.wait(timeout=10)
        check(all(pid_alive(pid) for pid in tree),
              f"the tree did not outlive both: {[pid for pid in tree if not pid_alive(pid)]} of {tree} ended")
        check(populated(folders[0]), f"{folders[0]} is not populated after both were killed")

        second = start_in(cgroups, Run(display, group, args.work, "after-killed-both", script),
                          os.path.join(args.bin, "dornix"))
        second.wait_event("listening")
        wait_gone(tree, 5, "the next start")
        wait_until(lambda: not os.path.exists(folders[0]), 5, what=f"{folders[0]} to be removed")
        new_tree = tree_of(second)
        check(all(pid_alive(pid) for pid in new_tree), f"the next start's tree {new_tree} is not whole")
        check(len(tree_folders(cgroups, second.proc.pid)) == 1, "the next start runs one backend tree")
        check(stop(second.proc, 30) == 0, f"exit code {second.proc.returncode}")
    finally:
        for run in (first, second):
            if run is not None:
                end_all(run)
        remove_cgroup(cgroups)


def checks(args, results):
    cgroups, why_not = own_cgroup_of_the_user()
    if why_not is not None:
        raise NotRunHere(f"the tree cannot outlive its keeper here: {why_not}")
    args.work = own_run_folder(args.work)
    cases = (("ends-with-its-input", TREE), ("ignores-its-input", dict(TREE, ignore_stdin=True)))
    with ProcessGroup() as group:
        display = Display(args.work, group)
        for name, script in cases:
            results.run(name, check_tree_ends_after_its_keeper, display, group, args, name, script)
        results.run("killed keeper and shell", check_next_start_ends_what_a_killed_keeper_and_shell_left, display,
                    group, args, cgroups)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix", "dornix-backend", "dornix-keeper"),
                        clean=True))
