#!/usr/bin/env python3
"""One shell per user, whatever was left or planted where its guard lives, whatever is tidied
away under it while it runs, and whatever other processes of the user do to its socket.

For each arrangement of the guard's folder (a folder of the wrong mode, the folder or its lock
file planted as a link, a read-only runtime folder, a runtime folder without inodes, no runtime
folder at all), and with the lock files deleted or replaced while the first shell runs, the
real shell starts with the stand-in backend, a second launch hands over and exits 0, only one
backend ever runs, nothing is made through a link, and a clean exit leaves no socket file
behind. An arrangement that cannot be made on this machine is reported as a skip.

A runtime folder made after the first start does not let the next launch run as a second
instance: it hands over and exits.

Then a running shell is beset by peers that keep connections to its socket open without
sending, or that send a megabyte of brackets: a flagged second launch still hands over and
exits 0.
"""
import errno
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, NotRunHere, ProcessGroup, check, fresh_work, kill_left, own_run_folder,  # noqa: E402
                         read_jsonl, run_script, start_display, stop, wait_until)

IDENTIFIER = "com.dornix"


class Case:
    def __init__(self, work, display_env, name):
        self.name = name
        self.work = os.path.join(work, name)
        xdg = fresh_work(self.work)
        self.runtime = xdg["XDG_RUNTIME_DIR"]
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home, mode=0o700)
        self.elsewhere = os.path.join(self.work, "elsewhere")
        os.makedirs(self.elsewhere, mode=0o700)
        self.report = os.path.join(self.work, "report.jsonl")
        script = os.path.join(self.work, "script.json")
        with open(script, "w") as f:
            json.dump({}, f)
        env = {k: v for k, v in display_env.items() if not k.startswith("KELDA_AGENT_")}
        env.update(xdg, HOME=self.home,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.work, "no-system-bus"),
                   DORNIX_TEST_BACKEND_SCRIPT=script, DORNIX_TEST_BACKEND_REPORT=self.report)
        self.env = env
        self.cleanups = []

    def guard_folders(self):
        return [os.path.join(self.runtime, IDENTIFIER), os.path.join(self.home, ".local", "state", IDENTIFIER)]

    def lock_files(self):
        """Where lock files were kept: beside the socket and in the data folder."""
        return [os.path.join(self.runtime, IDENTIFIER, "instance.lock"),
                os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "instance.lock")]

    def backends(self):
        return [e for e in read_jsonl(self.report) if e.get("event") == "pid"]


def plant_nothing(case):
    return True


def plant_open_folder(case):
    os.mkdir(case.guard_folders()[0])
    os.chmod(case.guard_folders()[0], 0o755)
    return True


def plant_folder_link(case):
    os.symlink(case.elsewhere, case.guard_folders()[0])
    return True


def plant_lock_link(case):
    folder = case.guard_folders()[0]
    os.mkdir(folder, 0o700)
    target = os.path.join(case.elsewhere, "target")
    open(target, "w").close()
    os.symlink(target, os.path.join(folder, "instance.lock"))
    return True


def plant_read_only_runtime(case):
    # Root writes through any mode, so a read-only mount shows it there.
    if os.geteuid() == 0:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", case.runtime],
                              capture_output=True)
        if done.returncode != 0:
            return False
        case.cleanups.append(lambda: subprocess.run(["umount", case.runtime], capture_output=True))
        return True
    os.chmod(case.runtime, 0o500)
    case.cleanups.append(lambda: os.chmod(case.runtime, 0o700))
    return True


def plant_no_runtime(case):
    case.env.pop("XDG_RUNTIME_DIR")
    return True


def plant_runtime_without_inodes(case):
    """The guard's folder and lock file of an earlier run, then every inode of the runtime
    folder's file system taken: the socket cannot be made there."""
    if os.geteuid() != 0:
        return False
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=32,mode=0700", "tmpfs", case.runtime],
                          capture_output=True)
    if done.returncode != 0:
        return False
    case.cleanups.append(lambda: subprocess.run(["umount", case.runtime], capture_output=True))
    os.mkdir(case.guard_folders()[0], 0o700)
    open(os.path.join(case.guard_folders()[0], "instance.lock"), "w").close()
    for i in range(64):
        try:
            open(os.path.join(case.runtime, f"filler-{i}"), "x").close()
        except OSError as e:
            check(e.errno == errno.ENOSPC, f"filling the runtime folder: {e}")
            return True
    raise Failure("the runtime folder's inodes did not run out")


