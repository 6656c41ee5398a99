"""The governance classes from Python against plain-Python and outside peers, each side in a
fresh process of its own:

- ZelkAddress.parse + lca + ancestors against a `re` parser doing the same (target 5x);
- ZelkGovernanceEngine.check_access over 1,000 roles with 100 share policies and 100
  bridges, none of which applies (the step-4 worst case), against the reference check of
  tests/python/delegate/zelk_reference.py (target 3x);
- zelk_intersect_envelopes against json + a per-dimension min / set intersection (target 3x);
- ZelkGovernanceEngine.verify_action over 1,000 roles against npm casbin 5.51.1 enforcing
  the same roles in its own node process (target 2x).

Prints one line per comparison; a ratio above 1 means the engine is ahead.

    PYTHONPATH=build/python /usr/bin/python3 bench/governance_python_bench.py
"""

import argparse
import copy
import json
import os
import re
import subprocess
import sys
import uuid
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python", "delegate"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python", "governance"))

from python_bench_timing import rate  # noqa: E402

ADDRESS_PAIRS = [("D1-R1-T1-R1-R2", "D1-R1-T2-R1"), ("D3-R1-R2-R3", "D3-R1-R4"), ("R1-R2-R3", "R1-R2"),
                 ("D12-R1-T4-R1", "D12-R1-T4-R1-R9")]

# ---- address: re parser -----------------------------------------------------------------------------

SEGMENT = re.compile(r"^\s*([DTRdtr])\+?(\d+)\s*$")


def py_parse(text):
    if not text or "\0" in text or len(text.encode()) > 1024 or not re.fullmatch(r"[A-Za-z0-9_:./-]+", text):
        raise ValueError("address text refused")
    pieces = text.strip().split("-")
    if len(pieces) > 100:
        raise ValueError("too many segments")
    segments = []
    for piece in pieces:
        m = SEGMENT.match(piece)
        if not m or not 1 <= int(m.group(2)) <= 4294967295:
            raise ValueError(f"bad segment {piece!r}")
        segments.append((m.group(1).upper(), int(m.group(2))))
    if not valid(segments):
        raise ValueError("grammar")
    return tuple(segments)


def valid(segments):
    pending = False
    for kind, _ in segments:
        if pending and kind != "R":
            return False
        pending = kind != "R"
    return not pending and 0 < len(segments) <= 100


def py_lca(a, b):
    k = 0
    while k < min(len(a), len(b)) and a[k] == b[k]:
        k += 1
    for m in range(k, 0, -1):
        if valid(a[:m]):
            return a[:m]
    return None


def py_ancestors(a):
    return [a[:m] for m in range(1, len(a)) if valid(a[:m])]


def side_address(ours):
    if ours:
        from rudivir import _rudivir as r
        parse, lca = r.ZelkAddress.parse, r.ZelkAddress.lca

        def step():
            for x, y in ADDRESS_PAIRS:
                a, b = parse(x), parse(y)
                lca(a, b)
                a.ancestors()
    else:
        def step():
            for x, y in ADDRESS_PAIRS:
                a, b = py_parse(x), py_parse(y)
                py_lca(a, b)
                py_ancestors(a)
    return rate(step) * len(ADDRESS_PAIRS)


# ---- access check -------------------------------------------------------------------------------------

def access_case():
    import zelk_reference as ref
    org, addresses = ref.organisation(100, 9)  # 100 heads + 900 team leads
    assert len(addresses) == 1000
    clearances = {role: ref.clearance(role) for role in addresses}
    ksps = [ref.ksp(f"p{i}", f"D{i % 50 + 50}-R1", f"D{(i + 1) % 50 + 50}-R1") for i in range(100)]
    bridges = [ref.bridge(f"b{i}", f"D{i % 50 + 50}-R1", f"D{(i + 3) % 50 + 50}-R1") for i in range(100)]
    item = ref.item("D2-R1", "secret")
    return ref, org, addresses, clearances, ksps, bridges, item, "d1t1"


def side_access(ours):
    ref, org, addresses, clearances, ksps, bridges, item, role = access_case()
    expected = ref.can_access(role, item, "delegated", "acme", addresses, clearances, ksps, bridges)
    assert expected[1] == 4
    if ours:
        import _rudivir_testhooks as hooks
        from rudivir import _rudivir as r
        engine = r.ZelkGovernanceEngine(json.dumps(org))
        for rid in addresses:
            engine.grant_clearance(rid, "top_secret")
        for k in ksps:
            hooks.zelk_create_share_policy(engine, json.dumps(k))
        for b in bridges:
            hooks.zelk_create_bridge(engine, json.dumps(b))
        native = r.ZelkKnowledgeItem(item["id"], "D2-R1", "secret", org_id="acme")
        decision = engine.check_access(role, native, "delegated")
        assert (decision.allowed, decision.step_reached) == (False, 4), decision
        check = engine.check_access

        def step():
            check(role, native, "delegated")
    else:
        def step():
            ref.can_access(role, item, "delegated", "acme", addresses, clearances, ksps, bridges)
    return rate(step)


# ---- envelope intersection ---------------------------------------------------------------------------

