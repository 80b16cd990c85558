#!/usr/bin/python3
"""A stand-in for the desktop's tray host on a private session bus.

Owns org.kde.StatusNotifierWatcher (with a host registered) and
org.freedesktop.Notifications. Prints one line per event on standard output:
  ready                          both names are owned
  item <bus name> <object path>  a status item registered
  menu <JSON>                    the item's menu once its first row is
                                 the label given as argv[1] (with a leading
                                 "!": once it is another label):
                                 [[label, enabled], ...]
  clicked <label>                after sending "clicked" to each item named in
                                 argv[2:], in order
  notify <JSON>                  a notification: {"summary", "body"}
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFY_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
</interface></node>"""

WAIT_LABEL = sys.argv[1] if len(sys.argv) > 1 else ""
CLICK_LABELS = sys.argv[2:]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []
owned = []
state = {"done": False}


def say(line):
    print(line, flush=True)


def layout_rows(service, menu_path):
    reply = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                          Gio.DBusCallFlags.NONE, 2000, None)
    _, (root_id, _props, children) = reply.unpack()
    rows = []
    for child in children:
        cid, props, _ = child
        if props.get("type") == "separator":
            rows.append(["-", True, cid])
        else:
            rows.append([props.get("label", ""), props.get("enabled", True), cid])
    return rows


def poll_menu(service, path):
    if state["done"]:
        return False
    try:
        menu_path = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                  GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
        rows = layout_rows(service, menu_path)
    except GLib.Error:
        return True
    if not rows:
        return True
    if WAIT_LABEL.startswith("!") and rows[0][0] == WAIT_LABEL[1:]:
        return True
    if not WAIT_LABEL.startswith("!") and rows[0][0] != WAIT_LABEL:
        return True
    state["done"] = True
    say("menu " + json.dumps([[r[0], r[1]] for r in rows]))
    ids = {label: cid for label, _enabled, cid in rows}
    for label in CLICK_LABELS:
        if label in ids:
            # Sent without waiting: the item's action may call back here.
            bus.call(service, menu_path, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("i", 0), 0)), None,
                     Gio.DBusCallFlags.NONE, 5000, None, None, None)
            say("clicked " + label)
    return False


def on_watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        service, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        if service + obj in items:
            invocation.return_value(None)
            return
        items.append(service + obj)
        say("item %s %s" % (service, obj))
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (service + obj,)))
        GLib.timeout_add(100, poll_menu, service, obj)
    invocation.return_value(None)


def on_watcher_property(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_notify_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        args = params.unpack()
        say("notify " + json.dumps({"summary": args[3], "body": args[4]}))
        invocation.return_value(GLib.Variant("(u)", (1,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))


def on_name(conn, name):
    owned.append(name)
    if len(owned) == 2:
        say("ready")


watcher_info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
notify_info = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML).interfaces[0]
bus.register_object("/StatusNotifierWatcher", watcher_info, on_watcher_call, on_watcher_property, None)
bus.register_object("/org/freedesktop/Notifications", notify_info, on_notify_call, None, None)
for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_name, None)
GLib.MainLoop().run()
