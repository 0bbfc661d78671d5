"""The bytes both sides of the helper's socket must compute alike.

Everything here is pure and deterministic: the canonical form and hash of a
tool call's arguments, the handshake proof, the approval grant signature and
the text form of a grant's expiry time. ``docs/test-vectors.json`` holds
worked examples of each; the package's tests check this module against them.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import hmac
import json
import re
import sys
import threading
from typing import Any, Union

PROTOCOL_VERSION = 3

# The risk classes a grant may carry.
RISK_LEVELS = ("low", "medium", "high", "critical")

# The helper refuses arguments nested deeper than this and then hashes them as
# one string instead.
MAX_DEPTH = 1000

__all__ = [
    "PROTOCOL_VERSION",
    "RISK_LEVELS",
    "canonical_arguments",
    "canonical_arguments_hash",
    "arguments_digest",
    "mac_field",
    "auth_proof",
    "grant_mac_input",
    "sign_grant",
    "format_expires_at",
    "parse_expires_at",
    "encode_json",
]


class _Literal(str):
    """A JSON number kept exactly as written (1.0 stays 1.0, 1e3 stays 1e3)."""


def _bad_constant(name: str) -> Any:
    # Python accepts NaN and Infinity; JSON does not.
    raise ValueError(f"not JSON: {name}")


def _last_key_wins(pairs: list) -> dict:
    # Keys that differ only in lone surrogates are the same key once those
    # become U+FFFD, as they do in the helper.
    return {_sanitize(k): v for k, v in pairs}


_DECODER = json.JSONDecoder(
    parse_float=_Literal,
    parse_int=_Literal,
    parse_constant=_bad_constant,
    object_pairs_hook=_last_key_wins,
    strict=True,
)

_WS = " \t\r\n"
_RECURSION_LOCK = threading.Lock()


def _too_deep(text: str) -> bool:
    depth = 0
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            if depth > MAX_DEPTH:
                return True
        elif ch in "]}":
            depth -= 1
            if depth == 0:
                return False
    return False


def _first_value(text: str) -> Any:
    """The first JSON value of ``text``, numbers as literals; ValueError when none."""
    start = len(text) - len(text.lstrip(_WS))
    if start == len(text):
        raise ValueError("no JSON value")
    if _too_deep(text[start:]):
        raise ValueError("nested too deeply")
    value, _ = _DECODER.raw_decode(text, start)
    return value


def _canonical_text(text: str) -> str:
    out: list = []
    _canonical(_first_value(text), out)
    return "".join(out)


_ESCAPES = {
    '"': '\\"',
    "\\": "\\\\",
    "\b": "\\b",
    "\f": "\\f",
    "\n": "\\n",
    "\r": "\\r",
    "\t": "\\t",
    "<": "\\u003c",
    ">": "\\u003e",
    "&": "\\u0026",
    "\u2028": "\\u2028",
    "\u2029": "\\u2029",
}
_SURROGATE = re.compile("[\ud800-\udfff]")
_SPECIAL = re.compile('["\\\\<>&\u2028\u2029\x00-\x1f\ud800-\udfff]')


def _escape(ch: str, lone_surrogate: str) -> str:
    if ch in _ESCAPES:
        return _ESCAPES[ch]
    if "\ud800" <= ch <= "\udfff":
        return lone_surrogate
    return "\\u%04x" % ord(ch)


def _string(s: str, lone_surrogate: str = "\ufffd") -> str:
    """``s`` as a JSON string with the helper's escaping.

    ``<``, ``>``, ``&``, U+2028 and U+2029 are escaped, other control
    characters as ``\\u00XX``; everything else stays raw UTF-8. A lone
    surrogate (from a ``\\ud800`` escape, or an invalid UTF-8 byte decoded with
    ``surrogateescape``) becomes ``lone_surrogate``.
    """
    return '"' + _SPECIAL.sub(lambda m: _escape(m.group(), lone_surrogate), s) + '"'


def _canonical(v: Any, out: list) -> None:
    if v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, _Literal):
        out.append(str(v))
    elif isinstance(v, str):
        out.append(_string(v))
    elif isinstance(v, list):
        out.append("[")
        for i, item in enumerate(v):
            if i:
                out.append(",")
            _canonical(item, out)
        out.append("]")
    elif isinstance(v, dict):
        # Keys sort by their UTF-8 bytes; Python's str order is by code point,
        # which differs once surrogates (from invalid bytes) are involved.
        keys = sorted(v, key=lambda k: _utf8(k))
        out.append("{")
        for i, k in enumerate(keys):
            if i:
                out.append(",")
            out.append(_string(k))
            out.append(":")
            _canonical(v[k], out)
        out.append("}")
    else:
        raise TypeError(f"not a JSON value: {type(v).__name__}")


def _sanitize(s: str) -> str:
    # Lone surrogates stand for U+FFFD, as the helper decodes them.
    return _SURROGATE.sub("\ufffd", s)


def _utf8(s: str) -> bytes:
    return _sanitize(s).encode("utf-8")


def _text(arguments: Union[bytes, str]) -> str:
    if isinstance(arguments, bytes):
        # One lone surrogate per invalid byte, as the helper replaces each
        # invalid byte by its own U+FFFD.
        return arguments.decode("utf-8", "surrogateescape")
    return arguments


def canonical_arguments(arguments: Union[bytes, str, None]) -> bytes:
    """The canonical bytes of raw JSON ``arguments``, as the helper computes them.

    The first JSON value of the text (anything after it is ignored), written
    compactly with object keys sorted by their UTF-8 bytes (the last of
    repeated keys wins), numbers exactly as written and strings escaped as
    ``_string`` does. Text holding no JSON value (empty, ``None``, malformed)
    is instead written as one JSON string of the whole text, in which an
    invalid UTF-8 byte is written as the escape ``\\ufffd``.

    Pass the arguments exactly as they travel in the request. To hash a Python
    value, encode it with :func:`encode_json` first and send that same text.
    """
    text = _text(arguments or "")
    try:
        try:
            body = _canonical_text(text)
        except RecursionError:
            # Python's own limit is near the helper's, and the nesting has been
            # checked against the helper's: make room for it.
            with _RECURSION_LOCK:
                old = sys.getrecursionlimit()
                sys.setrecursionlimit(old + 3 * MAX_DEPTH)
                try:
                    body = _canonical_text(text)
                finally:
                    sys.setrecursionlimit(old)
    except ValueError:
        return _string(text, lone_surrogate="\\ufffd").encode("utf-8")
    return body.encode("utf-8")


def arguments_digest(arguments: Union[bytes, str, None]) -> bytes:
    """SHA-256 of :func:`canonical_arguments`: the grant's ``args_hash``."""
    return hashlib.sha256(canonical_arguments(arguments)).digest()


