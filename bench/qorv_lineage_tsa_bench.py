"""Reading a trust lineage of 1,000 delegations and 1,000 audit anchors with
QorvTrustLineageChain.from_dict against a plain-Python re-verifier of the same wire dict
(json round trip, the digest bounds of each record, the canonical pre-images built in
Python, PyNaCl's verify); and
QorvTsaConfig.verify_timestamp_token against rfc3161ng's check_timestamp on the same
RSA tokens from `openssl ts -reply` and the TSA peer of the engine tests.

    PYTHONPATH=build/python /usr/bin/python3 bench/qorv_lineage_tsa_bench.py [--records N] [--repeat R]
"""

import argparse
import datetime
import json
import pathlib
import subprocess
import sys
import tempfile
import hashlib

import _rudivir_testhooks as hooks
import nacl.signing
import rfc3161ng
from asn1crypto import cms, tsp  # noqa: F401 (tsp registers TSTInfo for .parsed)
from python_bench_timing import best_of
from rudivir._rudivir import (QorvAuditAnchor, QorvDelegationRecord, QorvKeyPair, QorvTrustLineageChain,
                              QorvTsaConfig, QorvWrabChain)

ROOT = pathlib.Path(__file__).resolve().parents[1]
TSA_PEER = ROOT / "src" / "qorv" / "tests" / "peers" / "tsa_peer.py"
PAYLOAD = hashlib.sha256(b"trust block payload").digest()
AGENT = "agent-bench"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def plus_zero(t):
    return None if t is None else (t[:-1] + "+00:00" if t.endswith("Z") else t)


# The bounds every signed record is checked against before its digest is taken.
DEPTH, CHILDREN, STRING_BYTES, NODES = 50, 500, 10_000_000, 100_000


def check_limits(value):
    """The digest bounds on one record: depth, children per container, string bytes, nodes."""
    stack, nodes, text_bytes = [(value, 0)], 0, 0
    while stack:
        v, depth = stack.pop()
        nodes += 1
        if nodes > NODES or depth >= DEPTH:
            raise ValueError("resource limit exceeded")
        if isinstance(v, str):
            text_bytes += len(v.encode())
        elif isinstance(v, (list, dict)):
            if len(v) > CHILDREN:
                raise ValueError("resource limit exceeded")
            if isinstance(v, dict):
                text_bytes += sum(len(k.encode()) for k in v)
                stack.extend((c, depth + 1) for c in v.values())
            else:
                stack.extend((c, depth + 1) for c in v)
        if text_bytes > STRING_BYTES:
            raise ValueError("resource limit exceeded")


def verify(key_hex, message, signature_hex):
    nacl.signing.VerifyKey(bytes.fromhex(key_hex)).verify(message, bytes.fromhex(signature_hex))


def peer_read(wire):
    """What a Python implementation does to accept one lineage wire dict."""
    lineage = json.loads(json.dumps(wire))
    if lineage.get("alg_id") != "qorv-v1":
        raise ValueError("refused")
    agent = lineage["agent_id"]
    genesis = lineage["genesis"]
    check_limits(genesis)
    projection = {k: v for k, v in genesis.items() if k != "signature"}
    projection["created_at"] = plus_zero(projection["created_at"])
    verify(genesis["signer_public_key"], canonical(projection), genesis["signature"])
    for a in lineage["attestations"]:
        if a["agent_id"] != agent or a["signer_public_key"] != genesis["public_key_hex"]:
            raise ValueError("foreign attestation")
        check_limits(a)
        projection = {k: v for k, v in a.items() if k != "signature"}
        projection.update(valid_from=plus_zero(a["valid_from"]), valid_until=plus_zero(a["valid_until"]))
        verify(a["signer_public_key"], canonical(projection), a["signature"])
    for d in lineage["delegations"]:
        if d["delegate"] != agent or d["signing_payload_version"] != "v2-complete":
            raise ValueError("foreign or legacy delegation")
        check_limits(d)
        pre = {k: d[k] for k in ("delegation_id", "delegator", "delegate", "capabilities", "parent_delegation_id",
                                 "signing_payload_version", "constraints", "resource_limits", "scope")}
        pre.update(created_at=plus_zero(d["created_at"]), expires_at=plus_zero(d["expires_at"]),
                   reasoning_trace_hash=None)
        nacl.signing.VerifyKey(bytes(d["delegator_public_key"])).verify(canonical(pre), bytes.fromhex(d["signature"]))
    for a in lineage["audit_anchors"]:
        if a["event"]["actor"] != agent:
            raise ValueError("foreign anchor")
        check_limits(a)
        projection = {k: v for k, v in a.items() if k not in ("signature", "schema_version")}
        projection.setdefault("reasoning_trace_hash", None)
        verify(a["signer_public_key"], canonical(projection), a["signature"])
    return lineage


