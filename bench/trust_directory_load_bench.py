"""TrustProject.load + verify() of a 10,000-decision project against a plain-Python loader
doing the same checks (json, hashlib, PyNaCl): every anchor signature, the derived chain tip,
every decision's id against its content hash and its anchor. Prints both times, the ratio
(above 1: the engine is ahead) and record_decision latency at 0 and at 10,000 anchors.

The project is laid out directly (PyNaCl signs the anchors with the project's exported
operational key), since recording 10,000 decisions one by one re-reads the anchor set each time.

    PYTHONPATH=build/python /usr/bin/python3 bench/trust_directory_load_bench.py
"""

import argparse
import datetime
import hashlib
import json
import os
import shutil
import tempfile
import time

import nacl.signing


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def pretty(value):
    return json.dumps(value, indent=2, ensure_ascii=False)


def lay_out(root, signer, count):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")
    parent = None
    for i in range(count):
        body = {
            "decision": f"decision {i}", "rationale": "bench", "decision_type": "testing", "confidence": None,
            "alternatives": [], "risks": [], "related_decisions": [], "evidence": [], "created_at": now,
            "review_requirement": "standard", "confidentiality": "Public",
        }
        record_hash = hashlib.sha256(canonical(body)).hexdigest()
        decision = {"id": "dec-" + record_hash[:12], **body}
        anchor_id = "anc-" + hashlib.sha256(
            canonical({"parent_anchor_id": parent, "record_hash": record_hash})).hexdigest()[:12]
        anchor = {
            "anchor_id": anchor_id, "anchor_type": "decision", "parent_anchor_id": parent,
            "record_id": decision["id"], "record_hash": record_hash,
            "signature": signer.sign(record_hash.encode()).signature.hex(), "created_at": now,
        }
        with open(os.path.join(root, "decisions", decision["id"] + ".json"), "w") as f:
            f.write(pretty(decision))
        with open(os.path.join(root, "anchors", anchor_id + ".json"), "w") as f:
            f.write(pretty(anchor))
        parent = anchor_id
    with open(os.path.join(root, "manifest.json")) as f:
        manifest = json.load(f)
    manifest.update(decision_count=count, anchor_count=count, last_anchor_id=parent)
    with open(os.path.join(root, "manifest.json"), "w") as f:
        f.write(pretty(manifest))


def plain_python_load_and_verify(root):
    with open(os.path.join(root, "manifest.json")) as f:
        manifest = json.load(f)
    with open(os.path.join(root, "genesis.json")) as f:
        genesis = json.load(f)
    key = nacl.signing.VerifyKey(bytes.fromhex(genesis["public_key_hex"]))
    issues = []
    anchors = {}
    for name in sorted(os.listdir(os.path.join(root, "anchors"))):
        with open(os.path.join(root, "anchors", name)) as f:
            a = json.load(f)
        try:
            key.verify(a["record_hash"].encode(), bytes.fromhex(a["signature"]))
            anchors[a["anchor_id"]] = a
        except Exception:
            issues.append(("signature_invalid", name))
    claimed = {a["parent_anchor_id"] for a in anchors.values() if a["parent_anchor_id"]}
    heads = sorted(set(anchors) - claimed)
    tip = heads[0] if len(heads) == 1 else None
    seen, cur = set(), tip
    while cur in anchors and cur not in seen:
        seen.add(cur)
        cur = anchors[cur]["parent_anchor_id"]
    if len(seen) != len(anchors) or tip != manifest["last_anchor_id"]:
        issues.append(("chain", tip))
    attested = {a["record_id"]: a["record_hash"] for a in anchors.values()}
    for name in sorted(os.listdir(os.path.join(root, "decisions"))):
        with open(os.path.join(root, "decisions", name)) as f:
            d = json.load(f)
        body = {k: v for k, v in d.items() if k != "id"}
        h = hashlib.sha256(canonical(body)).hexdigest()
        if d["id"] != "dec-" + h[:12]:
            issues.append(("content_hash_mismatch", name))
        if attested.get(d["id"]) != h:
            issues.append(("missing_anchor", name))
    return issues


def best_of(runs, fn):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--decisions", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="trustdir-bench-")
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    root = os.path.join(work, "proj")
    empty = os.path.join(work, "empty")
    # Read once per process, before the first load.
    os.environ["TRUSTDIR_TRUST_DIR"] = root
    from rudivir._rudivir import TrustProject

    project = TrustProject.create(root, "bench", "bench")
    key = project.export_operational_key_hex()
    lay_out(root, nacl.signing.SigningKey(bytes.fromhex(key)), args.decisions)
    os.environ["TRUSTDIR_AUTHORITY_PUBKEY"] = open(os.path.join(root, "keys/authority.pub")).read()

    def engine():
        report = TrustProject.load(root).verify()
        assert report.is_valid and not report.issues, [i.description for i in report.issues]
        return report

    engine_s, _ = best_of(args.runs, engine)
    python_s, issues = best_of(args.runs, lambda: plain_python_load_and_verify(root))
    assert not issues, issues[:3]
    print(f"load + verify of {args.decisions} decisions: engine {engine_s * 1000:.1f} ms, "
          f"plain Python {python_s * 1000:.1f} ms, ratio {python_s / engine_s:.1f}x")

    fresh = TrustProject.create(empty, "bench", "bench")
    start = time.perf_counter()
    fresh.record_decision("first", "bench", "testing")
    at_zero = time.perf_counter() - start
    loaded = TrustProject.load(root)
    loaded.set_operational_key_hex(key)
    start = time.perf_counter()
    loaded.record_decision("next", "bench", "testing")
    at_n = time.perf_counter() - start
    print(f"record_decision latency: {at_zero * 1000:.2f} ms at 0 anchors, "
          f"{at_n * 1000:.2f} ms at {args.decisions} anchors")


if __name__ == "__main__":
    main()
