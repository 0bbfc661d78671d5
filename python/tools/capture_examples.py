"""Prints real exchanges with the helper on a virtual desktop, for docs/protocol.md.

Starts Xvfb, openbox, a private session bus with the accessibility bus and the GTK fixture
window (as the package's tests do), launches the helper and makes one call of each kind,
printing every line sent and received. Long base64 text is shortened, and marked so.
Run from the repository root after building: python3 python/tools/capture_examples.py
"""

import json
import os
import re
import socket
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "tests"))

from conftest import ROOT, Desktop  # noqa: E402
from qel_computer import Helper, HelperError  # noqa: E402


def shorten(line: bytes) -> str:
    text = line.decode("utf-8")
    return re.sub(r'"png_b64":"([^"]{40})[^"]*"', r'"png_b64":"\1...(base64 shortened)"', text)


def show(direction, line):
    print(("> " if direction == "send" else "< ") + shorten(line))


def section(title):
    print(f"\n### {title}")


def main():
    d = Desktop()
    d.start()
    try:
        binary = os.environ.get("QEL_COMPUTER_HELPER", str(ROOT / "build/app/qel-computer"))
        section("handshake")
        h = Helper.launch(binary, env=d.env, trace=show)
        print(f"# endpoint {h.endpoint}, session {h.identity.session_id}")
        try:
            for title, fn in [
                ("capabilities", lambda: h.call("capabilities")),
                ("permissions", lambda: h.call("permissions")),
                ("apps", lambda: h.call("apps")),
                ("windows", lambda: h.call("windows", {"title": "Qel A11y Demo"})),
                ("displays", lambda: h.call("displays")),
            ]:
                section(title)
                fn()
            win = h.windows(title="Qel A11y Demo")[0]
            section("screenshot")
            h.call("screenshot", {"target": {"kind": "window", "window_id": win.id}})
            section("observe")
            obs = h.call("observe", {"target": {"kind": "window", "window_id": win.id},
                                     "options": {"max_nodes": 6}})
            els = {e["name"]: e for e in obs["elements"]}
            full = h.observe(kind="window", window_id=win.id)
            entry = next(e for e in full.elements if e.name == "Your name")
            button = next(e for e in full.elements if e.name == "Say hello")
            section("element")
            h.call("element", {"ref": button.ref, "query": {"parent": True}})
            section("element_at")
            b = h.element(button.ref).fixed_bounds
            cx, cy = b.x + b.w / 2, b.y + b.h / 2
            h.call("element_at", {"target": {"kind": "window", "window_id": win.id},
                                  "x": cx, "y": cy})
            section("perform")
            h.call("perform", {"action": {"kind": "perform", "ref": button.ref,
                                          "value": button.actions[0]}})
            section("act (semantic focus)")
            h.call("act", {"action": {"kind": "focus", "ref": entry.ref}})
            section("focused_element")
            h.call("focused_element")
            section("act (type)")
            h.call("act", {"action": {"kind": "type", "text": "hi", "delivery": "foreground"}})
            section("screenshot (display) then act (click)")
            shot = h.screenshot()
            h.call("act", {"action": {"kind": "click", "frame_id": shot.screenshot.frame,
                                      "x": cx, "y": cy, "delivery": "foreground"}})
            section("clipboard write")
            h.call("clipboard", {"request": {"write": True, "text": "a<b"}})
            section("clipboard read")
            h.call("clipboard", {"request": {}})
            section("errors")
            params = {"action": {"kind": "key", "key": "shift", "delivery": "foreground"}}
            params["arguments"] = params["action"]
            params["grant"] = h.sign_grant(params["arguments"])
            h.call("act", params)
            for p in [("act", params), ("capture", None),
                      ("act", {"action": {"kind": "key", "key": "shift"}, "arguments": {"x": 1},
                               "grant": h.sign_grant({"x": 2})}),
                      ("element", {"ref": "e999999"}),
                      ("act", {"action": {"kind": "key", "key": "nosuchkey",
                                               "delivery": "foreground"}}),
                      ("act", {"action": {"kind": "click", "x": 1, "y": 1}}),
                      ("screenshot", {"target": {"kind": "window", "window_id": "0x7fffff0"}}),
                      ("windows", {"app": 5})]:
                try:
                    h.call(*p)
                except HelperError:
                    pass
            section("request identity mismatch")
            conn = h._conn
            bad = json.dumps({"version": 2, "request_id": "x1", "session_id": "other",
                              "generation": 1, "method": "displays"}, separators=(",", ":"))
            show("send", bad.encode())
            conn._sock.sendall(bad.encode() + b"\n")
            show("recv", conn._read_line())
            section("first message not auth / wrong version")
            for first in [{"version": 3, "request_id": "a", "method": "capabilities"},
                          {"version": 2, "request_id": "b", "session_id": h.identity.session_id,
                           "generation": h.identity.generation, "method": "auth",
                           "params": {"nonce": "n1"}}]:
                s = socket.socket(socket.AF_UNIX)
                s.connect(h.endpoint)
                line = json.dumps(first, separators=(",", ":")).encode()
                show("send", line)
                s.sendall(line + b"\n")
                show("recv", s.makefile("rb").readline().rstrip(b"\n"))
                s.close()
        finally:
            print(f"# exit status {h.close()}")
    finally:
        d.stop()


if __name__ == "__main__":
    main()
