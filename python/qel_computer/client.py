"""The parent's side of the helper: launching or attaching, the handshake, calls.

One :class:`Helper` holds one authenticated connection. Its methods are the
helper's methods, with keyword arguments and typed results; a refusal by the
helper raises :class:`HelperError`, a helper that is gone raises
:class:`HelperGone`, and a reply that does not come in time raises
:class:`TimeoutError`.

Thread safety: a :class:`Helper` may be shared by several threads. Calls on it
are serialised (the connection carries one request at a time), so one slow
call (a large ``observe``) delays the others; for calls in parallel, give
each thread its own :meth:`Helper.connect`.
"""

from __future__ import annotations

import base64
import json
import os
import secrets
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Any, IO, Optional, Union

from . import protocol
from .records import (
    ActionResult,
    Application,
    Capabilities,
    ClipboardResult,
    Display,
    ElementDetail,
    Observation,
    Permissions,
    Screenshot,
    ScreenshotResult,
    Window,
    from_json,
)

__all__ = ["Helper", "Identity", "HelperError", "HelperGone", "LaunchError"]

# Methods that change the desktop and so carry a signed grant.
_GRANTED = ("act", "perform", "clipboard")


class HelperError(Exception):
    """The helper refused a call: ``code`` is one of its error codes
    ("APPROVAL_INVALID", "WINDOW_NOT_FOUND", ...), ``message`` its detail."""

    def __init__(self, code: str, message: str = ""):
        super().__init__(f"{code}: {message}" if message else code)
        self.code = code
        self.message = message


class HelperGone(ConnectionError):
    """The helper closed the connection or died (during a call or before it).

    ``exit_status`` is the launched helper's exit status when it is known
    (negative: killed by that signal), else None. The :class:`Helper` cannot be
    used for further calls.
    """

    def __init__(self, message: str, exit_status: Optional[int] = None):
        super().__init__(message)
        self.exit_status = exit_status


class LaunchError(RuntimeError):
    """The helper could not be started, or did not complete the launch exchange."""


@dataclass(frozen=True)
class Identity:
    """What the parent hands the helper at launch and proves on every connection."""

    secret: bytes
    session_id: str
    generation: int = 1

    @classmethod
    def generate(cls, session_id: Optional[str] = None, generation: int = 1) -> "Identity":
        """A fresh random 32-byte secret."""
        return cls(secrets.token_bytes(32), session_id or "session-" + secrets.token_hex(4), generation)

    def launch_record(self) -> str:
        """The JSON value the helper reads on its launch transport."""
        return protocol.encode_json(
            {
                "secret": base64.b64encode(self.secret).decode("ascii"),
                "session_id": self.session_id,
                "generation": self.generation,
            }
        )


def _drop_empty(d: dict) -> dict:
    return {k: v for k, v in d.items() if v not in (None, "", 0, False, [], {})}


