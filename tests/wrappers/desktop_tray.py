#!/usr/bin/python3
"""A tiny StatusNotifierWatcher for the desktop tests, and a client for it.

    desktop_tray.py watcher READY_FILE   own org.kde.StatusNotifierWatcher on the
                                         session bus; touch READY_FILE once owned
    desktop_tray.py wait-item SECONDS    wait until an item has registered
    desktop_tray.py labels               the item's menu labels, one a line
    desktop_tray.py title                the item's Title property
    desktop_tray.py click LABEL          send "clicked" to the menu item LABEL

Needs python3-dbus and python3-gi (Debian's /usr/bin/python3).
"""
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.items = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if new:
            return
        for item in list(self.items):
            if item.split("/", 1)[0] == name:
                self.items.remove(item)
                self.StatusNotifierItemUnregistered(item)

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Ayatana passes its object path; others pass a bus name.
        item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
            self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def run_watcher(ready_file):
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus)
    open(ready_file, "w").close()
    GLib.MainLoop().run()
    del name, watcher


def registered_items(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    return [str(i) for i in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS)]


def the_item(bus):
    items = registered_items(bus)
    if not items:
        sys.exit("no tray item registered")
    service, path = items[0].split("/", 1)
    return bus.get_object(service, "/" + path), service


def menu_items(bus):
    item, service = the_item(bus)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPS)
    menu = bus.get_object(service, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    found = []

    def walk(node):
        node_id, props, children = node
        if "label" in props:
            found.append((int(node_id), str(props["label"])))
        for child in children:
            walk(child)

    walk(layout)
    return menu, found


def main():
    command = sys.argv[1]
    if command == "watcher":
        run_watcher(sys.argv[2])
        return
    bus = dbus.SessionBus()
    if command == "wait-item":
        deadline = time.monotonic() + float(sys.argv[2])
        while time.monotonic() < deadline:
            try:
                if registered_items(bus):
                    return
            except dbus.DBusException:
                pass
            time.sleep(0.1)
        sys.exit("no tray item registered in time")
    elif command == "labels":
        _, found = menu_items(bus)
        for _, label in found:
            print(label)
    elif command == "title":
        item, _ = the_item(bus)
        print(item.Get(ITEM, "Title", dbus_interface=PROPS))
    elif command == "click":
        menu, found = menu_items(bus)
        ids = [node_id for node_id, label in found if label == sys.argv[2]]
        if not ids:
            sys.exit("no menu item " + sys.argv[2])
        try:
            menu.Event(ids[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
        except dbus.DBusException as error:
            # Quit may end the program before its reply leaves; the caller checks the exit itself.
            if error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                raise
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
