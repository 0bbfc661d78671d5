"""Writes docs/test-vectors.json from the cases below and this package's protocol module.

The C++ test checks every vector against the helper's own code, so a vector
written here that the helper disagrees with fails the build's tests.
Run from the repository root: python3 python/tools/make_test_vectors.py
"""

import base64
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from qel_computer import protocol as p  # noqa: E402

SECRET = bytes(range(32))
SECRET2 = bytes.fromhex("9f" * 16 + "00" * 16)

AUTH = [
    dict(
        secret=SECRET,
        session_id="session-7f3a",
        generation=7,
        parent_nonce="0123456789abcdef0123456789abcdef",
        helper_challenge="fedcba9876543210fedcba9876543210",
    ),
    dict(
        secret=SECRET2,
        session_id="séance",
        generation=18446744073709551615,
        parent_nonce="n",
        helper_challenge="00000000000000000000000000000000",
    ),
]

GRANTS = [
    dict(
        note="the usual case: a short-lived grant over an act call's arguments",
        secret=SECRET,
        arguments='{"action":{"kind":"key","key":"ctrl+l","delivery":"foreground"}}',
        grant=dict(
            approval_id="approval-1",
            session_id="session-7f3a",
            generation=7,
            tool_call_id="call-1",
            risk="medium",
            expires_at="2027-03-05T14:30:00.5Z",
        ),
    ),
    dict(
        note="expires_at written with an offset and nine fraction digits: signed in UTC",
        secret=SECRET,
        arguments='{"request":{"write":true,"text":"hi"}}',
        grant=dict(
            approval_id="a2",
            session_id="session-7f3a",
            generation=7,
            tool_call_id="t2",
            risk="high",
            expires_at="2027-03-05T16:30:00.123456789+02:00",
        ),
    ),
    dict(
        note="a zero fraction is not signed: whole seconds end in Z",
        secret=SECRET2,
        arguments="{}",
        grant=dict(
            approval_id="approval-é",
            session_id="séance",
            generation=1,
            tool_call_id="call-3",
            risk="critical",
            expires_at="2027-12-31T23:59:59.000Z",
        ),
    ),
]

deep_ok = "[" * 1000 + "]" * 1000
deep_bad = "[" * 1001 + "]" * 1001

CANONICAL = [
    ("keys sorted, white space dropped, numbers and < kept as the helper writes them",
     '{ "b": 2, "a": [1, 2.50, "x<y"] }'),
    ("empty arguments hash as the empty JSON string", ""),
    ("the empty object", "{}"),
    ("< > & are escaped (Python json.dumps keeps them raw)",
     '{"html":"<a href=\\"x\\">&amp;</a>"}'),
    ("U+2028 and U+2029 are escaped, whether they arrive raw or escaped",
     '{"raw":"a\u2028b\u2029c","escaped":"a\\u2028b\\u2029c"}'),
    ("non-ASCII text is written raw as UTF-8, also when it arrives as a \\u escape",
     '{"raw":"café","escaped":"caf\\u00e9"}'),
    ("an emoji is written raw, also when it arrives as a surrogate-pair escape",
     '{"raw":"😀","escaped":"\\ud83d\\ude00"}'),
    ("numbers keep their literal text: 1.0 is not 1, 1e3 is not 1000, -0 is not 0",
     '[1.0, 1, 1e3, 1E3, -0, 0.10, 12345678901234567890123, -1.5e-7]'),
    ("a bare number is a value too", "1.0"),
    ("keys sort by UTF-8 bytes (Z z é ｡ 😀), not by UTF-16 units (which put 😀 before ｡)",
     '{"😀":1,"｡":2,"é":3,"z":4,"Z":5}'),
    ("nested objects sort too",
     '{"outer":{"😀":true,"｡":false,"b":{"y":[],"x":{}}},"a":null}'),
    ("a lone surrogate escape (text cut inside an emoji) becomes U+FFFD, written raw",
     '{"cut":"ab\\ud83d"}'),
    ("control characters: the short escapes, \\u00XX for the rest; / and DEL stay raw",
     '{"c":"\\u0001\\u001f\\t\\n\\r\\b\\f\\"\\\\\\/\\u007f"}'),
    ("a repeated key keeps its last value", '{"a":1,"a":2}'),
    ("text after the first value is ignored", '{"a":1} {"b":2} trailing'),
    ("malformed JSON hashes as one JSON string of the whole text", '{"a":'),
    ("NaN is not JSON: hashed as a string", '{"a":NaN}'),
    ("nesting 1000 deep is decoded", deep_ok),
    ("nesting 1001 deep is refused and hashed as a string", deep_bad),
]

