#!/usr/bin/python3
"""Reads a running program's window as a screen reader does, through the
accessibility bus of the test desktop (tests/wrappers/desktop_session.sh).

  desktop_a11y.py tree APP    prints APP's accessible tree as JSON: each node
                              with role, name, text, its screen rectangle
                              (x, y, w, h) and children; exit code 1 when no
                              application of that name is on the bus.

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


def tree(app_name):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == app_name:
            print(json.dumps(describe(app), ensure_ascii=False))
            return 0
    print("no application named %s on the accessibility bus" % app_name, file=sys.stderr)
    return 1


def main(argv):
    if len(argv) == 3 and argv[1] == "tree":
        return tree(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
