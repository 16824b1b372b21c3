"""Shared pieces of the end-to-end tests: the one runner of their checks, Xvfb, a private
D-Bus session, screenshots, the one bounded wait, the one stop of a process by a signal, process
clean-up and a small HTTP server that serves pages and collects the JSON reports they POST back.

Every helper has a bounded wait; nothing here blocks forever.
"""
import argparse
import http.server
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import tempfile
import traceback
import urllib.parse
from xml.sax.saxutils import escape as xml_escape


# The exit code of a script some of whose checks could not run here (and none failed): CTest
# counts it as a skip (SKIP_RETURN_CODE of the end-to-end tests), never as a pass.
SKIPPED = 77


class Failure(Exception):
    pass


class TimedOut(Failure):
    """What wait_until raises when its deadline passes."""


class NotRunHere(Exception):
    """Raised by a check (or a script's body) that cannot be arranged on this machine: it is
    reported as not run, never as passed."""


def check(condition, what):
    if not condition:
        raise Failure(what)


def near(actual, expected, tolerance=8):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


def wait_until(fn, timeout, interval=0.05, what="condition"):
    """Polls fn until it returns something truthy; returns that value or raises Failure.
    Short deadlines are stretched (up to 3x, at most 90 s): they are there to end a test that
    hangs, and a loaded machine running the tests side by side is slow, not broken."""
    timeout = max(timeout, min(3 * timeout, 90))
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimedOut(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def stop(proc, timeout, sig=signal.SIGTERM, kill=False, what="dornix"):
    """Sends proc sig (SIGTERM) unless it has ended, and waits up to timeout seconds for its end;
    returns its exit code. One still running then fails the check, or with kill is killed and
    None returned. The deadline is the caller's, not stretched as wait_until's are."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        if kill:
            proc.kill()
            return None
        raise Failure(f"{what} did not end within {timeout}s of {signal.Signals(sig).name}")


def parse_args():
    """The arguments ctest gives every end-to-end script: --bin, --source and --work."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    return parser.parse_args()


def have_prerequisites(bin_dir, tools=(), programs=()):
    """True when every tool is on PATH and every program is built in bin_dir; otherwise says
    which one is missing and returns False."""
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"missing tool: {tool}")
            return False
    for program in programs:
        if not os.path.exists(os.path.join(bin_dir, program)):
            print(f"{program} is not built")
            return False
    return True


def fresh_work(work, config=True):
    """Makes work empty, with a private runtime folder inside; returns the XDG_* variables that
    keep a child's runtime, data, cache (and config) files in it."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    os.chmod(runtime, 0o700)  # whatever the umask
    dirs = {"XDG_RUNTIME_DIR": runtime, "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache")}
    if config:
        dirs["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    return dirs


class Results:
    """The outcomes of one script's checks, each printed as it is known: "ok", "FAIL" with what
    went wrong, or "SKIP" with why it could not run here."""

    def __init__(self):
        self.passed, self.failed, self.skipped = [], [], []
        self.figures = []  # measurements printed with the summary

    def record(self, name, error=None):
        """One check's outcome: error is None when it passed; returns whether it did."""
        if error is None:
            self.passed.append(name)
            print(f"ok   {name}")
        else:
            self.failed.append(name)
            print(f"FAIL {name}: {error}")
        return error is None

    def check(self, good, what):
        """A finding that says all there is to say: what, and whether it held."""
        (self.passed if good else self.failed).append(what)
        print(f"{'ok  ' if good else 'FAIL'} {what}")
        return good

    def fail(self, what):
        return self.check(False, what)

    def skip(self, name, why):
        self.skipped.append(name)
        print(f"SKIP {name}: {why}")

    def run(self, name, fn, *fn_args):
        """Runs fn(*fn_args) as the check called name; returns whether it passed (or was not
        run here)."""
        try:
            fn(*fn_args)
        except NotRunHere as why:
            self.skip(name, why)
            return True
        except Failure as failure:
            return self.record(name, str(failure))
        except Exception as error:  # noqa: BLE001 - report and go on with the next check
            return self.record(name, f"{type(error).__name__}: {error}")
        return self.record(name)

    def finish(self, work, clean=False):
        """Prints the figures and the summary; returns the exit code: 1 when a check failed
        (its logs are left in work), SKIPPED when none failed but some could not run, 0 when
        every check ran and passed (work is removed then when clean)."""
        for figure in self.figures:
            print(f"  {figure}")
        print(f"{len(self.passed)} passed, {len(self.skipped)} skipped, {len(self.failed)} failed")
        if self.failed:
            print(f"  logs: {work}")
            return 1
        if clean:
            shutil.rmtree(work, ignore_errors=True)
        return SKIPPED if self.skipped else 0


