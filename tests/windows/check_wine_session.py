#!/usr/bin/env python3
"""Checks, under ctest, that no test's output is the wine server's or wine's session programs'.

Wine hands every process it starts the unix standard error of the program that started it. The
wine server and the session's programs (services, devices, the desktop) outlive the tests:
started from a test, they keep that test's output open, and ctest waits on it until the last
wine program of the run ends, past the test's time-out in a long run. tools/test-windows.sh
starts them before ctest with an output of their own; this fails when a run did not.

  check_wine_session.py      (run by ctest, its parent; WINEPREFIX names the run's prefix)
"""
import os
import sys
import unittest


def pipes_of(pid, fds=None):
    """The pipe inodes among the process's open descriptors (those in `fds`, else all)."""
    out = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return out
    for name in names:
        if fds is not None and int(name) not in fds:
            continue
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("pipe:["):
            out.add(target)
    return out


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def prefix_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(b"WINEPREFIX="):
                    return os.path.realpath(item[len(b"WINEPREFIX="):].decode())
    except OSError:
        pass
    return None


# What wine starts for the session by itself: the programs a test starts (cmd.exe, a
# console's host) are the test's and end with it.
SESSION_PROGRAMS = ("services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe")


def wine_own_processes(prefix):
    """(pid, name) of the wine server and wine's session programs serving `prefix`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")]
            exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            continue
        # A program's unix command line is its Windows one.
        program = argv[0].lower()
        if program.startswith("c:\\windows\\system32\\"):
            program = program[len("c:\\windows\\system32\\"):]
        ours = (exe.startswith("wineserver") or program in SESSION_PROGRAMS or
                (program == "explorer.exe" and len(argv) > 1 and argv[1].startswith("/desktop")))
        if ours and prefix_of(pid) == prefix:
            found.append((pid, exe if exe.startswith("wineserver") else argv[0]))
    return found


class WineSession(unittest.TestCase):
    def test_wine_processes_do_not_hold_the_tests_output(self):
        prefix = os.path.realpath(os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine"))
        # The tests' pipes: ctest's, less those it has from above (a log it writes to).
        ctest = os.getppid()
        test_pipes = pipes_of(ctest) - pipes_of(parent_of(ctest))
        own = wine_own_processes(prefix)
        self.assertTrue(
            any(name.startswith("wineserver") for _, name in own),
            f"no wine server runs for {prefix}: the first test will start it with its output")
        # Their own standard streams, what they had from the program that started them; the
        # server also holds the streams of the programs running now, as handles.
        held = [f"{name} (pid {pid}) has {pipe}"
                for pid, name in own for pipe in sorted(pipes_of(pid, {0, 1, 2}) & test_pipes)]
        self.assertEqual(held, [], "wine's own processes have a test's output as theirs")


if __name__ == "__main__":
    if not os.path.isdir("/proc/self/fd"):
        sys.exit("needs /proc")
    unittest.main()
