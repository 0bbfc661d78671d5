"""A real desktop for the package's tests: Xvfb with openbox, a private session bus with the
accessibility bus on it, and the project's GTK fixture window. Everything is started here and
stopped at the end; waits are bounded and wait on a condition."""

import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

WAIT = 60.0  # seconds any peer may take to come up on a busy machine


def _tool(env_name: str, build_path: str) -> str:
    path = os.environ.get(env_name) or str(ROOT / build_path)
    if not os.access(path, os.X_OK):
        pytest.exit(f"{path} is missing: build it, or set {env_name}", returncode=1)
    return path


def wait_for(condition, what: str, timeout: float = WAIT):
    """Polls ``condition`` until it returns something true; fails the test after ``timeout``."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


class Lines:
    """The lines a child process prints, readable with a bounded wait."""

    def __init__(self, stream):
        self._q: queue.Queue = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self._q.put(line.rstrip("\n"))
        self._q.put(None)

    def wait(self, want: str, timeout: float = WAIT) -> None:
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._q.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail(f"timed out waiting for the line {want!r}")
            if line is None:
                pytest.fail(f"the process ended before printing {want!r}")
            if line == want:
                return


class Desktop:
    def __init__(self):
        self.procs: list[subprocess.Popen] = []
        self.tmp = tempfile.mkdtemp(prefix="qel-py-desktop-")
        self.env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "XDG_SESSION_TYPE"):
            self.env.pop(name, None)
        self.env["TMPDIR"] = self.tmp
        self.env["HOME"] = self.tmp

    def spawn(self, argv, **kw) -> subprocess.Popen:
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=self.env, **kw)
        self.procs.append(p)
        return p

    def start(self):
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0",
                    "1280x800x24"], pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            pytest.exit("Xvfb did not start", returncode=1)
        self.env["DISPLAY"] = ":" + display
        self.spawn(["openbox"])
        wait_for(lambda: b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
            capture_output=True).stdout, "openbox")
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], env=self.env, capture_output=True, text=True,
                             check=True).stdout.split("\n")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        self.bus_pid = int(bus[1])
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"])
        wait_for(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
             "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=self.env,
            capture_output=True).returncode == 0, "the accessibility bus")
        # As a desktop does when the user turns accessibility on.
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                        "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                        "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true"],
                       env=self.env, capture_output=True, check=True)
        app_env = dict(self.env, NO_AT_BRIDGE="0")
        app_env.pop("GTK_MODULES", None)
        self.app = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests/fixtures/a11y_app.py"),
                                     "demo"], env=app_env, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        self.procs.append(self.app)
        self.app_lines = Lines(self.app.stdout)
        self.app_lines.wait("ready")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if getattr(self, "bus_pid", None):
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)


@pytest.fixture(scope="session")
def helper_binary() -> str:
    return _tool("QEL_COMPUTER_HELPER", "build/app/qel-computer")


@pytest.fixture(scope="session")
def ctl_binary() -> str:
    return _tool("QEL_COMPUTER_CTL", "build/app/qel-computer-ctl")


@pytest.fixture(scope="session")
def desktop():
    d = Desktop()
    try:
        d.start()
        yield d
    finally:
        d.stop()


@pytest.fixture
def helper(desktop, helper_binary):
    from qel_computer import Helper

    h = Helper.launch(helper_binary, env=desktop.env)
    yield h
    h.close()