def run_script(body, tools=(), programs=(), missing=1, clean=False):
    """The one main of the end-to-end scripts. Parses the arguments ctest gives (made absolute),
    ends with `missing` when a tool or program is not there, then runs body(args, results) and
    returns results.finish(args.work, clean) as the exit code. body may change args.work (a
    folder of its own run); what it raises outside a check counts as one failure."""
    args = parse_args()
    args.bin, args.source, args.work = map(os.path.abspath, (args.bin, args.source, args.work))
    if not have_prerequisites(args.bin, tools, programs):
        return missing
    results = Results()
    try:
        body(args, results)
    except NotRunHere as why:
        results.skip(os.path.basename(sys.argv[0]), why)
    except Failure as failure:
        results.fail(str(failure))
    except Exception as error:  # noqa: BLE001 - a broken set-up is a failure with its trace
        traceback.print_exc()
        results.fail(f"{type(error).__name__}: {error}")
    return results.finish(args.work, clean)


def own_run_folder(work):
    """work/run-PID, new, for a script that another run of itself may share work with; the
    folders of runs whose process has gone are removed first."""
    os.makedirs(work, exist_ok=True)
    for entry in os.listdir(work):
        if entry.startswith("run-") and entry[4:].isdigit() and not pid_alive(int(entry[4:])):
            shutil.rmtree(os.path.join(work, entry), ignore_errors=True)
    mine = os.path.join(work, f"run-{os.getpid()}")
    os.makedirs(mine)
    return mine


def read_jsonl(path):
    """The JSON lines of a report file so far ([] before it exists); a line still being
    written is left out."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except json.JSONDecodeError:
            pass
    return out


def child_env(base=None, **extra):
    """The environment for children: X11 only, no accessibility bus, no outer session bus."""
    env = {k: v for k, v in (base if base is not None else os.environ).items()
           if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "GDK_SCALE", "GDK_DPI_SCALE",
                        "DBUS_SESSION_BUS_ADDRESS")}
    env.update(GDK_BACKEND="x11", NO_AT_BRIDGE="1", GTK_A11Y="none")
    env.update({k: str(v) for k, v in extra.items()})
    return env


def _exited_unreaped(pid, timeout):
    """Waits up to timeout seconds for child pid to end, leaving it unreaped; True once it has."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                return True
        except ChildProcessError:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


class ProcessGroup:
    """Everything a test starts; close() ends it all (children in their own sessions,
    so web processes left by a killed parent go with their group)."""

    def __init__(self):
        self.procs = []
        self.pids = []  # plain pids, e.g. a forked dbus-daemon
        self.folders = []  # removed once everything has ended, e.g. a private bus's socket

    def popen(self, argv, **kwargs):
        kwargs.setdefault("start_new_session", True)
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def add(self, proc):
        self.procs.append(proc)
        return proc

    def add_pid(self, pid):
        self.pids.append((pid, start_ticks(pid)))

    def add_folder(self, path):
        self.folders.append(path)

    def close(self):
        for proc in reversed(self.procs):
            # A group is ended while its leader is unreaped (a zombie keeps its id from being
            # given out again). A leader that the test already reaped may have left its id to
            # another process, which may lead a group of that id (another test's display server):
            # that group is left alone, and with it nothing of ours, since an id still naming a
            # group of ours is never given out.
            reaped_before = proc.returncode is not None
            if not reaped_before:
                exited = _exited_unreaped(proc.pid, 0)
                if not exited:
                    proc.terminate()
                    exited = _exited_unreaped(proc.pid, 5)
                if not exited:
                    proc.kill()
                    _exited_unreaped(proc.pid, 5)
            if not reaped_before or not os.path.exists(f"/proc/{proc.pid}"):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)  # whatever it left behind in its group
                except OSError:
                    pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for pid, ticks in self.pids:
            if ticks is not None and start_ticks(pid) == ticks:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)
        self.procs, self.pids, self.folders = [], [], []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def start_xvfb(width=1920, height=1080, log=None, group=None):
    """Xvfb on a free display that it picks itself (-displayfd), so parallel runs never clash.
    Returns (process, ":N")."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        # -noreset: a server resets when its last client leaves, and a client that connects
        # meanwhile (the next shell of a test, as one ends) is turned away.
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_fd,), stdout=log or subprocess.DEVNULL, stderr=log or subprocess.DEVNULL,
        start_new_session=True)
    if group is not None:
        group.add(xvfb)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([read_fd], [], [], remaining)[0]:
            break
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip():
        xvfb.kill()
        raise Failure("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_names_per_connection">50000</limit>
</busconfig>
"""