CANONICAL_BYTES = [
    ("an invalid UTF-8 byte inside a string becomes U+FFFD, written raw",
     b'{"t":"a\xffb\xe2\x82"}'),
    ("in malformed text each invalid byte is written as the escape \\ufffd",
     b'{"t":"\xff'),
]


def main() -> None:
    out = {
        "about": (
            "Worked examples of the helper's keyed proofs, grant signatures and canonical "
            "argument hashes (see docs/protocol.md). Bytes are hexadecimal unless a key says "
            "base64. A build test checks every vector against the helper's own code."
        ),
        "auth_proofs": [],
        "grant_signatures": [],
        "canonical_arguments": [],
    }
    for a in AUTH:
        s, sid, gen = a["secret"], a["session_id"], a["generation"]
        out["auth_proofs"].append(
            {
                "secret_hex": s.hex(),
                "session_id": sid,
                "generation": gen,
                "parent_nonce": a["parent_nonce"],
                "helper_challenge": a["helper_challenge"],
                "helper_proof_mac_input_hex": p.auth_input(sid, gen, a["parent_nonce"]).hex(),
                "helper_proof": p.auth_proof(s, sid, gen, a["parent_nonce"]),
                "parent_proof_mac_input_hex": p.auth_input(sid, gen, a["helper_challenge"]).hex(),
                "parent_proof": p.auth_proof(s, sid, gen, a["helper_challenge"]),
            }
        )
    for g in GRANTS:
        grant = dict(g["grant"])
        digest = p.arguments_digest(g["arguments"])
        mac_in = p.grant_mac_input(
            grant["approval_id"], grant["session_id"], grant["generation"],
            grant["tool_call_id"], digest, grant["risk"], grant["expires_at"],
        )
        proof = p.sign_grant(
            g["secret"], grant["approval_id"], grant["session_id"], grant["generation"],
            grant["tool_call_id"], digest, grant["risk"], grant["expires_at"],
        )
        wire = {
            "approval_id": grant["approval_id"],
            "session_id": grant["session_id"],
            "generation": grant["generation"],
            "tool_call_id": grant["tool_call_id"],
            "args_hash": list(digest),
            "risk": grant["risk"],
            "expires_at": grant["expires_at"],
            "proof": base64.b64encode(proof).decode(),
        }
        out["grant_signatures"].append(
            {
                "note": g["note"],
                "secret_hex": g["secret"].hex(),
                "arguments": g["arguments"],
                "grant": wire,
                "signed_expires_at": p.format_expires_at(*p.parse_expires_at(grant["expires_at"])),
                "mac_input_hex": mac_in.hex(),
                "proof_hex": proof.hex(),
            }
        )
    for note, text in CANONICAL:
        out["canonical_arguments"].append(
            {
                "note": note,
                "arguments": text,
                "canonical": p.canonical_arguments(text).decode("utf-8"),
                "sha256": p.canonical_arguments_hash(text),
            }
        )
    for note, raw in CANONICAL_BYTES:
        out["canonical_arguments"].append(
            {
                "note": note,
                "arguments_hex": raw.hex(),
                "canonical": p.canonical_arguments(raw).decode("utf-8"),
                "sha256": p.canonical_arguments_hash(raw),
            }
        )
    path = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "test-vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        text = json.dumps(out, ensure_ascii=False, indent=2)
        # The 32 numbers of an args_hash on one line.
        text = re.sub(r"\[\n\s+(\d+(?:,\n\s+\d+)*)\n\s+\]",
                      lambda m: "[" + re.sub(r",\n\s+", ", ", m.group(1)) + "]", text)
        f.write(text + "\n")


if __name__ == "__main__":
    main()
