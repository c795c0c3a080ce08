#!/usr/bin/python3
"""A stand-in StatusNotifier host for the window tests, on the session bus.

  sni_host.py watch              own org.kde.StatusNotifierWatcher, say "ready", then one
                                 line "item SERVICE PATH" for every icon that registers
  sni_host.py menu SERVICE PATH  print the icon's exported menu as JSON:
                                 {"menu": PATH, "items": [{"id": N, "label": TEXT}, ...]}
  sni_host.py activate SERVICE PATH      a left click on the icon
  sni_host.py click SERVICE PATH LABEL   a click on the menu item with that label

Desktop trays (KDE Plasma, GNOME's AppIndicator extension) read the menu this way instead of
sending a right click to the program.
"""
import json
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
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
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its bus name or its object path.
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            service, path = sender, service
        self.items.append(service + path)
        print("item", service, path, flush=True)
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    # The toolkit reads the properties through an interface built from this description.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def watch():
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, watcher


def menu_items(bus, service, path):
    item = bus.get_object(service, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(service, menu_path)
    _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    items = []
    for child in layout[2]:
        props = child[1]
        if props.get("type", "standard") == "separator" or not props.get("visible", True):
            continue
        items.append({"id": int(child[0]), "label": str(props.get("label", ""))})
    return str(menu_path), menu, items


def main(argv):
    if len(argv) >= 2 and argv[1] == "watch":
        watch()
        return 0
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    bus = dbus.SessionBus()
    command, service, path = argv[1], argv[2], argv[3]
    if command == "menu":
        menu_path, _menu, items = menu_items(bus, service, path)
        print(json.dumps({"menu": menu_path, "items": items}))
        return 0
    if command == "activate":
        bus.get_object(service, path).Activate(0, 0, dbus_interface=ITEM)
        return 0
    if command == "click" and len(argv) == 5:
        _path, menu, items = menu_items(bus, service, path)
        ids = [i["id"] for i in items if i["label"] == argv[4]]
        if len(ids) != 1:
            print("no single item", argv[4], file=sys.stderr)
            return 1
        menu.Event(ids[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
