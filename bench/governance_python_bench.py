"""The governance classes from Python against plain-Python and outside peers, each side in a
fresh process of its own:

- ZelkAddress.parse + lca + ancestors against a `re` parser doing the same (target 5x);
- ZelkGovernanceEngine.check_access over 1,000 roles with 100 share policies and 100
  bridges, none of which applies (the step-4 worst case), against the reference check of
  tests/python/delegate/zelk_reference.py (target 3x);
- zelk_intersect_envelopes against json + a per-dimension min / set intersection (target 3x);
- ZelkGovernanceEngine.verify_action over 1,000 roles against npm casbin 5.51.1 enforcing
  the same roles in its own node process (target 2x);
- export_rbac_matrix over 1,000 roles against casbin listing every role against every action
  (target 2x);
- RbacMatrix.to_csv of that matrix against csv.writer writing the same rows (target 3x);
- verification of a chain of 10,000 anchors, the engine's (verify_audit_chain) and the
  dispatcher's (verify_envelope_chain), against hashlib re-walking the same canonical forms
  (target 3x each);
- ZelkGovernedAgent.check_tool on an in-memory recorder against a dict registry writing
  json rows to lists (target 3x);
- check_tool on a file-backed recorder against json lines appended with os.fsync each (target
  0.9x: both wait on the disk; the interpreter lock stays held while ours flushes).

Prints one line per comparison; a ratio above 1 means the engine is ahead.

    PYTHONPATH=build/python /usr/bin/python3 bench/governance_python_bench.py
"""

import argparse
import copy
import csv
import hashlib
import io
import json
import os
import tempfile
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


# ---- permission matrix against casbin ------------------------------------------------------------------

MATRIX_ACTIONS = ["delete", "read", "send", "write"]


def matrix_case():
    import orgs
    import zelk_reference as ref
    org, addresses = ref.organisation(100, 9)
    env = orgs.envelope(["read", "send", "write"])
    env["dimensions"]["operational"]["denied_operations"] = ["delete"]
    envelopes = [orgs.role_envelope(at=f"D{d}-R1", env=env) for d in range(1, 101)]
    return org, addresses, envelopes


def matrix_engine():
    from rudivir import _rudivir as r
    org, _, envelopes = matrix_case()
    engine = r.ZelkGovernanceEngine(json.dumps(org))
    for env in envelopes:
        engine.set_role_envelope(json.dumps(env))
    return engine


def side_rbac(ours):
    if ours:
        engine = matrix_engine()
        m = engine.export_rbac_matrix()
        assert len(m) == 1000 and m.actions == MATRIX_ACTIONS, m
        return rate(engine.export_rbac_matrix)
    _, addresses, _ = matrix_case()
    policy = [f"p, d{d}, {op}" for d in range(1, 101) for op in ("read", "send", "write")]
    policy += [f"g, {rid}, {rid.split('t')[0]}" for rid in addresses if "t" in rid]
    done = subprocess.run(
        ["node", os.path.join(HERE, "governance_python_casbin_matrix.cjs"), "\n".join(policy),
         json.dumps({"roles": list(addresses), "actions": MATRIX_ACTIONS})],
        capture_output=True, text=True, check=True, env=dict(os.environ, RUDIVIR_TESTS_DIR=os.path.join(ROOT, "tests")))
    result = json.loads(done.stdout)
    assert result["allowed"] == 3000, result
    return result["per_sec"]


def side_csv(ours):
    m = matrix_engine().export_rbac_matrix()
    if ours:
        return rate(m.to_csv)
    roles, actions = m.roles, m.actions
    cells = [[(c.allowed, c.zone) for c in row] for row in m.cells]
    expected = m.to_csv()

    def render():
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["Role", *actions])
        for role, row in zip(roles, cells):
            w.writerow([role, *(f"allowed({zone})" if allowed else "denied" for allowed, zone in row)])
        return out.getvalue()
    assert render() == expected
    return rate(render)


# ---- chain verification against hashlib re-walks ---------------------------------------------------------

GENESIS = "0" * 64
CHAIN_LENGTH = 10_000


