#!/usr/bin/env python3
"""A StatusNotifierWatcher on the session bus for the end-to-end tests.

It owns org.kde.StatusNotifierWatcher, takes every RegisterStatusNotifierItem call, reads the
item back over D-Bus (its properties and its dbusmenu layout) and prints what it found as one
JSON line on standard output. A line "click SERVICE MENU_PATH ITEM_ID" on standard input sends
the dbusmenu "clicked" event for that item. It prints {"ready": true} once it owns its name.
Needs PyGObject (python3-gi).
"""
import json
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

items = []


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def read_item(conn, service, sender):
    try:
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        props = conn.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                               GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                               Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        pixmaps = [[w, h, len(bytes(data)), list(bytes(data)[:4])] for w, h, data in props.get("IconPixmap", [])]
        menu_path = props.get("Menu", "/")
        layout = conn.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                                None).unpack()
        children = layout[1][2]
        menu = [{"id": child[0], "label": child[1].get("label"), "enabled": child[1].get("enabled", True)}
                for child in children]
        tooltip = props.get("ToolTip")
        out({"registered": service, "bus_name": name, "menu_path": menu_path, "id": props.get("Id"),
             "title": props.get("Title"), "tooltip": list(tooltip) if tooltip else None,
             "item_is_menu": props.get("ItemIsMenu"), "pixmaps": pixmaps, "menu": menu})
    except GLib.Error as error:
        out({"registered": service, "error": error.message})
    return False


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_call(connection, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            items.append(service)
            invocation.return_value(None)
            GLib.idle_add(read_item, connection, service, sender)
        else:
            invocation.return_value(None)

    def on_get(connection, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", (WATCHER, 4)), None, Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != 1:
        out({"ready": False})
        return 1
    loop = GLib.MainLoop()

    def click(name, path, item):
        try:
            conn.call_sync(name, path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
            out({"clicked": item})
        except GLib.Error as error:
            out({"clicked": item, "error": error.message})
        return False

    def read_stdin():
        for line in sys.stdin:
            words = line.split()
            if len(words) == 4 and words[0] == "click":
                GLib.idle_add(click, words[1], words[2], int(words[3]))
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_stdin, daemon=True).start()
    out({"ready": True})
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
