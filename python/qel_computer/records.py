"""Typed results of the helper's methods.

Each record mirrors one JSON object of the helper's replies; keys the helper
leaves out (it omits empty values) take the defaults below, and keys this
package does not know are ignored, so newer helpers stay readable.
"""

from __future__ import annotations

import dataclasses
import typing
from dataclasses import dataclass, field
from typing import Any, Optional

__all__ = [
    "Bounds",
    "Display",
    "Window",
    "Application",
    "Capabilities",
    "Permissions",
    "Screenshot",
    "ScreenshotResult",
    "Element",
    "ElementDetail",
    "Observation",
    "ActionResult",
    "ClipboardResult",
    "from_json",
]


@dataclass(frozen=True)
class Bounds:
    """A rectangle in screen pixels: origin, width, height."""

    x: float = 0.0
    y: float = 0.0
    w: float = 0.0
    h: float = 0.0


@dataclass(frozen=True)
class Display:
    """One display (monitor) as ``displays`` lists it."""

    id: str = ""
    name: str = ""
    bounds: Bounds = field(default_factory=Bounds)
    primary: bool = False
    scale: float = 0.0


@dataclass(frozen=True)
class Window:
    """One top-level window; ``id`` ("0x...") is what targets and actions take."""

    id: str = ""
    app: str = ""
    title: str = ""
    focused: bool = False
    bounds: Optional[Bounds] = None


@dataclass(frozen=True)
class Application:
    """One running application."""

    name: str = ""
    pid: int = 0
    owner: str = ""


@dataclass(frozen=True)
class Capabilities:
    """What the desktop session offers (the ``capabilities`` report)."""

    backend: str = ""
    display_server: str = ""
    capture: bool = False
    input: bool = False
    ax: bool = False
    background_window_input: bool = False
    delivery_modes: list[str] = field(default_factory=list)
    capture_permission: str = ""
    input_permission: str = ""
    ax_permission: str = ""
    display_count: int = 0
    accessibility: bool = False
    window_capture: bool = False
    screen_capture: bool = False
    semantic_actions: bool = False
    keyboard: bool = False
    pointer: bool = False
    scroll: bool = False
    drag: bool = False
    clipboard_read: bool = False
    clipboard_write: bool = False
    background_input: bool = False
    vision_fallback: bool = False
    desktop: str = ""


@dataclass(frozen=True)
class Permissions:
    """The state of each permission: "granted", "denied", "unavailable", "prompt-or-granted"."""

    accessibility: str = ""
    screen_capture: str = ""
    input_control: str = ""
    clipboard_read: str = ""
    clipboard_write: str = ""
    detail: str = ""


@dataclass(frozen=True)
class Screenshot:
    """What a screenshot shows; ``frame`` is the frame id for later coordinate actions."""

    frame: str = ""
    width: int = 0
    height: int = 0
    scope: str = ""
    window_id: str = ""
    source_width: int = 0
    source_height: int = 0
    artifact: str = ""
    target: str = ""
    bounds: Optional[Bounds] = None


@dataclass(frozen=True)
class ScreenshotResult:
    """A screenshot: the PNG file's bytes and its record."""

    png: bytes
    screenshot: Screenshot


@dataclass(frozen=True)
class Element:
    """One accessibility element; ``ref`` ("e12") names it in later calls."""

    ref: str = ""
    role: str = ""
    name: str = ""
    bounds: Optional[Bounds] = None
    value: str = ""
    checked: str = ""
    actions: list[str] = field(default_factory=list)
    enabled: bool = False
    editable: bool = False
    selected: bool = False
    focused: bool = False
    protected: bool = False


@dataclass(frozen=True)
class ElementDetail(Element):
    """An element with the detail that ``element`` and the point and focus queries add."""

    native_role: str = ""
    description: str = ""
    fixed_bounds: Optional[Bounds] = None
    attributes: list[tuple[str, str]] = field(default_factory=list)
    children: list[Element] = field(default_factory=list)
    parent: Optional[Element] = None
    child_count: int = 0


@dataclass(frozen=True)
class Observation:
    """A window's accessibility tree as a flat list of elements."""

    state: str = ""
    platform: str = ""
    focused_app: str = ""
    window: str = ""
    elements: list[Element] = field(default_factory=list)
    truncated: bool = False
    full_artifact: str = ""


@dataclass(frozen=True)
class ActionResult:
    """The outcome of ``act`` or ``perform``: ``outcome`` "performed" or "not_performed"."""

    outcome: str = ""
    ok: bool = False
    verified: bool = False
    focus_changed: bool = False
    error: str = ""
    state_before: str = ""
    state_after: str = ""
    pointer: Optional[dict] = None
    diff: Optional[dict] = None


@dataclass(frozen=True)
class ClipboardResult:
    """A clipboard read (``text``, its byte ``length``) or an empty record after a write."""

    text: str = ""
    redacted: bool = False
    length: int = 0


def _convert(tp: Any, value: Any) -> Any:
    if value is None:
        return None
    origin = typing.get_origin(tp)
    args = typing.get_args(tp)
    if origin is typing.Union:  # Optional[X]
        inner = [a for a in args if a is not type(None)][0]
        return _convert(inner, value)
    if origin is list:
        return [_convert(args[0], v) for v in value]
    if origin is tuple:
        return tuple(value)
    if dataclasses.is_dataclass(tp):
        return from_json(tp, value)
    if tp is float:
        return float(value)
    return value


def from_json(cls: type, data: Optional[dict]) -> Any:
    """Builds record ``cls`` from a decoded JSON object (None gives the defaults)."""
    hints = typing.get_type_hints(cls)
    kwargs = {}
    for f in dataclasses.fields(cls):
        if data is not None and f.name in data and data[f.name] is not None:
            kwargs[f.name] = _convert(hints[f.name], data[f.name])
    return cls(**kwargs)
