"""The package against the real helper on a virtual desktop."""

import json
import os
import signal
import subprocess
import threading

import pytest

from conftest import wait_for
from qel_computer import Helper, HelperError, HelperGone, Identity

DEMO_TITLE = "Qel A11y Demo"


@pytest.mark.parametrize("transport", ["stdio", "socket"])
def test_launch_and_orderly_stop(desktop, helper_binary, transport):
    h = Helper.launch(helper_binary, transport=transport, env=desktop.env)
    with h:
        assert h.capabilities().backend == "x11"
        endpoint = h.endpoint
        assert os.path.exists(endpoint)
    assert h.close() is None  # already closed by the with block
    assert not os.path.exists(endpoint)


def test_close_reports_exit_status(desktop, helper_binary):
    h = Helper.launch(helper_binary, env=desktop.env)
    assert h.close() == 0


def test_attach_to_a_started_helper(desktop, ctl_binary, tmp_path):
    launch = tmp_path / "qel.json"
    subprocess.run([ctl_binary, "--identity-file", str(launch), "start"], env=desktop.env,
                   check=True, capture_output=True)
    try:
        with Helper.attach(launch) as h:
            assert any(w.title == DEMO_TITLE for w in h.windows())
            with h.connect() as other:
                assert other.displays()
        # Closing an attached session leaves the helper running.
        with Helper.attach(launch) as h:
            assert h.displays()
    finally:
        subprocess.run([ctl_binary, "--identity-file", str(launch), "stop"], env=desktop.env,
                       check=True, capture_output=True)


def test_a_helper_that_does_not_know_the_secret_is_refused(desktop, ctl_binary, tmp_path):
    launch = tmp_path / "qel.json"
    subprocess.run([ctl_binary, "--identity-file", str(launch), "start"], env=desktop.env,
                   check=True, capture_output=True)
    try:
        rec = json.loads(launch.read_text())
        wrong = Identity(bytes(32), rec["session_id"], rec["generation"])
        with pytest.raises(HelperError) as e:
            Helper(rec["endpoint"], wrong)
        assert e.value.code == "AUTH_FAILED"
        assert "proof" in e.value.message
    finally:
        subprocess.run([ctl_binary, "--identity-file", str(launch), "stop"], env=desktop.env,
                       check=True, capture_output=True)


def demo_window(h):
    return wait_for(lambda: next((w for w in h.windows(title=DEMO_TITLE)), None),
                    "the demo window")


def element_named(obs, role, name):
    return next(e for e in obs.elements if e.role == role and e.name == name)


def centre(h, e):
    b = h.element(e.ref).fixed_bounds
    return b.x + b.w / 2, b.y + b.h / 2


def test_every_method_on_a_real_desktop(desktop, helper):
    h = helper
    caps = h.capabilities()
    assert caps.backend == "x11" and caps.accessibility and "foreground" in caps.delivery_modes
    assert h.permissions().screen_capture == "granted"
    assert any(a.name == "a11y_app.py" for a in h.apps())
    (display,) = h.displays()
    assert (display.bounds.w, display.bounds.h) == (1280, 800)
    win = demo_window(h)

    shot = h.screenshot()
    assert shot.png.startswith(b"\x89PNG\r\n\x1a\n")
    assert (shot.screenshot.width, shot.screenshot.scope) == (1280, "display")
    wshot = h.screenshot(kind="window", window_id=win.id)
    assert wshot.screenshot.scope == "window" and wshot.screenshot.window_id == win.id

    obs = h.observe(kind="window", window_id=win.id)
    assert obs.platform == "linux"
    button = element_named(obs, "button", "Say hello")
    entry = element_named(obs, "textfield", "Your name")
    detail = h.element(button.ref, parent=True)
    assert detail.native_role == "push button" and detail.parent is not None
    x, y = centre(h, button)
    # GTK answers a point with the window's direct child that holds it.
    at = h.element_at(x, y, kind="window", window_id=win.id).fixed_bounds
    assert at.x <= x <= at.x + at.w and at.y <= y <= at.y + at.h

    assert h.perform(button.ref, button.actions[0]).ok
    desktop.app_lines.wait("clicked Say hello")

    assert h.act("focus", ref=entry.ref).ok
    wait_for(lambda: h.focused_element().name == "Your name", "the entry's focus")
    assert h.act("type", text="hello", delivery="foreground").ok
    wait_for(lambda: h.element(entry.ref).value == "hello", "the typed text")

    frame = h.screenshot().screenshot.frame
    assert h.act("click", frame_id=frame, x=x, y=y, delivery="foreground").ok
    desktop.app_lines.wait("clicked Say hello")

    assert h.clipboard_write("from python <&>").length == 0
    assert h.clipboard_read().text == "from python <&>"


