"""The delegate runtime's Python classes against plain-Python peers doing the same work:

- delegate_check_zelk_access over an organisation of 1,000 roles with 100 share
  policies and 100 bridges, none of which applies (the step-4 worst case), against the
  reference check of tests/python/delegate (target 3x);
- delegate_effective_multi_role_envelope over chains of 1 to 8 role envelopes against
  the same per-dimension intersection, version hash and envelope in Python (target 3x);
- DelegateAuditChain.verify_integrity of 10,000 entries against a hashlib + json
  chain re-walked in Python (target 3x);
- DelegateAuditChain.record x 10,000 beside the Python chain's appends (reported only:
  each record passes its content through json.dumps first).

    PYTHONPATH=build/python /usr/bin/python3 bench/delegate_python_bench.py [--repeat R]
"""

import argparse
import copy
import hashlib
import json
import os
import struct
import sys
import uuid
from datetime import datetime, timezone

from python_bench_timing import best_of, rate

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python", "delegate"))
import delegate_fixtures as fx  # noqa: E402
import zelk_reference as ref  # noqa: E402
from rudivir import _rudivir as r  # noqa: E402

results = []


def report(name, ours, peer, target):
    ratio = peer / ours
    results.append((name, ratio, target))
    print(f"{name:48s} ours {ours * 1e6:10.1f} us  peer {peer * 1e6:10.1f} us  {ratio:6.1f}x"
          + (f" (target {target}x)" if target else ""))


# ---- access check ------------------------------------------------------------------------

def bench_access(repeat):
    org, addresses = ref.organisation(100, 9)  # 100 heads + 900 team leads
    assert len(addresses) == 1000
    compiled = r.delegate_compile_org(r.DelegateOrgDefinition.from_dict(org))
    clearances = {role: ref.clearance(role) for role in addresses}
    # Policies and bridges between other departments: each is walked, none applies.
    ksps = [ref.ksp(f"p{i}", f"D{i % 50 + 50}-R1", f"D{(i + 1) % 50 + 50}-R1") for i in range(100)]
    bridges = [ref.bridge(f"b{i}", f"D{i % 50 + 50}-R1", f"D{(i + 3) % 50 + 50}-R1") for i in range(100)]
    item = ref.item("D2-R1", "secret")
    role = "d1t1"
    native = (role, r.DelegateKnowledgeItem.from_dict(item), r.DelegateTrustPostureLevel.from_dict("delegated"), compiled,
              {k: r.DelegateRoleClearance.from_dict(v) for k, v in clearances.items()},
              [r.DelegateKnowledgeSharePolicy.from_dict(k) for k in ksps],
              [r.DelegateZelkBridge.from_dict(b) for b in bridges])
    expected = ref.can_access(role, item, "delegated", "acme", addresses, clearances, ksps, bridges)
    assert expected[1] == 4

    def ours():
        try:
            r.delegate_check_zelk_access(*native)
        except r.DelegateAccessDeniedError:
            pass

    def peer():
        ref.can_access(role, item, "delegated", "acme", addresses, clearances, ksps, bridges)

    report("access check, step-4 worst case", 1 / rate(ours), 1 / rate(peer), 3)


# ---- effective envelope ------------------------------------------------------------------

def meet(a, b, what):
    out = [x for x in a if x in b]
    if not out and a and b:
        raise ValueError(f"{what} allow-lists are disjoint")
    return out


def unite(a, b):
    return a + [x for x in b if x not in a]


def min_nonzero(a, b):
    return b if a == 0 else a if b == 0 else min(a, b)


def compose_financial(a, b):
    return {
        "max_transaction_cents": min(a["max_transaction_cents"], b["max_transaction_cents"]),
        "max_cumulative_cents": min(a["max_cumulative_cents"], b["max_cumulative_cents"]),
        "cumulative_period": a["cumulative_period"] or b["cumulative_period"],
        "approval_threshold_cents": min_nonzero(a["approval_threshold_cents"], b["approval_threshold_cents"]),
        "allowed_currencies": meet(a["allowed_currencies"], b["allowed_currencies"], "financial"),
        "spending_allowed": a["spending_allowed"] and b["spending_allowed"],
    }


