#!/usr/bin/env python3
"""Reads what a running program shows through the accessibility bus (AT-SPI), as a screen reader
would, and prints it as one JSON line:

  screen_reader.py NAME dialogs   a list with one entry per dialog window of the application
                                  NAME: {"text": [label texts in order, empty ones left out],
                                  "buttons": [button labels in order]}
  screen_reader.py NAME menus     a list with one entry per open pop-up menu of NAME: the labels
                                  of its items in order

Only the dialogs' and menus' own windows are read, never a window with a web view in it (its page
may be waiting on the dialog). Needs PyGObject and the Atspi typelib.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.ALERT, Atspi.Role.DIALOG}


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def dialog(node, out):
    role = node.get_role()
    if role == Atspi.Role.LABEL:
        name = node.get_name()
        if name:
            out["text"].append(name)
    elif role == Atspi.Role.PUSH_BUTTON:
        out["buttons"].append(node.get_name())
    for child in children(node):
        dialog(child, out)
    return out


def menus(node, out):
    if node.get_role() == Atspi.Role.MENU:
        out.append([item.get_name() for item in children(node) if item.get_role() == Atspi.Role.MENU_ITEM])
    else:
        for child in children(node):
            menus(child, out)
    return out


def main():
    name, what = sys.argv[1], sys.argv[2]
    desktop = Atspi.get_desktop(0)
    found = []
    for app in children(desktop):
        if app.get_name() != name:
            continue
        for window in children(app):
            role = window.get_role()
            if what == "dialogs" and role in DIALOG_ROLES:
                found.append(dialog(window, {"text": [], "buttons": []}))
            elif what == "menus" and role == Atspi.Role.WINDOW:
                menus(window, found)
    print(json.dumps(found))


if __name__ == "__main__":
    main()