def intersect_inputs():
    import orgs
    financial = {"max_transaction_cents": 1000, "max_cumulative_cents": 5000, "cumulative_period": "daily",
                 "approval_threshold_cents": 500, "allowed_currencies": ["USD", "EUR"], "spending_allowed": True}
    a = orgs.envelope(["read", "write", "pay"], sources=["crm", "billing"], financial=financial)
    fin_b = dict(financial, max_transaction_cents=800, allowed_currencies=["USD"])
    b = orgs.envelope(["read", "pay", "ship"], sources=["crm"], financial=fin_b)
    return json.dumps(a), json.dumps(b)


def meet(x, y):
    if not x or not y:
        return list(x or y)
    out = [v for v in x if v in set(y)]
    if not out:
        raise ValueError("allow-lists are disjoint")
    return out


def min_opt(x, y):
    return y if x is None else x if y is None else min(x, y)


def py_intersect(a_json, b_json):
    a, b = json.loads(a_json), json.loads(b_json)
    da, db = a["dimensions"], b["dimensions"]
    out = {}
    for name in set(da) | set(db):
        x, y = da.get(name), db.get(name)
        if not x or not y:
            out[name] = copy.deepcopy(x or y)
            continue
        merged = {}
        for key in set(x) | set(y):
            u, v = x.get(key), y.get(key)
            if isinstance(u, list) or isinstance(v, list):
                merged[key] = meet(u or [], v or []) if key.startswith("allowed") else sorted(set(u or []) | set(v or []))
            elif isinstance(u, bool) or isinstance(v, bool):
                merged[key] = bool(u) or bool(v) if key.startswith("require") else bool(u) and bool(v)
            elif isinstance(u, (int, float)) or isinstance(v, (int, float)):
                merged[key] = min_opt(u, v)
            else:
                merged[key] = u if u is not None else v
        out[name] = merged
    result = {"envelope_id": str(uuid.uuid4()), "version": a["version"],
              "issued_at": datetime.now(timezone.utc).isoformat(), "issuer": a["issuer"] + "\u2229" + b["issuer"],
              "subject": a["subject"], "dimensions": out}
    return json.dumps(result, separators=(",", ":"))


def side_intersect(ours):
    a_json, b_json = intersect_inputs()
    if ours:
        from rudivir import _rudivir as r
        fn = r.zelk_intersect_envelopes
    else:
        fn = py_intersect
    got = json.loads(fn(a_json, b_json))
    assert got["dimensions"]["operational"]["allowed_operations"] == ["read", "pay"], got
    return rate(lambda: fn(a_json, b_json))


# ---- verify_action against casbin ---------------------------------------------------------------------

def verify_case():
    import orgs
    import zelk_reference as ref
    org, addresses = ref.organisation(100, 9)
    allowed = {d: ["read", "write", f"op{d}"] for d in range(1, 101)}
    envelopes = [orgs.role_envelope(at=f"D{d}-R1", env=orgs.envelope(ops)) for d, ops in allowed.items()]
    requests = []
    for k in range(0, 1000, 37):
        role = list(addresses)[k]
        d = int(role[1:].split("t")[0])
        requests.append((role, addresses[role], ["read", f"op{d}", "delete", f"op{d + 1}"][k % 4]))
    return org, addresses, allowed, envelopes, requests


def side_verify(ours):
    org, addresses, allowed, envelopes, requests = verify_case()
    if not ours:
        policy = []
        for d, ops in allowed.items():
            policy += [f"p, d{d}, {op}" for op in ops]
        for rid in addresses:
            if "t" in rid:
                policy.append(f"g, {rid}, {rid.split('t')[0]}")
        done = subprocess.run(
            ["node", os.path.join(HERE, "governance_python_casbin.cjs"), "\n".join(policy),
             json.dumps([[rid, act] for rid, _, act in requests])],
            capture_output=True, text=True, check=True, env=dict(os.environ, RUDIVIR_TESTS_DIR=os.path.join(ROOT, "tests")))
        result = json.loads(done.stdout)
        assert 0.2 < result["allowed_share"] < 0.8, result
        return result["per_sec"]
    from rudivir import _rudivir as r
    engine = r.ZelkGovernanceEngine(json.dumps(org))
    for env in envelopes:
        engine.set_role_envelope(json.dumps(env))
    shares = [engine.verify_action(address, act).allowed for _, address, act in requests]
    assert 0.2 < sum(shares) / len(shares) < 0.8
    verify = engine.verify_action
    calls = [(address, act) for _, address, act in requests]

    def step():
        for address, act in calls:
            verify(address, act)
    return rate(step) * len(calls)


SIDES = {"address": side_address, "access": side_access, "intersect": side_intersect, "verify": side_verify}
ROWS = [("address", "ZelkAddress.parse + lca + ancestors vs re", 5),
        ("access", "check_access, 1,000 roles, step-4 worst case", 3),
        ("intersect", "zelk_intersect_envelopes vs json + min/set", 3),
        ("verify", "verify_action, 1,000 roles vs casbin", 2)]


def fresh(name, ours):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", name, "--ours" if ours else "--peer"],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)["per_sec"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--ours", action="store_true")
    group.add_argument("--peer", action="store_true")
    args = parser.parse_args()
    if args.side:
        print(json.dumps({"per_sec": SIDES[args.side](args.ours)}))
        return 0
    missed = []
    for name, label, target in ROWS:
        ours, peer = fresh(name, True), fresh(name, False)
        ratio = ours / peer
        print(f"{label:48s} ours {ours:12.0f}/s  peer {peer:12.0f}/s  {ratio:6.1f}x (target {target}x)")
        if ratio < target:
            missed.append(name)
    if missed:
        print("below target:", ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
