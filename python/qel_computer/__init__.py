"""A Python parent for ``qel-computer``, the Linux desktop helper.

Launch a helper (or attach to one started by ``qel-computer-ctl start``),
authenticate in both directions, and call its methods with typed results::

    from qel_computer import Helper

    with Helper.launch() as h:
        for w in h.windows():
            print(w.id, w.app, w.title)
        png = h.screenshot().png

Standard library only. See :class:`Helper` for the calls, :mod:`qel_computer.protocol`
for the bytes behind the handshake and the approval grants, and the project's
``docs/protocol.md`` for the wire.
"""

from .client import Helper, HelperError, HelperGone, Identity, LaunchError
from .records import (
    ActionResult,
    Application,
    Bounds,
    Capabilities,
    ClipboardResult,
    Display,
    Element,
    ElementDetail,
    Observation,
    Permissions,
    Screenshot,
    ScreenshotResult,
    Window,
)

__all__ = [
    "Helper",
    "HelperError",
    "HelperGone",
    "Identity",
    "LaunchError",
    "ActionResult",
    "Application",
    "Bounds",
    "Capabilities",
    "ClipboardResult",
    "Display",
    "Element",
    "ElementDetail",
    "Observation",
    "Permissions",
    "Screenshot",
    "ScreenshotResult",
    "Window",
]
__version__ = "0.1.0"
