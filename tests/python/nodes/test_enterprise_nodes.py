"""Enterprise nodes run through Python: the audit signature rebuilt with hmac, shared stores across workflows."""

import hashlib
import hmac
import json
from decimal import Decimal

import pytest

from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


@pytest.fixture(scope="module")
def runtime(registry):
    return Runtime(registry)


def run_one(registry, runtime, type_name, config=None, inputs=None):
    b = WorkflowBuilder()
    b.add_node(type_name, "n", config)
    return runtime.execute(b.build(registry), inputs)["results"]["n"]


# Python writes 1e+16 and 1e-06; the signed form drops the plus sign and leading exponent zeros,
# and keeps every integral float's ".0".
FLOAT_FORMS = [(1.0, "1.0"), (0.00001, "0.00001"), (1e-6, "1e-6"), (1e16, "1e16"), (123.456, "123.456"),
               (2.5e20, "2.5e20"), (-0.5, "-0.5"), (1e15, "1000000000000000.0")]


def canonical_float(x):
    # Shortest round-trip digits (repr), positional for magnitudes in [1e-5, 1e16).
    if x == 0 or 1e-5 <= abs(x) < 1e16:
        text = format(Decimal(repr(x)), "f")
        return text if "." in text else text + ".0"
    mantissa, _, exponent = repr(x).partition("e")
    if not exponent:
        digits = Decimal(mantissa).normalize()
        sign, coefficient, exp = digits.as_tuple()
        lead = "".join(map(str, coefficient))
        mantissa = ("-" if sign else "") + lead[0] + ("." + lead[1:] if len(lead) > 1 else "")
        exponent = str(exp + len(lead) - 1)
    return f"{mantissa}e{int(exponent)}"


def canonical_json(value):
    if isinstance(value, bool) or value is None or isinstance(value, (int, str)):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, float):
        return canonical_float(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    items = sorted(value.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical_json(v) for k, v in items) + "}"


def frame(text):
    data = text.encode()
    return str(len(data)).encode() + b":" + data + b","


def canonical_form(out, fields):
    parts = ["rudivir.audit.entry.v2", out["audit_id"], fields["event_type"], fields["actor_id"],
             fields.get("actor_role", "user"), canonical_json(fields.get("resource", {})), fields["action"],
             (fields.get("outcome") or "").strip() or "unknown", fields.get("tenant_id", "default"),
             canonical_json(fields.get("metadata", {}))]
    scope = fields.get("regulatory_scope") or []
    parts.append(str(len(scope)))
    parts.extend(scope)
    parts.append(out["timestamp"])
    return b"".join(frame(p) for p in parts)


@pytest.mark.parametrize("x,form", FLOAT_FORMS)
def test_float_layout_table(x, form):
    assert canonical_float(x) == form


@pytest.mark.parametrize("fields", [
    {"event_type": "login", "actor_id": "u1", "action": "read"},
    {"event_type": "export", "actor_id": "é\"\n", "action": "x", "actor_role": "", "outcome": "  failure ",
     "tenant_id": "", "resource": {"z": [1, 2.0, None, True], "a": {"b": "c"}},
     "metadata": {f"k{i}": x for i, (x, _) in enumerate(FLOAT_FORMS)},
     "regulatory_scope": [" sox ", "gdpr"]},
    {"event_type": "e", "actor_id": "a", "action": "x", "resource": "plain text"},
])
def test_audit_signature_rebuilt_with_hmac(registry, runtime, fields):
    out = run_one(registry, runtime, "EnterpriseAuditLoggerNode", {"signing_key": "  s3cret "}, fields)
    assert set(out) == {"audit_id", "timestamp", "signature", "stored"}
    assert out["timestamp"].endswith("+00:00")
    expected = hmac.new(b"s3cret", canonical_form(out, fields), hashlib.sha256).hexdigest()
    assert out["signature"] == expected
    changed = dict(fields, action=fields["action"] + "!")
    assert hmac.new(b"s3cret", canonical_form(out, changed), hashlib.sha256).hexdigest() != expected


def test_audit_refusals(registry, runtime):
    with pytest.raises(RuntimeError, match="failed to create node 'n' \\(type: EnterpriseAuditLoggerNode\\)"):
        run_one(registry, runtime, "EnterpriseAuditLoggerNode", {"signing_key": "   "},
                {"event_type": "e", "actor_id": "a", "action": "x"})
    with pytest.raises(Exception, match=r"expected an array of non-empty strings, got a string \(not an array\)"):
        run_one(registry, runtime, "EnterpriseAuditLoggerNode", {"signing_key": "k"},
                {"event_type": "e", "actor_id": "a", "action": "x", "regulatory_scope": "x"})


def test_lineage_is_shared_across_workflows(registry, runtime):
    for data_id, op, sources in [("py-a", "record_source", []), ("py-b", "record_transform", ["py-a"]),
                                 ("py-c", "record_transform", ["py-b"])]:
        run_one(registry, runtime, "DataLineageNode", None, {"operation": op, "data_id": data_id, "source_ids": sources})
    up = run_one(registry, runtime, "DataLineageNode", None, {"operation": "get_lineage", "data_id": "py-c"})
    assert up["ancestry"] == ["py-b", "py-a"]
    assert [link["data_id"] for link in up["transform_chain"]] == ["py-c", "py-b", "py-a"]
    down = run_one(registry, runtime, "DataLineageNode", None, {"operation": "get_impact", "data_id": "py-a"})
    assert sorted(down["descendants"]) == ["py-b", "py-c"]


def test_batch_and_retention(registry, runtime):
    out = run_one(registry, runtime, "BatchProcessorNode", None, {"items": [1, None, 3]})
    assert (out["processed"], out["failed"]) == (2, 1)
    assert out["errors"] == [{"error": "cannot process null item"}]
    report = run_one(registry, runtime, "DataRetentionPolicyNode", None, {"operation": "report", "records": []})
    assert report["report"]["total_records"] == 0 and report["report"]["compliance_rate"] == 1.0
