#!/usr/bin/python3
"""Reads a running program's window as a screen reader does, through the
accessibility bus of the test desktop (tests/wrappers/desktop_session.sh).

  desktop_a11y.py tree APP    prints APP's accessible tree as JSON: each node
                              with role, name, text, its screen rectangle
                              (x, y, w, h) and children; exit code 1 when no
                              application of that name is on the bus.
  desktop_a11y.py choose APP ROLE NAME INDEX
                              selects entry INDEX (from 0) of APP's first node
                              of that role and name, as a screen reader picks
                              an entry of a list or combo box; exit code 1 when
                              there is no such node or it refused.

The program must run without NO_AT_BRIDGE for its window to be on the bus.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# A page is a few hundred nodes; anything deeper is a loop in a broken tree.
MAX_DEPTH = 60


def node_text(node, interfaces):
    if "Text" not in interfaces:
        return ""
    count = Atspi.Text.get_character_count(node)
    # Embedded children show as U+FFFC; they are listed as children anyway.
    return Atspi.Text.get_text(node, 0, count).replace("\ufffc", "")


def describe(node, depth=0):
    try:
        interfaces = node.get_interfaces()
        entry = {"role": node.get_role_name(), "name": node.get_name() or "",
                 "text": node_text(node, interfaces), "x": 0, "y": 0, "w": 0, "h": 0, "children": []}
        if "Component" in interfaces:
            box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            entry.update(x=box.x, y=box.y, w=box.width, h=box.height)
        count = node.get_child_count() if depth < MAX_DEPTH else 0
    except GLib.Error as error:
        # A node can go away while the page redraws; the caller polls again.
        return {"role": "gone", "name": str(error), "text": "", "x": 0, "y": 0, "w": 0, "h": 0, "children": []}
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        if child is not None:
            entry["children"].append(describe(child, depth + 1))
    return entry


def application(app_name):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == app_name:
            return app
    print("no application named %s on the accessibility bus" % app_name, file=sys.stderr)
    return None


def tree(app_name):
    app = application(app_name)
    if app is None:
        return 1
    print(json.dumps(describe(app), ensure_ascii=False))
    return 0


def find(node, role, name, depth=0):
    try:
        if node.get_role_name() == role and (node.get_name() or "") == name:
            return node
        count = node.get_child_count() if depth < MAX_DEPTH else 0
    except GLib.Error:
        return None
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        found = find(child, role, name, depth + 1) if child is not None else None
        if found is not None:
            return found
    return None


def choose(app_name, role, name, index):
    app = application(app_name)
    if app is None:
        return 1
    node = find(app, role, name)
    if node is None or "Selection" not in node.get_interfaces():
        print("no %s named %s to choose from in %s" % (role, name, app_name), file=sys.stderr)
        return 1
    return 0 if Atspi.Selection.select_child(node, index) else 1


def main(argv):
    if len(argv) == 3 and argv[1] == "tree":
        return tree(argv[2])
    if len(argv) == 6 and argv[1] == "choose" and argv[5].isdigit():
        return choose(argv[2], argv[3], argv[4], int(argv[5]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
