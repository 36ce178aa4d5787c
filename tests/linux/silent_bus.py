#!/usr/bin/python3
"""D-Bus peers that never answer, for the agent's start.

    silent_bus.py listen PATH     a Unix socket at PATH that accepts every connection and never
                                  says a word (a hung bus daemon)
    silent_bus.py a11y-launcher   on the session bus, owns org.a11y.Bus and takes GetAddress
                                  calls without ever replying (a hung accessibility launcher)

Prints "ready" once it listens or owns the name, then runs until killed.
"""
import os
import socket
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg name="address" type="s" direction="out"/></method>
  </interface>
</node>
"""


def listen(path):
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(64)
    print("ready", flush=True)
    held = []
    while True:
        connection, _ = server.accept()
        held.append(connection)


def a11y_launcher():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    held = []

    def call(connection, sender, path, interface, method, parameters, invocation):
        held.append(invocation)  # never returned

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/org/a11y/bus", node.interfaces[0], call, None, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", ("org.a11y.Bus", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("org.a11y.Bus is taken")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "listen":
        listen(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "a11y-launcher":
        a11y_launcher()
    else:
        sys.exit(__doc__)