def anchor_preimage(f):
    text = ":".join(str(f[k]) for k in ("anchor_id", "sequence", "previous_hash", "agent_id", "action",
                                        "verification_level", "envelope_id", "result", "timestamp"))
    if f.get("metadata") is not None:
        text += ":" + json.dumps(f["metadata"], sort_keys=True, separators=(",", ":"))
    return text


def anchor_fields(i, previous):
    return {"anchor_id": f"a{i}", "sequence": i, "previous_hash": previous, "agent_id": "agent-1", "action": "read",
            "verification_level": "AUTO_APPROVED", "envelope_id": "env", "result": "success",
            "timestamp": "2026-01-01T00:00:00.000000+00:00", "metadata": {"k": i}}


def rewalk(anchors):
    expected = GENESIS
    for a in anchors:
        if a["previous_hash"] != expected:
            return False
        digest = hashlib.sha256(anchor_preimage(a).encode()).hexdigest()
        if digest != a["hash"]:
            return False
        expected = digest
    return len(anchors)


def python_chain():
    anchors, previous = [], GENESIS
    for i in range(CHAIN_LENGTH):
        f = anchor_fields(i, previous)
        f["hash"] = previous = hashlib.sha256(anchor_preimage(f).encode()).hexdigest()
        anchors.append(f)
    return anchors


def side_chain_engine(ours):
    if not ours:
        anchors = python_chain()
        assert rewalk(anchors) == CHAIN_LENGTH
        return rate(lambda: rewalk(anchors))
    from rudivir import _rudivir as r
    engine = r.ZelkGovernanceEngine(json.dumps({"org_id": "o", "name": "O", "departments": []}))
    previous = GENESIS
    for i in range(CHAIN_LENGTH):
        f = anchor_fields(i, previous)
        anchor = r.AuditAnchor.from_json(json.dumps({"input": f, "hash": GENESIS}))
        previous = engine.record_audit_anchor(anchor).hash
    assert engine.verify_audit_chain().verified_count == CHAIN_LENGTH
    return rate(engine.verify_audit_chain)


def event_fields(i, previous):
    zone = ["AUTO_APPROVED", "FLAGGED", "HELD"][i % 3]
    return {"anchor_id": f"e{i}", "sequence": i, "previous_hash": previous, "agent_id": "D1-R1", "action": "pay",
            "verification_level": zone, "envelope_id": "env", "result": "failure" if zone == "HELD" else "success",
            "timestamp": "2026-01-01T00:00:00Z", "metadata": {"role_address": "D1-R1", "zelk_action": "pay"}}


def side_chain_dispatch(ours):
    if not ours:
        events, previous = [], GENESIS
        for i in range(CHAIN_LENGTH):
            f = event_fields(i, previous)
            f["hash"] = previous = hashlib.sha256(anchor_preimage(f).encode()).hexdigest()
            events.append(f)
        # The stores' copies are gathered and ordered before the walk, as the dispatcher does.
        stores = [events[k::4] for k in range(4)]

        def step():
            merged = sorted((e for store in stores for e in store), key=lambda e: (e["sequence"], e["timestamp"]))
            return rewalk(merged)
        assert step() == CHAIN_LENGTH
        return rate(step)
    from rudivir import _rudivir as r
    d = r.ZelkTieredAuditDispatcher.in_memory()
    postures = ["pseudo", "supervised", "shared_planning", "delegated"]
    for i in range(CHAIN_LENGTH):
        d.dispatch_verdict_zone(f"e{i}", "2026-01-01T00:00:00Z", "D1-R1", postures[i % 4], "pay",
                                ["auto_approved", "flagged", "held"][i % 3], "r", "env")
    d.flush_session()
    assert d.verify_envelope_chain("env") == CHAIN_LENGTH
    return rate(lambda: d.verify_envelope_chain("env"))


# ---- check_tool against plain Python recording ------------------------------------------------------------