class _Connection:
    """One socket to the helper, authenticated in both directions."""

    def __init__(self, endpoint: str, identity: Identity, timeout: float, trace: Any = None):
        self._identity = identity
        self._trace = trace
        self._buf = bytearray()
        self._next_id = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(endpoint)
            self._handshake(timeout)
        except BaseException:
            self._sock.close()
            raise

    def close(self) -> None:
        self._sock.close()

    def _handshake(self, timeout: float) -> None:
        ident = self._identity
        nonce = secrets.token_hex(16)
        challenge = self.request("auth", {"nonce": nonce, "proof": ""}, timeout)
        want = protocol.auth_proof(ident.secret, ident.session_id, ident.generation, nonce)
        # The helper must show it knows the secret before anything else is sent.
        if not secrets.compare_digest(str(challenge.get("proof", "")).lower(), want):
            raise HelperError("AUTH_FAILED", "the helper's proof is wrong")
        theirs = str(challenge.get("nonce", ""))
        proof = protocol.auth_proof(ident.secret, ident.session_id, ident.generation, theirs)
        self.request("auth.response", {"nonce": theirs, "proof": proof}, timeout)

    def request(self, method: str, params: Any, timeout: float) -> Any:
        """Sends one request; the decoded ``result``, or HelperError."""
        self._next_id += 1
        rid = f"r{self._next_id}"
        req = {
            "version": protocol.PROTOCOL_VERSION,
            "request_id": rid,
            "session_id": self._identity.session_id,
            "generation": self._identity.generation,
            "method": method,
        }
        if params is not None:
            req["params"] = params
        self._sock.settimeout(timeout)
        line = protocol.encode_json(req).encode("utf-8")
        if self._trace is not None:
            self._trace("send", line)
        self._sock.sendall(line + b"\n")
        line = self._read_line()
        if self._trace is not None:
            self._trace("recv", line)
        resp = json.loads(line)
        if resp.get("request_id") != rid:
            raise HelperGone(f"the helper answered request {resp.get('request_id')!r} for {rid!r}")
        err = resp.get("error")
        if err is not None:
            raise HelperError(err.get("code", ""), err.get("message", ""))
        return resp.get("result")

    def _read_line(self) -> bytes:
        start = 0
        while True:
            nl = self._buf.find(b"\n", start)
            if nl >= 0:
                line = bytes(self._buf[:nl])
                del self._buf[: nl + 1]
                return line
            start = len(self._buf)
            chunk = self._sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self._buf += chunk