def test_a_replayed_grant_is_refused(desktop, helper):
    params = {"action": {"kind": "key", "key": "shift", "delivery": "foreground"}}
    params["arguments"] = params["action"]
    params["grant"] = helper.sign_grant(params["arguments"])
    assert helper.call("act", params)["ok"] is True
    with pytest.raises(HelperError) as e:
        helper.call("act", params)
    assert (e.value.code, e.value.message) == ("APPROVAL_REPLAY", "approval grant already consumed")


def grant_over_other_arguments(h):
    return {"action": {"kind": "key", "key": "shift"}, "arguments": {"x": 1},
            "grant": h.sign_grant({"x": 2})}


def expired_grant(h):
    return {"action": {"kind": "key", "key": "shift"}, "arguments": {},
            "grant": h.sign_grant({}, ttl=-1)}


@pytest.mark.parametrize("call, code, message", [
    (lambda h: h.call("capture"), "UNSUPPORTED", "method capture is not whitelisted"),
    (lambda h: h.call("act", grant_over_other_arguments(h)), "APPROVAL_INVALID",
     "approval grant validation failed"),
    (lambda h: h.call("act", expired_grant(h)), "APPROVAL_INVALID",
     "approval grant validation failed"),
    (lambda h: h.element("e999999"), "STALE_REF", None),
    (lambda h: h.act("key", key="nosuchkey", delivery="foreground"), "INVALID_KEY", None),
    (lambda h: h.act("click", x=1, y=1), "INVALID_COORDINATE_FRAME", None),
    (lambda h: h.screenshot(kind="window", window_id="0x7fffff0"), "WINDOW_NOT_FOUND", None),
    (lambda h: h.perform("", "click"), "INVALID_TARGET",
     "perform requires an element ref and a named accessibility action"),
], ids=["unknown method", "other arguments", "expired", "stale ref", "bad key",
        "no frame", "no window", "perform without ref"])
def test_helper_errors_surface_as_helper_error(desktop, helper, call, code, message):
    with pytest.raises(HelperError) as e:
        call(helper)
    assert e.value.code == code
    if message is not None:
        assert e.value.message == message
    # The session stays usable after a refusal.
    assert helper.capabilities().backend == "x11"


def test_a_helper_that_dies_mid_call_raises_helper_gone(desktop, helper_binary):
    h = Helper.launch(helper_binary, env=desktop.env)
    try:
        # Stopped, the helper takes the request but never answers it; then it is killed.
        os.kill(h.pid, signal.SIGSTOP)
        outcome = []
        t = threading.Thread(target=lambda: outcome.append(_catch(h.capabilities)))
        t.start()
        os.kill(h.pid, signal.SIGKILL)
        t.join(30)
        assert not t.is_alive(), "the call hung after the helper died"
        (err,) = outcome
        assert isinstance(err, HelperGone)
        assert err.exit_status == -signal.SIGKILL
        with pytest.raises(HelperGone):
            h.displays()
    finally:
        h.close()


def _stopped(pid):
    """Whether every thread of the process has stopped: kill() returns before they all have."""
    tasks = os.listdir(f"/proc/{pid}/task")
    for t in tasks:
        with open(f"/proc/{pid}/task/{t}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] != "T":
                return False
    return True


def test_a_helper_that_does_not_answer_in_time_raises_timeout(desktop, helper_binary):
    with Helper.launch(helper_binary, env=desktop.env, call_timeout=0.5) as h:
        os.kill(h.pid, signal.SIGSTOP)
        wait_for(lambda: _stopped(h.pid), "the helper to stop")
        try:
            with pytest.raises(TimeoutError):
                h.displays()
            # A late reply could not be told from the next one's: the session is done.
            with pytest.raises(HelperGone):
                h.displays()
        finally:
            os.kill(h.pid, signal.SIGCONT)


def _catch(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001
        return e
    return None


def test_one_session_shared_by_threads(desktop, helper):
    errors = []

    def work():
        try:
            for _ in range(20):
                assert helper.displays()
                assert helper.capabilities().backend == "x11"
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads)


def test_the_log_names_the_check_a_refused_grant_failed(desktop, helper_binary, tmp_path):
    log = tmp_path / "helper.log"
    with Helper.launch(helper_binary, env=desktop.env, log=str(log)) as h:
        for params, check in [(expired_grant(h), "expired"),
                              (grant_over_other_arguments(h), "hash")]:
            with pytest.raises(HelperError) as e:
                h.call("act", params)
            assert (e.value.code, e.value.message) == ("APPROVAL_INVALID",
                                                       "approval grant validation failed")
            approval = params["grant"]["approval_id"]
            wait_for(lambda: f"msg=computer_helper_grant_refused check={check} "
                     f"approval_id={approval}" in log.read_text(), f"the {check} log line")