def canonical_arguments_hash(arguments: Union[bytes, str, None]) -> str:
    """:func:`arguments_digest` as 64 lowercase hexadecimal digits."""
    return arguments_digest(arguments).hex()


def encode_json(value: Any) -> str:
    """Compact JSON text of a Python value, as requests carry it.

    Any JSON encoding works for requests; this one is compact and keeps
    non-ASCII text raw.
    """
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def mac_field(field: Union[str, bytes]) -> bytes:
    """A variable-length MAC input: its byte length as 8 big-endian bytes, then the bytes."""
    data = field.encode("utf-8") if isinstance(field, str) else field
    return len(data).to_bytes(8, "big") + data


def auth_input(session_id: str, generation: int, nonce: str) -> bytes:
    """The bytes the handshake proof covers."""
    return (
        mac_field(str(PROTOCOL_VERSION))
        + mac_field(session_id)
        + mac_field(str(generation))
        + mac_field(nonce)
    )


def auth_proof(secret: bytes, session_id: str, generation: int, nonce: str) -> str:
    """The handshake proof answering ``nonce``, as the 64 hex digits the wire carries.

    The helper answers the parent's nonce with it, and the parent answers the
    helper's challenge with it.
    """
    return hmac.new(secret, auth_input(session_id, generation, nonce), hashlib.sha256).hexdigest()


def parse_expires_at(text: str) -> tuple[int, int]:
    """RFC 3339 text as (Unix seconds, nanoseconds); the fraction may have any length."""
    m = re.fullmatch(
        r"(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.(\d+))?(?:([Zz])|([+-])(\d\d):(\d\d))",
        text,
    )
    if not m:
        raise ValueError(f"not an RFC 3339 time: {text!r}")
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    nanos = int((m.group(7) or "0")[:9].ljust(9, "0"))
    offset = 0
    if not m.group(8):
        offset = (int(m.group(10)) * 60 + int(m.group(11))) * 60
        if m.group(9) == "-":
            offset = -offset
    base = _dt.datetime(y, mo, d, h, mi, s, tzinfo=_dt.timezone.utc)
    return int(base.timestamp()) - offset, nanos


def format_expires_at(seconds: int, nanos: int = 0) -> str:
    """The UTC form a grant's expiry is signed in: ``2027-03-05T14:30:00.5Z``.

    Nanosecond precision with the trailing zeros of the fraction removed, and no
    fraction at all for whole seconds. The helper signs this form whatever
    offset or precision ``expires_at`` was written with.
    """
    t = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(seconds=seconds)
    out = t.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos:
        out += "." + ("%09d" % nanos).rstrip("0")
    return out + "Z"


def grant_mac_input(
    approval_id: str,
    session_id: str,
    generation: int,
    tool_call_id: str,
    args_hash: bytes,
    risk: str,
    expires_at: str,
) -> bytes:
    """The bytes a grant's proof covers; ``args_hash`` enters raw, without a length."""
    if len(args_hash) != 32:
        raise ValueError("args_hash must be 32 bytes")
    return (
        mac_field(approval_id)
        + mac_field(session_id)
        + mac_field(str(generation))
        + mac_field(tool_call_id)
        + bytes(args_hash)
        + mac_field(risk)
        + mac_field(format_expires_at(*parse_expires_at(expires_at)))
    )


def sign_grant(
    secret: bytes,
    approval_id: str,
    session_id: str,
    generation: int,
    tool_call_id: str,
    args_hash: bytes,
    risk: str,
    expires_at: str,
) -> bytes:
    """The 32-byte proof of a grant (sent as base64 in its ``proof``)."""
    data = grant_mac_input(
        approval_id, session_id, generation, tool_call_id, args_hash, risk, expires_at
    )
    return hmac.new(secret, data, hashlib.sha256).digest()
