#!/usr/bin/env python3
"""Fakes of the services that hold a computer awake, on one message bus, for the end-to-end tests.

  power_services.py ADDRESS SERVICE...

SERVICE is one of: login1 (org.freedesktop.login1's Inhibit, which hands out one end of a pipe
as the lock), gnome (org.gnome.SessionManager), power (org.freedesktop.PowerManagement's
Inhibit object), xfce (the same served as Xfce's power manager serves it, from a connection
that also owns org.xfce.PowerManager), portal (the desktop portal's Inhibit, released by
closing its request) and screensaver (org.freedesktop.ScreenSaver, which a keep-awake hold
must never ask).

It prints one JSON line for each thing it sees:
  {"ready": true}                                      once it owns every name
  {"inhibit": {"service", "args", "sender", "hold"}}   an Inhibit call; hold numbers it
  {"release": {"service", "hold", "how"}}              how a hold ended: "call" (the caller
      released it), "vanished" (the caller left the bus holding it) or "closed" (every copy of
      login1's descriptor was closed)
  {"other": {"service", "method", "args"}}             any other call
  {"synced": TOKEN}                                    for the line "sync TOKEN" on its standard
      input: every call that it answered before is printed above; it ends when its input ends
Needs PyGObject (python3-gi).
"""
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SERVICES = {
    "login1": ("org.freedesktop.login1", "/org/freedesktop/login1", """
<node><interface name="org.freedesktop.login1.Manager">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="h" direction="out"/></method></interface></node>"""),
    "gnome": ("org.gnome.SessionManager", "/org/gnome/SessionManager", """
<node><interface name="org.gnome.SessionManager">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="u" direction="in"/><arg type="u" direction="out"/></method>
<method name="Uninhibit"><arg type="u" direction="in"/></method></interface></node>"""),
    "power": ("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit", """
<node><interface name="org.freedesktop.PowerManagement.Inhibit">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
</method><method name="UnInhibit"><arg type="u" direction="in"/></method></interface></node>"""),
    "xfce": ("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit", """
<node><interface name="org.freedesktop.PowerManagement.Inhibit">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
</method><method name="UnInhibit"><arg type="u" direction="in"/></method></interface></node>"""),
    "portal": ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", """
<node><interface name="org.freedesktop.portal.Inhibit">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="a{sv}" direction="in"/>
<arg type="o" direction="out"/></method></interface></node>"""),
    "screensaver": ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", """
<node><interface name="org.freedesktop.ScreenSaver">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/>
</method><method name="UnInhibit"><arg type="u" direction="in"/></method></interface></node>"""),
}
# The other names and objects of a service's connection.
ALSO = {
    "xfce": [("org.xfce.PowerManager", "/org/xfce/PowerManager", """
<node><interface name="org.xfce.Power.Manager"><method name="GetInfo"><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method></interface></node>""")],
}
REQUEST = Gio.DBusNodeInfo.new_for_xml(
    '<node><interface name="org.freedesktop.portal.Request"><method name="Close"/></interface></node>').interfaces[0]

loop = GLib.MainLoop()
holds = {}  # hold number -> {"service", "sender", "request" (portal), "object" (portal registration)}
state = {"next": 0, "conn": None, "watched": set()}


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def end_hold(number, how):
    hold = holds.pop(number, None)
    if hold is None:
        return
    if hold.get("object"):
        state["conn"].unregister_object(hold["object"])
    out({"release": {"service": hold["service"], "hold": number, "how": how}})


def new_hold(service, sender):
    state["next"] += 1
    number = state["next"]
    holds[number] = {"service": service, "sender": sender}
    if sender not in state["watched"]:
        state["watched"].add(sender)
        state["conn"].signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                       "/org/freedesktop/DBus", sender, Gio.DBusSignalFlags.NONE, on_owner, None)
    return number


def on_owner(conn, sender, path, interface, signal, params, data):
    name, _, new_owner = params.unpack()
    if new_owner == "":
        # login1's holds end with their descriptor, seen on its pipe.
        for number in [n for n, h in holds.items() if h["sender"] == name and h["service"] != "login1"]:
            end_hold(number, "vanished")


def lock_closed(fd, condition, number):
    try:
        data = os.read(fd, 1)
    except OSError:
        data = b""
    if data:
        return True  # nobody writes on a lock; keep watching
    os.close(fd)
    end_hold(number, "closed")
    return False


def on_call(service):
    def handle(conn, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "Inhibit":
            number = new_hold(service, sender)
            out({"inhibit": {"service": service, "args": json_args(args), "sender": sender, "hold": number}})
            if service == "login1":
                read_end, write_end = os.pipe()
                fds = Gio.UnixFDList.new()
                index = fds.append(write_end)
                os.close(write_end)
                GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                  lock_closed, number)
                invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)
            elif service == "portal":
                request = f"/org/freedesktop/portal/desktop/request/{sender[1:].replace('.', '_')}/dornix{number}"
                holds[number]["request"] = request
                holds[number]["object"] = conn.register_object(request, REQUEST, on_request(number), None, None)
                invocation.return_value(GLib.Variant("(o)", (request,)))
            else:
                invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method in ("Uninhibit", "UnInhibit") and service != "login1":
            (number,) = args
            if holds.get(number, {}).get("sender") == sender:
                end_hold(number, "call")
            invocation.return_value(None)
        else:
            out({"other": {"service": service, "method": method, "args": json_args(args)}})
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
    return handle


def on_request(number):
    def handle(conn, sender, path, interface, method, params, invocation):
        if method == "Close" and holds.get(number, {}).get("sender") == sender:
            end_hold(number, "call")
        invocation.return_value(None)
    return handle


def json_args(args):
    if isinstance(args, dict):
        return {k: json_args(v) for k, v in args.items()}
    if isinstance(args, (list, tuple)):
        return [json_args(a) for a in args]
    return args


def main():
    address, names = sys.argv[1], sys.argv[2:]
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    state["conn"] = conn
    owned = [(name, *SERVICES[name]) for name in names] + [(name, *also) for name in names for also in ALSO.get(name, [])]
    waiting = {bus_name for _, bus_name, _, _ in owned}
    for name, bus_name, path, xml in owned:
        conn.register_object(path, Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0], on_call(name), None, None)

        def acquired(_conn, bus_name):
            waiting.discard(bus_name)
            if not waiting:
                out({"ready": True})

        def lost(_conn, bus_name):
            out({"lost": bus_name})
            loop.quit()
        Gio.bus_own_name_on_connection(conn, bus_name, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN, on_input)
    loop.run()


def on_input(fd, condition):
    line = sys.stdin.readline()
    if line.startswith("sync "):
        out({"synced": line[5:].strip()})
        return True
    loop.quit()
    return False


if __name__ == "__main__":
    main()