class Helper:
    """A session with one helper: launched by this process or attached to.

    Use it as a context manager: leaving the block closes the connection and,
    for a helper this process launched, stops it in order (the launch
    transport is closed, which the helper takes as the end of its parent;
    SIGTERM and then SIGKILL follow only if it does not exit).

    Mutating calls (:meth:`act`, :meth:`perform`, :meth:`clipboard_write`) get
    an approval grant signed here over their ``arguments``: by default the
    action (or clipboard request) itself, so the grant binds exactly what is
    done; pass ``arguments=`` to bind your tool call's own arguments instead.
    Each grant is valid for ``grant_ttl`` seconds and is spent by its call.

    Example::

        from qel_computer import Helper

        with Helper.launch() as h:
            print(h.capabilities().backend)
            shot = h.screenshot()
            open("screen.png", "wb").write(shot.png)
            h.act("type", text="hello", delivery="foreground")
    """

    def __init__(self, endpoint: str, identity: Identity, *, call_timeout: float = 60.0,
                 risk: str = "medium", grant_ttl: float = 60.0, trace: Any = None,
                 _launched: Optional[tuple] = None):
        """Attaches to the helper listening at ``endpoint`` (see :meth:`attach`).

        ``call_timeout``: seconds to wait for each reply. ``risk``: the risk
        class of signed grants. ``grant_ttl``: seconds a signed grant stays
        valid. ``trace``: called as ``trace("send" or "recv", line)`` with each
        JSON line of the socket, handshake included, for debugging.
        """
        if risk not in protocol.RISK_LEVELS:
            raise ValueError(f"risk must be one of {protocol.RISK_LEVELS}")
        self.endpoint = endpoint
        self.identity = identity
        self.call_timeout = call_timeout
        self.risk = risk
        self.grant_ttl = grant_ttl
        self.trace = trace
        # A helper this process launched: its process, launch transport and socket folder.
        self._proc: Optional[subprocess.Popen] = None
        self._lifeline: Optional[Union[IO[bytes], socket.socket]] = None
        self._tmpdir: Optional[str] = None
        if _launched is not None:
            self._proc, self._lifeline, self._tmpdir = _launched
        self.pid: Optional[int] = self._proc.pid if self._proc is not None else None
        self._lock = threading.Lock()
        self._broken: Optional[BaseException] = None
        self._conn: Optional[_Connection] = None
        self._conn = self._open()

    # ---- starting and stopping ----

    @classmethod
    def launch(cls, binary: Optional[str] = None, *, transport: str = "stdio",
               env: Optional[dict] = None, log: Any = None,
               identity: Optional[Identity] = None, start_timeout: float = 20.0,
               **options: Any) -> "Helper":
        """Starts a helper and authenticates to it.

        ``binary``: the ``qel-computer`` executable (default: ``$QEL_COMPUTER_HELPER``,
        else ``qel-computer`` on ``PATH``). ``transport``: "stdio" (the helper's
        standard streams) or "socket" (a unix socket this process listens on).
        ``env``: the helper's environment (default: this process's; it needs
        ``DISPLAY`` and, for accessibility, ``DBUS_SESSION_BUS_ADDRESS``).
        ``log``: where the helper's log lines go: None discards them, else a path
        or an open file. ``options``: ``call_timeout``, ``risk``, ``grant_ttl``
        as for the constructor. Raises :class:`LaunchError`.
        """
        binary = binary or os.environ.get("QEL_COMPUTER_HELPER") or shutil.which("qel-computer")
        if not binary:
            raise LaunchError("no qel-computer binary: pass binary= or set QEL_COMPUTER_HELPER")
        if transport not in ("stdio", "socket"):
            raise ValueError('transport must be "stdio" or "socket"')
        identity = identity or Identity.generate()
        logfile = open(log, "ab") if isinstance(log, (str, os.PathLike)) else log
        stderr = subprocess.DEVNULL if logfile is None else logfile
        deadline = time.monotonic() + start_timeout
        tmpdir = None
        proc = None
        try:
            if transport == "stdio":
                proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=stderr, env=env, close_fds=True)
                lifeline: Any = proc.stdin
                announce = _read_announcement(proc.stdout.fileno(), proc, deadline)
                proc.stdin.write(identity.launch_record().encode("utf-8") + b"\n")
                proc.stdin.flush()
            else:
                tmpdir = tempfile.mkdtemp(prefix="qel-launch-")
                path = os.path.join(tmpdir, "launch.sock")
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    listener.bind(path)
                    listener.listen(1)
                    proc = subprocess.Popen([binary, "--qel-bootstrap-socket=" + path],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=stderr, env=env, close_fds=True)
                    lifeline = _accept(listener, proc, deadline)
                finally:
                    listener.close()
                announce = _read_announcement(lifeline.fileno(), proc, deadline)
                lifeline.sendall(identity.launch_record().encode("utf-8") + b"\n")
        except OSError as e:
            _kill(proc)
            if tmpdir:
                shutil.rmtree(tmpdir, ignore_errors=True)
            raise LaunchError(f"start {binary}: {e}") from e
        except BaseException:
            _kill(proc)
            if tmpdir:
                shutil.rmtree(tmpdir, ignore_errors=True)
            raise
        finally:
            if logfile is not None and logfile is not log:
                logfile.close()
        try:
            return cls(announce["endpoint"], identity, _launched=(proc, lifeline, tmpdir),
                       **options)
        except BaseException:
            lifeline.close()
            _kill(proc)
            if tmpdir:
                shutil.rmtree(tmpdir, ignore_errors=True)
            raise

    @classmethod
    def attach(cls, launch_file: Union[str, os.PathLike], *, endpoint: Optional[str] = None,
               **options: Any) -> "Helper":
        """Attaches to a running helper from a launch file.

        The file is the one ``qel-computer-ctl start`` writes (its ``secret``,
        ``session_id``, ``generation`` and ``endpoint``); ``endpoint`` overrides
        the file's. Closing the returned session leaves that helper running.
        """
        with open(launch_file, "rb") as f:
            rec = json.load(f)
        identity = Identity(base64.b64decode(rec["secret"], validate=True), rec["session_id"],
                            int(rec["generation"]))
        endpoint = endpoint or rec.get("endpoint")
        if not endpoint:
            raise ValueError(f"{launch_file} names no endpoint: pass endpoint=")
        return cls(endpoint, identity, **options)

    def connect(self) -> "Helper":
        """Another authenticated connection to the same helper, for use in parallel.

        Closing it never stops the helper.
        """
        return Helper(self.endpoint, self.identity, call_timeout=self.call_timeout,
                      risk=self.risk, grant_ttl=self.grant_ttl, trace=self.trace)

    def close(self, timeout: float = 10.0) -> Optional[int]:
        """Closes the connection; stops a launched helper in order.

        Returns the launched helper's exit status (0 after an orderly stop;
        negative: the signal that ended it), or None when attached.
        """
        with self._lock:
            if self._conn is not None:
                self._conn.close()
                self._conn = None
            self._broken = self._broken or HelperGone("the session is closed")
        if self._proc is None:
            return None
        proc, self._proc = self._proc, None
        try:
            if self._lifeline is not None:
                self._lifeline.close()
            try:
                return proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGTERM)
                try:
                    return proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    return proc.wait()
        finally:
            if proc.stdout is not None:
                proc.stdout.close()
            if self._tmpdir:
                shutil.rmtree(self._tmpdir, ignore_errors=True)

    def __enter__(self) -> "Helper":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # ---- calls ----

    def call(self, method: str, params: Optional[dict] = None, *,
             timeout: Optional[float] = None) -> Any:
        """Calls ``method`` with ``params`` and returns its decoded ``result``.

        A call of act, perform or a clipboard write whose params carry no
        ``grant`` gets one (over its ``arguments``, which are set to the action
        or clipboard request when absent). The typed methods below are built on
        this one.
        """
        params = self._with_grant(method, {} if params is None else dict(params))
        with self._lock:
            if self._broken is not None:
                raise HelperGone(f"the helper session is unusable: {self._broken}")
            try:
                return self._conn.request(method, params, timeout or self.call_timeout)
            except HelperError:
                raise
            except (EOFError, ConnectionError, OSError, ValueError) as e:
                # Timed out, or the helper is gone: what comes next on this
                # connection cannot be matched to a call any more.
                self._broken = e
                if isinstance(e, TimeoutError) or isinstance(e, socket.timeout):
                    raise TimeoutError(f"no reply to {method} within "
                                       f"{timeout or self.call_timeout:g} s") from e
                raise self._gone(method, e) from e

    def capabilities(self) -> Capabilities:
        """What the session offers: capture, input, accessibility, clipboard, delivery modes."""
        return from_json(Capabilities, self.call("capabilities"))

    def permissions(self) -> Permissions:
        """The state of each permission, with ``detail`` saying why when something is missing."""
        return from_json(Permissions, self.call("permissions"))

    def apps(self) -> list[Application]:
        """The running applications."""
        return [from_json(Application, a) for a in self.call("apps").get("applications") or []]

    def windows(self, *, app: str = "", title: str = "", focused: bool = False) -> list[Window]:
        """Top-level windows, filtered by application name, title or focus."""
        q = _drop_empty({"app": app, "title": title, "focused": focused})
        return [from_json(Window, w) for w in self.call("windows", q).get("windows") or []]

    def displays(self) -> list[Display]:
        """The displays (monitors) and their bounds."""
        return [from_json(Display, d) for d in self.call("displays").get("displays") or []]

    def element(self, ref: str, *, attributes: bool = False, children: bool = False,
                parent: bool = False) -> ElementDetail:
        """Detail of the element ``ref`` (from :meth:`observe`), with the parts asked for."""
        q = _drop_empty({"attributes": attributes, "children": children, "parent": parent})
        return from_json(ElementDetail, self.call("element", {"ref": ref, "query": q}))

    def element_at(self, x: float, y: float, *, kind: str = "", app_name: str = "",
                   title: str = "", window_id: str = "", display_id: str = "",
                   display: int = 0) -> ElementDetail:
        """The element at screen point (``x``, ``y``) in the targeted window."""
        target = _target(kind, app_name, title, window_id, display_id, display)
        return from_json(ElementDetail, self.call("element_at", {"target": target, "x": x, "y": y}))

    def focused_element(self) -> ElementDetail:
        """The element that has the keyboard focus."""
        return from_json(ElementDetail, self.call("focused_element"))

    def observe(self, *, kind: str = "focused", app_name: str = "", title: str = "",
                window_id: str = "", max_nodes: int = 0, max_depth: int = 0,
                spill: bool = False) -> Observation:
        """A window's accessibility tree as a flat list of elements with references.

        ``kind`` "focused" observes the focused window, "window" the one named by
        ``window_id``, ``app_name`` or ``title``.
        """
        target = _target(kind, app_name, title, window_id, "", 0)
        options = _drop_empty({"max_nodes": max_nodes, "max_depth": max_depth, "spill": spill})
        return from_json(Observation, self.call("observe", {"target": target, "options": options}))

    def screenshot(self, *, kind: str = "display", window_id: str = "", display_id: str = "",
                   display: int = 0, app_name: str = "", title: str = "",
                   scope: str = "") -> ScreenshotResult:
        """A PNG of a display (``kind="display"``) or of one window (``kind="window"``).

        The record's ``frame`` is the frame id that coordinate actions on this
        image name in :meth:`act`.
        """
        target = _target(kind, app_name, title, window_id, display_id, display)
        result = self.call("screenshot", {"target": target, "options": _drop_empty({"scope": scope})})
        return ScreenshotResult(base64.b64decode(result["png_b64"]),
                                from_json(Screenshot, result["screenshot"]))

    def act(self, kind: str, *, arguments: Any = None, ref: str = "", value: str = "",
            key: str = "", text: str = "", delivery: str = "", button: str = "",
            modifiers: Optional[list[str]] = None, frame_id: str = "", window_id: str = "",
            x: float = 0, y: float = 0, x2: float = 0, y2: float = 0, delta_x: float = 0,
            delta_y: float = 0) -> ActionResult:
        """Carries out one input or semantic action, under a grant signed here.

        ``kind``: click, double_click, drag, scroll (with ``frame_id`` from a
        screenshot and ``x``/``y``), key (``key`` such as "ctrl+l"), type
        (``text``), or a semantic kind on an element ``ref``: press, check,
        uncheck, focus, select, set_value (``value``). ``delivery``
        "foreground" synthesises real device input; anything else sends events
        to ``window_id`` only. ``arguments``: what the grant binds (default: the
        action itself).
        """
        action = _drop_empty({
            "kind": kind, "ref": ref, "value": value, "key": key, "text": text,
            "delivery": delivery, "button": button, "modifiers": modifiers or [],
            "frame_id": frame_id, "window_id": window_id, "x": x, "y": y, "x2": x2, "y2": y2,
            "delta_x": delta_x, "delta_y": delta_y,
        })
        params: dict = {"action": action}
        if arguments is not None:
            params["arguments"] = arguments
        return from_json(ActionResult, self.call("act", params))

    def perform(self, ref: str, action_name: str, *, arguments: Any = None) -> ActionResult:
        """Runs the accessibility action ``action_name`` (as the element lists it) on ``ref``."""
        params: dict = {"action": {"kind": "perform", "ref": ref, "value": action_name}}
        if arguments is not None:
            params["arguments"] = arguments
        return from_json(ActionResult, self.call("perform", params))

    def clipboard_read(self) -> ClipboardResult:
        """The clipboard's text (no grant needed)."""
        return from_json(ClipboardResult, self.call("clipboard", {"request": {}}))

    def clipboard_write(self, text: str, *, sensitive: bool = False,
                        arguments: Any = None) -> ClipboardResult:
        """Puts ``text`` on the clipboard, under a grant signed here.

        The helper owns the clipboard from then on: the text is gone when the
        helper stops, so write through a helper that outlives your use of it.
        """
        request = _drop_empty({"write": True, "text": text, "sensitive": sensitive})
        params: dict = {"request": request}
        if arguments is not None:
            params["arguments"] = arguments
        return from_json(ClipboardResult, self.call("clipboard", params))

    def sign_grant(self, arguments: Any, *, risk: Optional[str] = None,
                   ttl: Optional[float] = None, tool_call_id: Optional[str] = None) -> dict:
        """A grant (wire form) over ``arguments`` (a JSON-able value), for hand-built calls."""
        args_hash = protocol.arguments_digest(protocol.encode_json(arguments))
        ns = time.time_ns() + int((self.grant_ttl if ttl is None else ttl) * 1e9)
        expires_at = protocol.format_expires_at(ns // 1_000_000_000, ns % 1_000_000_000)
        ident = self.identity
        grant = {
            "approval_id": "approval-" + secrets.token_hex(16),
            "session_id": ident.session_id,
            "generation": ident.generation,
            "tool_call_id": tool_call_id or "call-" + secrets.token_hex(8),
            "args_hash": list(args_hash),
            "risk": risk or self.risk,
            "expires_at": expires_at,
        }
        proof = protocol.sign_grant(ident.secret, grant["approval_id"], grant["session_id"],
                                    grant["generation"], grant["tool_call_id"], args_hash,
                                    grant["risk"], expires_at)
        grant["proof"] = base64.b64encode(proof).decode("ascii")
        return grant

    # ---- internals ----

    def _open(self) -> _Connection:
        try:
            return _Connection(self.endpoint, self.identity, self.call_timeout, self.trace)
        except (EOFError, ConnectionError, OSError) as e:
            raise self._gone("the handshake", e) from e

    def _with_grant(self, method: str, params: dict) -> dict:
        if method not in _GRANTED or "grant" in params:
            return params
        if method == "clipboard" and not (params.get("request") or {}).get("write"):
            return params
        if "arguments" not in params:
            params["arguments"] = params.get("request" if method == "clipboard" else "action", {})
        params["grant"] = self.sign_grant(params["arguments"])
        return params

    def _gone(self, during: str, cause: BaseException) -> HelperGone:
        status = None
        if self._proc is not None:
            try:
                status = self._proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                status = None
        how = "" if status is None else f" (exit status {status})"
        why = "closed the connection" if isinstance(cause, EOFError) else str(cause)
        return HelperGone(f"the helper is gone during {during}: {why}{how}", status)


def _target(kind: str, app_name: str, title: str, window_id: str, display_id: str,
            display: int) -> dict:
    return {"kind": kind, **_drop_empty({"app_name": app_name, "title": title,
                                         "window_id": window_id, "display_id": display_id,
                                         "display": display})}


def _wait_readable(fd: int, proc: subprocess.Popen, deadline: float) -> None:
    with selectors.DefaultSelector() as sel:
        sel.register(fd, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise LaunchError("the helper did not announce itself in time")
            if sel.select(min(left, 0.5)):
                return
            if proc.poll() is not None:
                raise LaunchError(f"the helper exited with status {proc.returncode} before "
                                  "announcing itself")


def _accept(listener: socket.socket, proc: subprocess.Popen, deadline: float) -> socket.socket:
    _wait_readable(listener.fileno(), proc, deadline)
    conn, _ = listener.accept()
    return conn


def _read_announcement(fd: int, proc: subprocess.Popen, deadline: float) -> dict:
    line = b""
    while not line.endswith(b"\n"):
        _wait_readable(fd, proc, deadline)
        chunk = os.read(fd, 1)  # one byte: nothing past the line is taken
        if not chunk:
            raise LaunchError(f"the helper closed its launch transport before announcing "
                              f"(exit status {proc.wait()})")
        line += chunk
    announce = json.loads(line)
    if not isinstance(announce.get("endpoint"), str):
        raise LaunchError(f"the helper's announcement names no endpoint: {line!r}")
    return announce


def _kill(proc: Optional[subprocess.Popen]) -> None:
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.wait()
