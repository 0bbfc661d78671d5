#!/usr/bin/python3
# Answers xdg-desktop-portal-gnome's consent dialog as a user would, through its accessibility
# tree: waits for the dialog (up to LIMIT seconds), then for "allow" ticks every unticked check
# box ("Allow remote interaction"; the Share button stays insensitive until then) and clicks
# "Share"; for "deny" clicks "Cancel".
#   usage: consent.py allow|deny [LIMIT]
# Prints "dialog TITLE", then "clicked BUTTON", or "no dialog" and exits 1.
import sys
import time

import pyatspi

answer = sys.argv[1]
limit = float(sys.argv[2]) if len(sys.argv) > 2 else 60
want = {"allow": "Share", "deny": "Cancel"}[answer]
deadline = time.monotonic() + limit


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def dialog():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "xdg-desktop-portal-gnome":
            for frame in app:
                if frame is not None and frame.getState().contains(pyatspi.STATE_SHOWING):
                    return frame
    return None


def act(node, name):
    a = node.queryAction()
    for i in range(a.nActions):
        if a.getName(i) == name:
            return a.doAction(i)
    raise RuntimeError("no action %s on %s" % (name, node.name))


def sensitive(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


# Polled: the dialog's window announces nothing this client could wait on before it exists.
frame = None
while frame is None:
    try:
        frame = dialog()
    except Exception:  # an application leaving the bus while it is listed
        frame = None
    if frame is None:
        if time.monotonic() > deadline:
            print("no dialog", flush=True)
            sys.exit(1)
        time.sleep(0.1)
print("dialog", frame.name, flush=True)
if answer == "allow":
    for n in walk(frame):
        if (n.getRole() == pyatspi.ROLE_CHECK_BOX
                and not n.getState().contains(pyatspi.STATE_CHECKED)):
            act(n, "toggle")
button = None
while button is None or not sensitive(button):
    # GTK 4 names a button by its mnemonic and its label: "_Share Share".
    button = next((n for n in walk(frame)
                   if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and want in n.name.split()), None)
    if button is None or not sensitive(button):
        if time.monotonic() > deadline:
            print("no usable button", want, flush=True)
            sys.exit(1)
        time.sleep(0.05)
act(button, "click")
print("clicked", want, flush=True)
