#!/usr/bin/env python3
"""A notification server on the session bus for the end-to-end tests.

It owns org.freedesktop.Notifications and prints one JSON line on standard output for each call
it takes: {"notify": {...every argument, image-data pixels in base64...}, "id": N} and
{"close": N}. Lines on standard input act as the user or the desktop would:
  "click N"   ActionInvoked(N, "default"), then NotificationClosed(N, 2)
  "expire N"  NotificationClosed(N, 1)
  "quit"      gives the name up and ends
CloseNotification(N) answers and sends NotificationClosed(N, 3). It prints {"ready": true} once it
owns its name. Needs PyGObject (python3-gi).
"""
import base64
import json
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify">
  <arg type="s" name="app_name" direction="in"/><arg type="u" name="replaces_id" direction="in"/>
  <arg type="s" name="app_icon" direction="in"/><arg type="s" name="summary" direction="in"/>
  <arg type="s" name="body" direction="in"/><arg type="as" name="actions" direction="in"/>
  <arg type="a{sv}" name="hints" direction="in"/><arg type="i" name="expire_timeout" direction="in"/>
  <arg type="u" direction="out"/>
</method>
<method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
<method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/>
</method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

state = {"next": 40, "conn": None}
loop = GLib.MainLoop()


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def hints_json(hints):
    result = {}
    for key, value in hints.items():
        if key in ("image-data", "image_data", "icon_data"):
            width, height, stride, alpha, bits, channels, data = value
            result[key] = {"width": width, "height": height, "rowstride": stride, "has_alpha": alpha,
                           "bits_per_sample": bits, "channels": channels,
                           "data": base64.b64encode(bytes(data)).decode()}
        else:
            result[key] = value if isinstance(value, (str, int, float, bool)) else repr(value)
    return result


def emit(signal, args):
    state["conn"].emit_signal(None, PATH, NAME, signal, args)


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body", "body-images"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("e2e-notifications", "dornix-tests", "1", "1.2")))
    elif method == "Notify":
        app_name, replaces, app_icon, summary, body, actions, hints, timeout = params.unpack()
        state["next"] += 1
        nid = state["next"]
        out({"notify": {"app_name": app_name, "replaces_id": replaces, "app_icon": app_icon, "summary": summary,
                        "body": body, "actions": list(actions), "hints": hints_json(hints),
                        "expire_timeout": timeout}, "id": nid})
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        (nid,) = params.unpack()
        out({"close": nid})
        invocation.return_value(None)
        emit("NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def act(line):
    words = line.split()
    if not words:
        return False
    if words[0] == "click":
        nid = int(words[1])
        emit("ActionInvoked", GLib.Variant("(us)", (nid, "default")))
        emit("NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
    elif words[0] == "expire":
        emit("NotificationClosed", GLib.Variant("(uu)", (int(words[1]), 1)))
    elif words[0] == "quit":
        loop.quit()
    out({"done": line.strip()})
    return False


def read_commands():
    for line in sys.stdin:
        GLib.idle_add(act, line)
    GLib.idle_add(loop.quit)


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    state["conn"] = conn
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object(PATH, node.interfaces[0], on_call, None, None)

    def acquired(*_):
        out({"ready": True})

    def lost(*_):
        out({"lost": True})
        loop.quit()

    Gio.bus_own_name_on_connection(conn, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
