"""The published worked examples, checked against this package's protocol code."""

import base64
import json
import os
import pathlib

import pytest

from qel_computer import protocol

VECTORS = json.loads(
    pathlib.Path(os.environ.get("QEL_TEST_VECTORS")
                 or pathlib.Path(__file__).resolve().parents[2] / "docs/test-vectors.json")
    .read_text(encoding="utf-8"))


@pytest.mark.parametrize("v", VECTORS["auth_proofs"], ids=lambda v: v["session_id"])
def test_auth_proofs(v):
    secret = bytes.fromhex(v["secret_hex"])
    for nonce, mac_input, proof in (("parent_nonce", "helper_proof_mac_input_hex", "helper_proof"),
                                    ("helper_challenge", "parent_proof_mac_input_hex",
                                     "parent_proof")):
        assert protocol.auth_input(v["session_id"], v["generation"], v[nonce]).hex() == v[mac_input]
        assert protocol.auth_proof(secret, v["session_id"], v["generation"], v[nonce]) == v[proof]


@pytest.mark.parametrize("v", VECTORS["grant_signatures"], ids=lambda v: v["note"])
def test_grant_signatures(v):
    g = v["grant"]
    digest = protocol.arguments_digest(v["arguments"])
    assert list(digest) == g["args_hash"]
    fields = (g["approval_id"], g["session_id"], g["generation"], g["tool_call_id"], digest,
              g["risk"], g["expires_at"])
    assert protocol.format_expires_at(*protocol.parse_expires_at(g["expires_at"])) == \
        v["signed_expires_at"]
    assert protocol.grant_mac_input(*fields).hex() == v["mac_input_hex"]
    proof = protocol.sign_grant(bytes.fromhex(v["secret_hex"]), *fields)
    assert proof.hex() == v["proof_hex"]
    assert base64.b64encode(proof).decode() == g["proof"]


@pytest.mark.parametrize("v", VECTORS["canonical_arguments"], ids=lambda v: v["note"])
def test_canonical_arguments(v):
    args = bytes.fromhex(v["arguments_hex"]) if "arguments_hex" in v else v["arguments"]
    assert protocol.canonical_arguments(args) == v["canonical"].encode("utf-8")
    assert protocol.canonical_arguments_hash(args) == v["sha256"]
