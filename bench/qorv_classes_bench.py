"""Reading 1,000 signed v2-complete delegation wire dicts with QorvDelegationRecord.from_dict
against a Python peer doing the same work (json.dumps of the dict, the canonical dump of the
signed pre-image, PyNaCl's verify); and QorvSignature.verify against PyNaCl's verify of the
same generic-domain message. Both sides spend most of their time in libsodium's verify.
The wire dicts come from the engine's own signer (the test hooks module).

    PYTHONPATH=build/python /usr/bin/python3 bench/qorv_classes_bench.py [--records N] [--repeat R]
"""

import argparse
import json

import _rudivir_testhooks as hooks
import nacl.signing
from python_bench_timing import best_of
from rudivir._rudivir import QorvDelegationRecord, QorvKeyPair

GENERIC_TAG = b"QORV-GENERIC-SIG-v1\x00"


def at(t):
    return None if t is None else t[:-1] + "+00:00"


def peer_read(wire):
    """What a Python implementation does to accept one wire dict."""
    record = json.loads(json.dumps(wire))
    if record.get("alg_id") != "qorv-v1" or record.get("signing_payload_version") != "v2-complete":
        raise ValueError("refused")
    pre = {k: record[k] for k in ("delegation_id", "delegator", "delegate", "capabilities", "parent_delegation_id",
                                  "signing_payload_version", "constraints", "resource_limits", "scope")}
    pre.update(created_at=at(record["created_at"]), expires_at=at(record["expires_at"]), reasoning_trace_hash=None)
    preimage = json.dumps(pre, sort_keys=True, separators=(",", ":")).encode()
    nacl.signing.VerifyKey(bytes(record["delegator_public_key"])).verify(preimage, bytes.fromhex(record["signature"]))
    return record


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    wires = [json.loads(t) for t in hooks.signed_delegation_dicts(args.records, "v2-complete", 7, False)]
    for wire in wires[:3]:
        QorvDelegationRecord.from_dict(wire)
        peer_read(wire)

    def ours_read():
        for wire in wires:
            QorvDelegationRecord.from_dict(wire)

    def theirs_read():
        for wire in wires:
            peer_read(wire)

    pair = QorvKeyPair.from_seed(bytes(range(32)))
    key_hex = pair.public_key_hex()
    message = b"x" * 256
    signature = pair.sign(message)
    nacl_key = nacl.signing.VerifyKey(bytes.fromhex(key_hex))
    raw = signature.as_bytes()
    assert signature.verify(key_hex, message)
    nacl_key.verify(GENERIC_TAG + message, raw)

    def ours_verify():
        for _ in range(args.records):
            signature.verify(key_hex, message)

    def theirs_verify():
        for _ in range(args.records):
            nacl.signing.VerifyKey(bytes.fromhex(key_hex)).verify(GENERIC_TAG + message, raw)

    # The compared runs alternate, so that a busy machine weighs on both alike.
    rows = []
    for name, ours_fn, theirs_fn, floor in (("from_dict", ours_read, theirs_read, 1.3),
                                            ("verify", ours_verify, theirs_verify, 0.9)):
        ours = theirs = float("inf")
        for _ in range(args.repeat):
            ours = min(ours, best_of(1, ours_fn))
            theirs = min(theirs, best_of(1, theirs_fn))
        rows.append((name, ours, theirs, floor))
    # ratio: the peer's time over ours (above 1: ahead); floor: the ratio to keep.
    print(f"{'operation':<12}{'count':>7}{'ours ms':>10}{'peer ms':>10}{'ratio':>8}{'floor':>7}")
    for name, ours, theirs, floor in rows:
        print(f"{name:<12}{args.records:>7}{ours * 1e3:>10.1f}{theirs * 1e3:>10.1f}{theirs / ours:>8.2f}{floor:>7.1f}")


if __name__ == "__main__":
    main()
