#!/usr/bin/python3
"""A StatusNotifierWatcher of the test's own on the session bus, with itself as the one host.

    sni_watcher.py [--host-later SECONDS]

Takes org.kde.StatusNotifierWatcher, prints "watching" once it has, then "registered NAME" and
"unregistered NAME" as items come and go (an item goes when its bus name does). With
--host-later the host registers only that many seconds after the name was taken, as a desktop's
panel does when it starts after the watcher. Runs until killed.
"""
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def say(line):
    print(line, flush=True)


class Watcher:
    def __init__(self, bus, host_later):
        self.bus = bus
        self.items = {}  # "NAME/PATH" -> the bus name whose going ends it
        self.host = host_later is None
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        bus.register_object(PATH, node.interfaces[0], self.call, self.get, None)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, 0, self.owner_changed)
        if host_later is not None:
            GLib.timeout_add(int(host_later * 1000), self.register_host)

    def register_host(self):
        self.host = True
        self.emit("StatusNotifierHostRegistered", None)
        self.changed("IsStatusNotifierHostRegistered", GLib.Variant("b", True))
        say("host")
        return False

    def emit(self, name, args):
        self.bus.emit_signal(None, PATH, WATCHER, name, args)

    def changed(self, prop, value):
        self.bus.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                             GLib.Variant("(sa{sv}as)", (WATCHER, {prop: value}, [])))

    def call(self, bus, sender, path, iface, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = args.unpack()
            name, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            key = name + obj
            if key not in self.items:
                self.items[key] = name
                self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
                say("registered " + key)
        invocation.return_value(None)

    def get(self, bus, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(self.items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        return GLib.Variant("i", 0)

    def owner_changed(self, bus, sender, path, iface, signal, args):
        name, _, new = args.unpack()
        if new:
            return
        for key in [k for k, n in self.items.items() if n == name]:
            del self.items[key]
            self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (key,)))
            say("unregistered " + key)


def main():
    host_later = None
    if len(sys.argv) == 3 and sys.argv[1] == "--host-later":
        host_later = float(sys.argv[2])
    elif len(sys.argv) != 1:
        sys.exit(__doc__)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    watcher = Watcher(bus, host_later)
    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: say("watching"), lambda *_: loop.quit())
    loop.run()
    del watcher


if __name__ == "__main__":
    main()