def delete_lock_files(case):
    for path in case.lock_files():
        if os.path.lexists(path):
            os.remove(path)


def replace_lock_files(case):
    delete_lock_files(case)
    for path in case.lock_files():
        if os.path.isdir(os.path.dirname(path)):
            with open(path, "w") as f:
                f.write("new")


# Each: its name, what is arranged before the first start, what is done while it runs.
CASES = [
    ("nothing planted", plant_nothing, None),
    ("folder of mode 0755", plant_open_folder, None),
    ("folder planted as a link", plant_folder_link, None),
    ("lock file planted as a link", plant_lock_link, None),
    ("read-only runtime folder", plant_read_only_runtime, None),
    ("runtime folder without inodes", plant_runtime_without_inodes, None),
    ("no runtime folder", plant_no_runtime, None),
    ("lock files deleted while it runs", plant_nothing, delete_lock_files),
    ("lock files replaced while it runs", plant_nothing, replace_lock_files),
]


def start_first(group, args, case):
    first = group.popen([os.path.join(args.bin, "dornix")], env=case.env, stdin=subprocess.DEVNULL,
                        stdout=open(os.path.join(case.work, "stdout.txt"), "wb"),
                        stderr=open(os.path.join(case.work, "stderr.txt"), "wb"))
    wait_until(lambda: case.backends() or first.poll() is not None, 40, what="the backend to start")
    check(first.poll() is None, f"the first launch ended with {first.returncode}")
    return first


def second_launch(group, args, case, name="second"):
    """A flagged second launch; its exit code and how long it took."""
    started = time.monotonic()
    second = group.popen([os.path.join(args.bin, "dornix"), "--assistant"], env=case.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(case.work, f"{name}.txt"), "wb"))
    try:
        code = second.wait(timeout=30)
    except subprocess.TimeoutExpired:
        second.kill()
        second.wait(timeout=10)
        raise Failure("the second launch kept running beside the first")
    return code, time.monotonic() - started


def end_case(case, first):
    if first is not None and first.poll() is None:
        first.kill()
        first.wait(timeout=10)
    for event in case.backends():
        kill_left([event["pid"], *event["children"]], event.get("start_ticks", {}))
    for cleanup in case.cleanups:
        cleanup()


def check_case(group, args, display_env, name, plant, while_running):
    case = Case(args.work, display_env, name.replace(" ", "-"))
    first = None
    try:
        if not plant(case):
            raise NotRunHere("cannot be arranged here")
        first = start_first(group, args, case)
        if while_running:
            while_running(case)
        for launch in ("second", "third"):
            code, _ = second_launch(group, args, case, launch)
            check(code == 0, f"the {launch} launch exited with {code}")
        time.sleep(1.0)  # a second backend would have reported by now
        check(len(case.backends()) == 1, f"{len(case.backends())} backends started")
        check(first.poll() is None, f"the first instance ended ({first.returncode}) after the second launch")
        check(os.listdir(case.elsewhere) in ([], ["target"]), f"made through a link: {os.listdir(case.elsewhere)}")
        if os.path.exists(os.path.join(case.elsewhere, "target")):
            check(os.path.getsize(os.path.join(case.elsewhere, "target")) == 0, "a link's target was written")
        sockets = [f for f in case.guard_folders() if os.path.exists(os.path.join(f, "instance.sock"))]
        check(len(sockets) == 1, f"guard sockets while running: {sockets}")
        check(not os.path.islink(sockets[0]) and (os.stat(sockets[0]).st_mode & 0o777) == 0o700,
              f"guard folder {sockets[0]} is a link or not private")

        code = stop(first, 30)
        check(code == 0, f"exit code {code}")
        left = [f for f in case.guard_folders() if os.path.lexists(os.path.join(f, "instance.sock"))]
        check(not left, f"the clean exit left its socket file in {left}")
    finally:
        end_case(case, first)


