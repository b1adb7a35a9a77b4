#!/usr/bin/python3
# Another desktop program for the window tests: it owns the clipboard or the primary
# selection, reads them back, or starts a drag of files, as a file manager or an editor
# would. Run with the system's Python, which has the GTK bindings.
#
#   desktop_peer.py own clipboard|primary text TEXT_HEX
#   desktop_peer.py own clipboard image PNG_FILE
#   desktop_peer.py own clipboard files PATH_HEX...
#   desktop_peer.py read clipboard|primary          (prints the text as hex)
#   desktop_peer.py drag PATH_HEX...                 (a window titled "vorn-drag-source")
#
# Texts and paths travel as hex so that any byte survives the command line. "ready" is
# printed once the selection is owned or the window is shown.
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def unhex(s):
    return bytes.fromhex(s)


def uri_of(path_bytes):
    return "file://" + urllib.parse.quote_from_bytes(path_bytes, safe="/")


def selection_of(name):
    return Gdk.SELECTION_PRIMARY if name == "primary" else Gdk.SELECTION_CLIPBOARD


def ready():
    print("ready", flush=True)


def own(which, kind, values):
    clipboard = Gtk.Clipboard.get(selection_of(which))
    if kind == "text":
        text = unhex(values[0]).decode("utf-8")
        clipboard.set_text(text, -1)
    elif kind == "image":
        clipboard.set_image(GdkPixbuf.Pixbuf.new_from_file(values[0]))
    elif kind == "files":
        # As a file manager offers copied files: a list of URIs, served on request.
        uris = [uri_of(unhex(v)) for v in values]
        owner = Gtk.Invisible()
        own.keep = owner
        selection = selection_of(which)
        owner.connect("selection-get", lambda _w, data, _info, _time: data.set_uris(uris))
        Gtk.selection_add_target(owner, selection, Gdk.Atom.intern("text/uri-list", False), 0)
        if not Gtk.selection_owner_set(owner, selection, Gdk.CURRENT_TIME):
            sys.exit("could not own the selection")
        GLib.idle_add(lambda: (ready(), False)[1])
        Gtk.main()
        return
    clipboard.store()
    GLib.idle_add(lambda: (ready(), False)[1])
    Gtk.main()


def read(which):
    text = Gtk.Clipboard.get(selection_of(which)).wait_for_text()
    print((text or "").encode("utf-8").hex(), flush=True)


def drag(values):
    uris = [uri_of(unhex(v)) for v in values]
    win = Gtk.Window(title="vorn-drag-source")
    win.set_default_size(160, 120)
    win.move(0, 0)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)

    def get(_w, _ctx, data, _info, _time):
        data.set_uris(uris)

    box.connect("drag-data-get", get)
    win.add(box)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    GLib.timeout_add(200, lambda: (ready(), False)[1])
    Gtk.main()


def main(argv):
    if argv[1] == "own":
        own(argv[2], argv[3], argv[4:])
    elif argv[1] == "read":
        read(argv[2])
    elif argv[1] == "drag":
        drag(argv[2:])
    else:
        sys.exit("unknown mode " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