def add_bus_service(service_dir, name, argv):
    """A service file in service_dir that starts argv when a client of the bus asks for name."""
    words = " ".join('"' + word.replace("\\", "\\\\").replace('"', '\\"') + '"' for word in argv)
    with open(os.path.join(service_dir, name + ".service"), "w") as f:
        f.write(f"[D-BUS Service]\nName={name}\nExec={words}\n")


def start_session_bus(env, group=None, service_dir=None):
    """A private D-Bus session bus; sets DBUS_SESSION_BUS_ADDRESS in env and returns (address, pid).
    Its configuration is its own: service_dir (a folder of the test's, see add_bus_service) is
    the only place it finds services to start, and with none it starts nothing, so a daemon
    installed on the machine (a notification server, a tray host) never joins a test."""
    folder = tempfile.mkdtemp(prefix="dornix-bus-")
    if service_dir is None:
        service_dir = os.path.join(folder, "services")
        os.makedirs(service_dir)
    config = os.path.join(folder, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(socket=xml_escape(os.path.join(folder, "socket")),
                                  services=xml_escape(os.path.abspath(service_dir))))
    try:
        out = subprocess.run(["dbus-daemon", f"--config-file={config}", "--fork", "--print-address=1",
                              "--print-pid=1"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=20, check=True).stdout.split()
    except (OSError, subprocess.SubprocessError):
        shutil.rmtree(folder, ignore_errors=True)
        raise
    address, pid = out[0], int(out[1])
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    if group is not None:
        group.add_pid(pid)
        group.add_folder(folder)
    return address, pid


def start_display(group, log=None, width=1920, height=1080, service_dir=None, **extra):
    """Xvfb and a private session bus (starting only what service_dir holds), both ended with
    group; returns child_env() for them with extra added."""
    _, display = start_xvfb(width, height, log, group)
    env = child_env(DISPLAY=display, **extra)
    start_session_bus(env, group, service_dir)
    return env


def accessibility_bus_launcher():
    """The program that starts the accessibility bus (what the system's org.a11y.Bus service
    runs), for a test that brings that service to its private bus; None when there is none."""
    try:
        with open("/usr/share/dbus-1/services/org.a11y.Bus.service") as f:
            for line in f:
                if line.startswith("Exec="):
                    program = line[5:].split()[0]
                    return program if os.access(program, os.X_OK) else None
    except OSError:
        pass
    return None


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum; '#' starts a comment
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    check(fields[0] == b"P6" and fields[3] == b"255", f"unexpected screenshot format {fields}")
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def screenshot(path, env):
    """Screenshot of the whole root window. path ends in .png; a .ppm beside it is written too
    and its path returned, for pixel()."""
    base = path[:-4] if path.endswith(".png") else path
    png, ppm = base + ".png", base + ".ppm"
    for target in (png, "ppm:" + ppm):
        subprocess.run(["import", "-window", "root", "-depth", "8", target], env=env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return ppm


_ppm_cache = {}


def pixel(path, x, y):
    """(r, g, b) at x,y of a PPM written by screenshot()."""
    stamp = os.stat(path).st_mtime_ns
    cached = _ppm_cache.get(path)
    if cached is None or cached[0] != stamp:
        cached = (stamp, read_ppm(path))
        _ppm_cache[path] = cached
    width, height, pixels = cached[1]
    check(0 <= x < width and 0 <= y < height, f"pixel {x},{y} outside the {width}x{height} screenshot")
    at = (y * width + x) * 3
    return tuple(pixels[at:at + 3])


def xdotool(env, *words):
    return subprocess.run(["xdotool", *map(str, words)], env=env, timeout=20, capture_output=True, text=True)


def visible_windows(env, name_pattern):
    """Ids of the mapped windows whose name matches name_pattern (a regular expression)."""
    return xdotool(env, "search", "--onlyvisible", "--name", name_pattern).stdout.split()


def window_geometry(env, wid):
    """(x, y, width, height) of window wid on the screen, as xwininfo sees it."""
    out = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True, timeout=10).stdout
    f = {k.strip(): v.strip() for k, _, v in (line.partition(":") for line in out.splitlines())}
    return (int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"]), int(f["Width"]), int(f["Height"]))


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command's name, its state first; None once the
    entry has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2:].split()
    except (OSError, ValueError):  # gone, or gone while being read
        return None


def descendants(pid):
    """(pid, comm) of every process below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = proc_stat(entry)
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if fields is None:
            continue
        children.setdefault(int(fields[1]), []).append((int(entry), comm))
    found, todo = [], [pid]
    while todo:
        for child, comm in children.get(todo.pop(), []):
            found.append((child, comm))
            todo.append(child)
    return found


def pid_alive(pid):
    """True while pid exists and is not a zombie."""
    fields = proc_stat(pid)
    return fields is not None and fields[0] != "Z"


def start_ticks(pid):
    """When pid started, in clock ticks after boot; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def kill_left(pids, ticks):
    """SIGKILL to each of `pids` still alive: what a failed check may have left. `ticks` maps
    each id (as text) to its process's start time as the backend reported it: an id that the
    kernel has given to another process since (another test's display server, say) is left alone."""
    for pid in pids:
        if pid_alive(pid) and start_ticks(pid) == ticks.get(str(pid)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


class JsonLinesHelper:
    """A helper program of the tests that writes JSON lines and says {"ready": ...} once it is up;
    its lines as they come, in `lines`."""

    def __init__(self, argv, env, group, stderr_path, what):
        self.lines = []
        self.proc = group.popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=open(stderr_path, "wb"), text=True)
        threading.Thread(target=self._read, daemon=True).start()
        wait_until(lambda: any(line.get("ready") for line in self.lines), 20, what=what)

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.append(json.loads(line))
            except json.JSONDecodeError:
                pass

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()


def register_default_handler(xdg, script, opened, schemes):
    """Makes `script`, which appends the address it is given to `opened`, the default handler of
    `schemes` in the run's XDG folders."""
    apps = os.path.join(xdg["XDG_DATA_HOME"], "applications")
    os.makedirs(apps)
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=E2E browser\n"
                f"Exec={script} %u\nMimeType={''.join(f'x-scheme-handler/{s};' for s in schemes)}\nNoDisplay=true\n")
    os.makedirs(xdg["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(xdg["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"x-scheme-handler/{s}=e2e-browser.desktop\n" for s in schemes))