def check_runtime_folder_made_later(group, args, display_env):
    """A start from a remote shell before the session made the runtime folder, then a launch
    once it exists: the launch hands over to the first instance and exits."""
    case = Case(args.work, display_env, "runtime-folder-made-later")
    later = os.path.join(case.runtime, "later")
    case.env["XDG_RUNTIME_DIR"] = later
    first = None
    try:
        first = start_first(group, args, case)
        # The toolkit's settings client inside the shell may have made it already.
        os.makedirs(later, mode=0o700, exist_ok=True)
        code, _ = second_launch(group, args, case)
        check(code == 0, f"the launch after the runtime folder was made exited with {code}")
        check(len(case.backends()) == 1, f"{len(case.backends())} backends started")
        check(first.poll() is None, f"the first instance ended ({first.returncode}) after the second launch")
    finally:
        end_case(case, first)


def unread(peer):
    """The bytes a socket has sent that its peer has not read yet."""
    return struct.unpack("i", fcntl.ioctl(peer.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


class ConnectionHolder:
    """Peers that keep connections to the guard's socket open without sending a byte, each
    connecting again as soon as the instance lets it go. Their connects wait for room in the
    backlog, so they take every place that frees before a launch, which only tries now and then."""

    def __init__(self, path, count):
        self.path = path
        self.stop = threading.Event()
        self.open = [False] * count
        self.threads = [threading.Thread(target=self.hold, args=(i,), daemon=True) for i in range(count)]
        for thread in self.threads:
            thread.start()

    def hold(self, i):
        slice_ = struct.pack("ll", 0, 100_000)  # 100 ms, so that the stop is seen
        while not self.stop.is_set():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, slice_)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, slice_)
            try:
                s.connect(self.path)
                self.open[i] = True
                while not self.stop.is_set():
                    try:
                        if s.recv(1) == b"":
                            break  # let go by the instance
                    except (BlockingIOError, socket.timeout):
                        continue
            except OSError:
                pass
            finally:
                self.open[i] = False
                s.close()

    def count(self):
        return sum(self.open)

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=10)


def check_beset_guard(group, args, display_env, figures):
    case = Case(args.work, display_env, "beset")
    first = None
    try:
        first = start_first(group, args, case)
        path = os.path.join(case.guard_folders()[0], "instance.sock")
        holder = ConnectionHolder(path, 48)
        try:
            wait_until(lambda: holder.count() >= 16, 20, what="16 silent connections")
            code, took = second_launch(group, args, case, "while-held")
        finally:
            holder.close()
        figures.append(f"a launch beside 48 peers holding connections open exited {code} after {took:.2f} s")
        check(code == 0, f"the second launch exited with {code} after {took:.1f} s beside silent connections")

        # Sixteen, each sent but for its last byte, and the last bytes together once the instance
        # has taken in all the rest: it then holds sixteen whole bodies at once, and parsing
        # them one after the other would outlast any launch's patience.
        body = b"[" * (1 << 20)
        message = len(body).to_bytes(4, "big") + body
        peers = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(16)]
        try:
            for peer in peers:
                peer.connect(path)
            # A peer that the instance gives up on meanwhile (it may) fails its sends.
            def send(peer, data):
                try:
                    peer.sendall(data)
                except OSError:
                    pass
            senders = [threading.Thread(target=send, args=(peer, message[:-1]), daemon=True) for peer in peers]
            for sender in senders:
                sender.start()
            for sender in senders:
                sender.join(timeout=20)
            wait_until(lambda: all(unread(peer) == 0 for peer in peers), 20, what="the instance to take in the bodies")
            for peer in peers:
                send(peer, message[-1:])
            code, took = second_launch(group, args, case, "after-brackets")
        finally:
            for peer in peers:
                peer.close()
        figures.append(f"a launch beside sixteen megabytes of brackets exited {code} after {took:.2f} s")
        check(code == 0, f"the second launch exited with {code} after {took:.1f} s beside megabytes of brackets")
        check(first.poll() is None, f"the first instance ended ({first.returncode})")
    finally:
        end_case(case, first)


def checks(args, results):
    args.work = own_run_folder(args.work)
    with ProcessGroup() as group:
        display_env = start_display(group, open(os.path.join(args.work, "xvfb.log"), "wb"))
        for name, plant, while_running in CASES:
            results.run(name, check_case, group, args, display_env, name, plant, while_running)
        results.run("runtime folder made after the first start", check_runtime_folder_made_later, group, args,
                    display_env)
        results.run("beset guard", check_beset_guard, group, args, display_env, results.figures)


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix", "dornix-backend"), clean=True))