def lineage_wire(count):
    chain = QorvWrabChain(QorvKeyPair.generate())
    chain.set_genesis("acme")
    chain.sign_genesis()
    chain.issue_trust(AGENT, 3)
    delegations = [QorvDelegationRecord.from_dict(json.loads(t))
                   for t in hooks.signed_delegation_dicts(count, "v2-complete", 7, False, AGENT)]
    key = nacl.signing.SigningKey(bytes([3]) * 32)
    anchors = []
    for i in range(count):
        event = {"event_id": f"ev-{i}", "timestamp": "2026-01-02T03:04:05Z", "actor": AGENT, "action": "read",
                 "resource": f"db/rows/{i}", "outcome": "success", "duration_ms": 1.5, "metadata": {}}
        wire = {"alg_id": "qorv-v1", "event": event, "signer_public_key": key.verify_key.encode().hex()}
        wire["signature"] = key.sign(canonical(dict(wire, reasoning_trace_hash=None))).signature.hex()
        anchors.append(QorvAuditAnchor.from_dict(wire))
    return chain.lineage(AGENT, delegations, anchors).to_dict()


def tsa_tokens(directory):
    subprocess.run([sys.executable, str(TSA_PEER), "make", directory], check=True, capture_output=True)
    out = []
    # rfc3161ng verifies RSA signers only (its ECDSA path calls the key wrongly).
    for kind in ("rsa", "built"):
        token = (pathlib.Path(directory) / f"{kind}.token").read_bytes()
        cert = (pathlib.Path(directory) / f"{kind}.der").read_bytes()
        info = cms.ContentInfo.load(token)["content"]["encap_content_info"]["content"].parsed
        issued = info["gen_time"].native.strftime("%Y-%m-%dT%H:%M:%SZ")
        out.append((token, cert, issued))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--tokens", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    wire = lineage_wire(args.records)
    assert QorvTrustLineageChain.from_dict(wire).verify_all() == 2 * args.records + 1
    peer_read(wire)

    with tempfile.TemporaryDirectory() as d:
        tokens = tsa_tokens(d)
    config = QorvTsaConfig("http://127.0.0.1:9/unused")
    for token, cert, issued in tokens:
        assert config.verify_timestamp_token(token, PAYLOAD, issued)
        assert rfc3161ng.check_timestamp(token, certificate=cert, digest=PAYLOAD, hashname="sha256")

    def ours_lineage():
        QorvTrustLineageChain.from_dict(wire)

    def theirs_lineage():
        peer_read(wire)

    def ours_tsa():
        for i in range(args.tokens):
            token, _, issued = tokens[i % len(tokens)]
            config.verify_timestamp_token(token, PAYLOAD, issued)

    def theirs_tsa():
        for i in range(args.tokens):
            token, cert, _ = tokens[i % len(tokens)]
            rfc3161ng.check_timestamp(token, certificate=cert, digest=PAYLOAD, hashname="sha256")

    # The compared runs alternate, so that a busy machine weighs on both alike.
    rows = []
    for name, count, ours_fn, theirs_fn in (("lineage from_dict", 2 * args.records, ours_lineage, theirs_lineage),
                                            ("tsa verify", args.tokens, ours_tsa, theirs_tsa)):
        ours = theirs = float("inf")
        for _ in range(args.repeat):
            ours = min(ours, best_of(1, ours_fn))
            theirs = min(theirs, best_of(1, theirs_fn))
        rows.append((name, count, ours, theirs))
    # ratio: the peer's time over ours (above 1: ahead); floor: the ratio to keep.
    print(f"{'operation':<20}{'count':>7}{'ours ms':>10}{'peer ms':>10}{'ratio':>8}{'floor':>7}")
    for name, count, ours, theirs in rows:
        print(f"{name:<20}{count:>7}{ours * 1e3:>10.1f}{theirs * 1e3:>10.1f}{theirs / ours:>8.2f}{3.0:>7.1f}")


if __name__ == "__main__":
    main()
