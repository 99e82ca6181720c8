#!/usr/bin/python3
"""Stand-ins for a desktop session's notification service and sleep-inhibit
portal on the session bus of a window test. Every call is written to LOG,
one line each, as soon as it arrives:

  Notify <summary> | <body>
  Inhibit <flags> <reason>
  Close <request path>

  fake_desktop.py LOG
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="a{sv}"/>
      <arg direction="out" type="o"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>"""

log = open(sys.argv[1], "a", encoding="utf-8", buffering=1)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
serial = [0]


def on_call(connection, sender, path, interface, method, params, invocation):
    args = params.unpack()
    if method == "Notify":
        log.write(f"Notify {args[3]} | {args[4]}\n")
        serial[0] += 1
        invocation.return_value(GLib.Variant("(u)", (serial[0],)))
    elif method == "Inhibit":
        serial[0] += 1
        request = f"/org/freedesktop/portal/desktop/request/1/r{serial[0]}"
        bus.register_object(request, node.lookup_interface("org.freedesktop.portal.Request"), on_call, None, None)
        log.write(f"Inhibit {args[1]} {args[2].get('reason', '')}\n")
        invocation.return_value(GLib.Variant("(o)", (request,)))
    elif method == "Close":
        log.write(f"Close {path}\n")
        invocation.return_value(None)


bus.register_object("/org/freedesktop/Notifications", node.lookup_interface("org.freedesktop.Notifications"),
                    on_call, None, None)
bus.register_object("/org/freedesktop/portal/desktop", node.lookup_interface("org.freedesktop.portal.Inhibit"),
                    on_call, None, None)
for name in ("org.freedesktop.Notifications", "org.freedesktop.portal.Desktop"):
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (name, 4)), None, Gio.DBusCallFlags.NONE, -1, None)
log.write("ready\n")
GLib.MainLoop().run()