def py_recorder(write_audit, write_evidence):
    registry = {"read": {"cost": None, "resource": None}}

    def check(action):
        reg = registry.get(action)
        if reg is None:
            verdict = {"zone": "blocked", "reason": f"action '{action}' is not registered (default-deny)",
                       "action": action, "details": {}}
        else:
            verdict = {"zone": "auto_approved", "reason": f"action '{action}' allowed", "action": action,
                       "details": {}}
        now = datetime.now(timezone.utc).isoformat(timespec="microseconds")
        write_audit(json.dumps({"event_id": str(uuid.uuid4()), "timestamp": now, "role_address": "D1-R1",
                                "posture": "supervised", "action": action, "zone": verdict["zone"],
                                "reason": verdict["reason"], "tier": "zone2_guardian", "tenant_id": None,
                                "signature": None}, separators=(",", ":")))
        write_evidence(json.dumps({"schema": "zelk.governance.verdict.v1", "source": "D1-R1", "timestamp": now,
                                   "gradient": verdict["zone"], "action": action,
                                   "payload": {"details": verdict["details"], "reason": verdict["reason"],
                                               "role_address": "D1-R1"}}, separators=(",", ":")))
        return verdict
    return check


def fsync_appender(path):
    def write(line):
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
            f.flush()
            os.fsync(f.fileno())
    return write


def agent_on(recorder):
    from rudivir import _rudivir as r
    agent = r.ZelkGovernedAgent.with_recorder(recorder, "D1-R1", "supervised")
    agent.register_tool("read")
    assert agent.check_tool("read").allowed
    return agent


def recorder_engine():
    import orgs
    from rudivir import _rudivir as r
    engine = r.ZelkGovernanceEngine(orgs.ACME)
    engine.set_role_envelope(json.dumps(orgs.role_envelope(env=orgs.envelope(["read"]))))
    return engine


def side_check_memory(ours):
    if ours:
        from rudivir import _rudivir as r
        agent = agent_on(r.ZelkRecorder.in_memory(recorder_engine()))
        return rate(lambda: agent.check_tool("read"))
    audit, evidence = [], []
    check = py_recorder(audit.append, evidence.append)
    return rate(lambda: check("read"))


def side_check_file(ours):
    with tempfile.TemporaryDirectory(dir=os.environ.get("RUDIVIR_BENCH_TMP")) as tmp:
        if ours:
            from rudivir import _rudivir as r
            agent = agent_on(r.ZelkRecorder.file_backed(recorder_engine(), tmp))
            return rate(lambda: agent.check_tool("read"), seconds=1.0)
        check = py_recorder(fsync_appender(os.path.join(tmp, "zone2-guardian.jsonl")),
                            fsync_appender(os.path.join(tmp, "evidence.jsonl")))
        return rate(lambda: check("read"), seconds=1.0)


SIDES = {"address": side_address, "access": side_access, "intersect": side_intersect, "verify": side_verify,
         "rbac": side_rbac, "csv": side_csv, "chain_engine": side_chain_engine, "chain_dispatch": side_chain_dispatch,
         "check_memory": side_check_memory, "check_file": side_check_file}
ROWS = [("address", "ZelkAddress.parse + lca + ancestors vs re", 5),
        ("access", "check_access, 1,000 roles, step-4 worst case", 3),
        ("intersect", "zelk_intersect_envelopes vs json + min/set", 3),
        ("verify", "verify_action, 1,000 roles vs casbin", 2),
        ("rbac", "export_rbac_matrix, 1,000 roles vs casbin", 2),
        ("csv", "RbacMatrix.to_csv vs csv.writer", 3),
        ("chain_engine", "verify_audit_chain, 10^4 anchors vs hashlib", 3),
        ("chain_dispatch", "verify_envelope_chain, 10^4 vs hashlib", 3),
        ("check_memory", "check_tool, in-memory recorder vs dict+json", 3),
        ("check_file", "check_tool, file-backed vs json+os.fsync", 0.9)]


def fresh(name, ours):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", name, "--ours" if ours else "--peer"],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)["per_sec"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side")
    parser.add_argument("--only", help="comma-separated row names")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--ours", action="store_true")
    group.add_argument("--peer", action="store_true")
    args = parser.parse_args()
    if args.side:
        print(json.dumps({"per_sec": SIDES[args.side](args.ours)}))
        return 0
    missed = []
    only = set(args.only.split(",")) if args.only else None
    for name, label, target in ROWS:
        if only and name not in only:
            continue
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
