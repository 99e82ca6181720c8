#!/usr/bin/python3
"""A small window to drag files from, as a file manager would: it offers the
given paths as a text/uri-list to any window they are dropped on. Its window
is titled "Sürükleme kaynağı" and sits at the screen's top left corner.

  drag_source.py PATH...
"""

import sys
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uris = [Path(p).resolve().as_uri() for p in sys.argv[1:]]

window = Gtk.Window(title="Sürükleme kaynağı")
window.set_default_size(220, 120)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="\n".join(Path(p).name for p in sys.argv[1:])))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
