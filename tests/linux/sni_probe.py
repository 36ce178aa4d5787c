#!/usr/bin/python3
"""What a StatusNotifierItem host sees of the items registered with the session's watcher.

    sni_probe.py [--wait SECONDS]

Prints one JSON object: "items", the watcher's RegisteredStatusNotifierItems; and for each item,
under "item", its properties (Id, Title, Status, Category, IconName, ToolTip's title, Menu, and
IconPixmap as [width, height, opaque pixels] per image) with "menu", the entries of its
com.canonical.dbusmenu layout (each label, a submenu's entries as "Parent > Entry", separators
as "-"). With --wait it waits up to that long for a first item. Exits 1 without a watcher.
"""
import json
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


def call(bus, name, path, iface, method, args, signature):
    return bus.call_sync(name, path, iface, method, GLib.Variant(signature, args) if signature else None,
                         None, Gio.DBusCallFlags.NONE, 5000, None).unpack()


def registered(bus):
    (items,) = call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                    (WATCHER, "RegisteredStatusNotifierItems"), "(ss)")
    return items


def entries(layout, prefix=""):
    _, props, children = layout
    out = []
    for child in children:
        _, cprops, grandchildren = child
        if cprops.get("type") == "separator":
            out.append(prefix + "-")
            continue
        label = cprops.get("label", "").replace("_", "")
        if not cprops.get("enabled", True):
            label += " [disabled]"
        if cprops.get("toggle-state") == 1:
            label += " [on]"
        out.append(prefix + label)
        if cprops.get("children-display") == "submenu" or grandchildren:
            out.extend(entries(child, prefix + cprops.get("label", "").replace("_", "") + " > "))
    return out


def describe(bus, address):
    slash = address.find("/")
    name, path = (address, "/StatusNotifierItem") if slash < 0 else (address[:slash], address[slash:])
    (props,) = call(bus, name, path, "org.freedesktop.DBus.Properties", "GetAll", (ITEM,), "(s)")
    item = {k: props.get(k) for k in ("Id", "Title", "Status", "Category", "IconName", "Menu")}
    tooltip = props.get("ToolTip")
    item["ToolTip"] = tooltip[2] if tooltip else None
    item["IconPixmap"] = [[w, h, sum(1 for i in range(0, len(data), 4) if data[i] > 0)]
                          for w, h, data in props.get("IconPixmap", [])]
    menu = props.get("Menu")
    if menu and menu != "/NO_DBUSMENU":
        iface = "com.canonical.dbusmenu"
        try:
            call(bus, name, menu, iface, "AboutToShow", (0,), "(i)")
        except GLib.Error:
            pass
        _, layout = call(bus, name, menu, iface, "GetLayout", (0, -1, []), "(iias)")
        item["menu"] = entries(layout)
    return item


def main():
    wait = float(sys.argv[2]) if len(sys.argv) == 3 and sys.argv[1] == "--wait" else 0
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    end = time.monotonic() + wait
    while True:
        try:
            items = registered(bus)
        except GLib.Error as e:
            print(json.dumps({"error": e.message}))
            sys.exit(1)
        if items or time.monotonic() >= end:
            break
        time.sleep(0.2)
    out = {"items": items, "item": {}}
    for address in items:
        try:
            out["item"][address] = describe(bus, address)
        except GLib.Error as e:
            out["item"][address] = {"error": e.message}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
