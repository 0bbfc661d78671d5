#!/usr/bin/python3
# The reference walk of the accessibility benchmark: pyatspi reading, for every node of the
# window titled argv[1], what an observation reads (name, description, child count, role,
# states, action names, and the text of text nodes), depth first. Prints the elapsed
# milliseconds and the number of nodes read.
import sys
import time

import pyatspi


def walk(acc, out):
    name = acc.name
    desc = acc.description
    count = acc.childCount
    role = acc.getRoleName()
    states = acc.getState().getStates()
    try:
        action = acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        names = []
    text = ""
    try:
        t = acc.queryText()
        n = min(t.characterCount, 4096)
        if n > 0:
            text = t.getText(0, n)
    except NotImplementedError:
        pass
    out.append((name, desc, role, len(states), names, text))
    for i in range(count):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, out)


def main():
    title = sys.argv[1]
    start = time.perf_counter()
    desktop = pyatspi.Registry.getDesktop(0)
    frame = None
    for app in desktop:
        if app is None:
            continue
        for win in app:
            if win is not None and title.lower() in (win.name or "").lower():
                frame = win
                break
        if frame:
            break
    if frame is None:
        print("no window", file=sys.stderr)
        sys.exit(1)
    out = []
    walk(frame, out)
    elapsed = (time.perf_counter() - start) * 1000
    print("%.2f %d" % (elapsed, len(out)))


main()
