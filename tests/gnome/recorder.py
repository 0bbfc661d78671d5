#!/usr/bin/python3
# A GTK3 window for the GNOME tests and the demo: a button "Press me" above a field of one known
# colour, full screen. It writes one line per thing it receives, to standard output and, with
# --out FILE, to that file:
#   ready                        once the window is mapped
#   focus in|out                 the window gained or lost the keyboard focus
#   key-press NAME / key-release NAME     (GDK key names: a, A, exclam, Return)
#   button-press N X Y / button-release N X Y    on the field, in window pixels (the window is
#                                full screen, so these are screen pixels)
#   motion X Y                   the first pointer motion over the field after each button event
#   clicked                      the button was activated
import argparse
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--out")
parser.add_argument("--colour", default="#2a7f3f")
parser.add_argument("--title", default="Qel Recorder")
args = parser.parse_args()
out = open(args.out, "a", buffering=1) if args.out else None


def say(*words):
    line = " ".join(str(w) for w in words)
    print(line, flush=True)
    if out:
        out.write(line + "\n")


win = Gtk.Window(title=args.title)
win.set_default_size(1280, 800)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
button = Gtk.Button(label="Press me")
# A click leaves the keyboard focus on the field, whose keys the tests read.
button.set_focus_on_click(False)
button.connect("clicked", lambda b: say("clicked"))
field = Gtk.EventBox()
field.set_can_focus(True)
colour = Gdk.RGBA()
colour.parse(args.colour)
field.override_background_color(Gtk.StateFlags.NORMAL, colour)
field.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK
                 | Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
                 | Gdk.EventMask.POINTER_MOTION_MASK)
box.pack_start(button, False, False, 0)
box.pack_start(field, True, True, 0)
win.add(box)
moved = [False]


def in_window(e):
    # The field's coordinates in the window's; the window fills the screen from its corner, so
    # these are screen pixels too.
    x, y = field.translate_coordinates(win, int(e.x), int(e.y))
    return x, y


def button_event(kind, e):
    moved[0] = False
    say(kind, e.button, *in_window(e))
    return True


def motion(w, e):
    if not moved[0]:
        moved[0] = True
        say("motion", *in_window(e))
    return True


field.connect("key-press-event", lambda w, e: say("key-press", Gdk.keyval_name(e.keyval)) or True)
field.connect("key-release-event",
              lambda w, e: say("key-release", Gdk.keyval_name(e.keyval)) or True)
field.connect("button-press-event", lambda w, e: button_event("button-press", e))
field.connect("button-release-event", lambda w, e: button_event("button-release", e))
field.connect("motion-notify-event", motion)
win.connect("focus-in-event", lambda w, e: say("focus in") or False)
win.connect("focus-out-event", lambda w, e: say("focus out") or False)
win.connect("map-event", lambda w, e: say("ready") or False)
win.connect("destroy", Gtk.main_quit)
win.show_all()
field.grab_focus()
win.fullscreen()
Gtk.main()