def compose_operational(a, b):
    denied = unite(a["denied_operations"], b["denied_operations"])
    allowed = [x for x in meet(a["allowed_operations"], b["allowed_operations"], "operational") if x not in denied]
    limits = dict(a["resource_limits"])
    for k, v in b["resource_limits"].items():
        limits[k] = min(limits.get(k, v), v)
    mc = [x for x in (a["max_concurrent_operations"], b["max_concurrent_operations"]) if x is not None]
    return {"allowed_operations": allowed, "denied_operations": denied, "resource_limits": dict(sorted(limits.items())),
            "max_concurrent_operations": min(mc) if mc else None,
            "require_approval_for": unite(a["require_approval_for"], b["require_approval_for"])}


def peer_effective(chain):
    if not chain:
        raise ValueError("empty envelope chain")
    dims = copy.deepcopy(chain[0]["envelope"]["dimensions"])
    for role in chain[1:]:
        nxt = role["envelope"]["dimensions"]
        for name, fn in (("financial", compose_financial), ("operational", compose_operational)):
            a, b = dims.get(name), nxt.get(name)
            dims[name] = fn(a, b) if a and b else copy.deepcopy(a or b)
    now = datetime.now(timezone.utc).isoformat()
    envelope = {"envelope_id": str(uuid.uuid4()), "version": f"effective-{chain[-1]['version']}", "issued_at": now,
                "expires_at": None, "issuer": "zelk-governance", "subject": chain[-1]["envelope"]["subject"],
                "dimensions": dims, "chain_ref": None, "context": "computed effective envelope"}
    digest = hashlib.sha256(b"".join(struct.pack("<Q", role["version"]) for role in chain)).hexdigest()
    return envelope, [role["role_address"] for role in chain], digest, now


def bench_effective(repeat):
    for length in (1, 2, 4, 8):
        chain = []
        for i in range(length):
            fin = dict(fx.FINANCIAL, max_transaction_cents=1000 - i)
            ops = dict(fx.OPERATIONAL, allowed_operations=["read", "write", f"op{i}"][: 3 - (i % 2)])
            chain.append(fx.role_envelope(i + 1, fx.envelope(financial=fin, operational=ops)))
        native = [r.DelegateRoleEnvelope.from_dict(e) for e in chain]
        report(f"effective envelope, chain of {length}",
               1 / rate(lambda: r.delegate_effective_multi_role_envelope(native)),
               1 / rate(lambda: peer_effective(chain)), 3)


# ---- audit chain ---------------------------------------------------------------------------

class PyChain:
    """Entries hash-linked through sha256 over canonical json of the content and the
    previous hash."""

    def __init__(self):
        self.entries = []

    def record(self, content):
        prev = self.entries[-1]["hash"] if self.entries else "0" * 64
        body = json.dumps({"sequence": len(self.entries), "content": content, "prev": prev}, sort_keys=True,
                          separators=(",", ":"))
        self.entries.append({"sequence": len(self.entries), "content": content, "prev": prev,
                             "hash": hashlib.sha256(body.encode()).hexdigest()})

    def verify(self):
        prev = "0" * 64
        for e in self.entries:
            body = json.dumps({"sequence": e["sequence"], "content": e["content"], "prev": prev}, sort_keys=True,
                              separators=(",", ":"))
            if e["prev"] != prev or hashlib.sha256(body.encode()).hexdigest() != e["hash"]:
                return False
            prev = e["hash"]
        return len(self.entries)


def bench_chain(repeat):
    contents = [{"event": "tool.call", "n": i, "args": {"path": f"/data/{i}", "mode": "r"}} for i in range(10_000)]

    def fill_ours():
        chain = r.DelegateAuditChain(r.DelegateChainId("delegate-spec-1.0"))
        for c in contents:
            chain.record(c)
        return chain

    def fill_peer():
        chain = PyChain()
        for c in contents:
            chain.record(c)
        return chain

    ours_chain, peer_chain = fill_ours(), fill_peer()
    assert ours_chain.verify_integrity().entries_checked == 10_000 and peer_chain.verify() == 10_000
    report("verify_integrity, 10,000 entries", best_of(repeat, ours_chain.verify_integrity),
           best_of(repeat, peer_chain.verify), 3)
    report("record x 10,000 (json.dumps pass included)", best_of(repeat, fill_ours), best_of(repeat, fill_peer), None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    bench_access(args.repeat)
    bench_effective(args.repeat)
    bench_chain(args.repeat)
    missed = [(n, x, t) for n, x, t in results if t and x < t]
    for name, ratio, target in missed:
        print(f"below target: {name}: {ratio:.1f}x < {target}x")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