class TestServer:
    """An HTTP server on host (127.0.0.1 by default) and an ephemeral port unless one is given.

    pages maps a path ("/", "/acl.html") to an HTML text, or to a callable(query: dict) -> text.
    A POST of JSON to any path is parsed and appended to reports (with "_path"); a bad body
    is kept as {"_path":..., "_raw": text}. Give certfile/keyfile to serve https as well, on the
    same port: a connection that opens with a TLS handshake gets TLS, any other plain http. So
    http://H:P/ and https://H:P/ differ in their scheme alone.
    """

    def __init__(self, pages=None, host="127.0.0.1", port=0, certfile=None, keyfile=None):
        self.pages = dict(pages or {})
        self.reports = []
        self.requests = []  # (method, path) seen
        self._lock = threading.Lock()
        server = self
        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, code, body, ctype="text/html; charset=utf-8"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                parsed = urllib.parse.urlsplit(self.path)
                with server._lock:
                    server.requests.append(("GET", self.path))
                page = server.pages.get(parsed.path)
                if page is None:
                    self._send(404, "not found", "text/plain")
                    return
                if callable(page):
                    page = page(dict(urllib.parse.parse_qsl(parsed.query)))
                self._send(200, page)

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Methods", "POST, GET")
                self.send_header("Access-Control-Allow-Headers", "Content-Type")
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length).decode("utf-8", "replace")
                try:
                    body = json.loads(raw)
                    if not isinstance(body, dict):
                        body = {"_value": body}
                except json.JSONDecodeError:
                    body = {"_raw": raw}
                body["_path"] = self.path
                with server._lock:
                    server.requests.append(("POST", self.path))
                    server.reports.append(body)
                self._send(200, "{}", "application/json")

        tls = None
        if certfile:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(certfile, keyfile)

        class Server(http.server.ThreadingHTTPServer):
            address_family = family
            daemon_threads = True
            allow_reuse_address = True

            def finish_request(self, request, client_address):
                # In the connection's own thread: a silent client holds up no other.
                if tls is None:
                    super().finish_request(request, client_address)
                    return
                request.settimeout(60)
                try:
                    handshake = request.recv(1, socket.MSG_PEEK) == b"\x16"  # a TLS record
                    if handshake:
                        request = tls.wrap_socket(request, server_side=True)
                except OSError:  # ssl.SSLError too: a client that refused the certificate
                    return
                try:
                    super().finish_request(request, client_address)
                finally:
                    if handshake:
                        request.close()  # not the socket that the server shuts down

        self.httpd = Server((host, port), Handler)
        self.host = host
        self.port = self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    def url(self, path="/", host=None, with_port=True, scheme="http"):
        h = host or self.host
        if ":" in h and not h.startswith("["):
            h = f"[{h}]"
        port = f":{self.port}" if with_port else ""
        return f"{scheme}://{h}{port}{path}"

    def snapshot(self):
        with self._lock:
            return list(self.reports)

    def wait_report(self, predicate, timeout, what="a report"):
        """The first report matching predicate, waiting at most timeout seconds."""
        def find():
            for report in self.snapshot():
                if predicate(report):
                    return report
            return None
        return wait_until(find, timeout, what=what)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
