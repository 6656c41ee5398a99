"""Shadow mode, repair, migration and mirror records from Python, on real
directories; anchors are checked with an independent Ed25519 implementation."""

import hashlib
import json
import os

import nacl.signing
import pytest

from rudivir._rudivir import (
    ConstraintEnvelope,
    MirrorManager,
    RepairReport,
    ShadowConfig,
    ShadowEnforcer,
    ShadowReport,
    TrustProject,
    migrate_project,
)


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def envelope(*blocked):
    env = ConstraintEnvelope()
    env.set_blocked_actions(list(blocked))
    return env


def anchors(root):
    out = []
    for name in sorted(os.listdir(os.path.join(root, "anchors"))):
        with open(os.path.join(root, "anchors", name)) as f:
            out.append(json.load(f))
    return out


def verify_anchors(root):
    with open(os.path.join(root, "keys/public.key")) as f:
        key = nacl.signing.VerifyKey(bytes.fromhex(f.read()))
    for a in anchors(root):
        key.verify(a["record_hash"].encode(), bytes.fromhex(a["signature"]))


@pytest.fixture
def shadowed(tmp_path):
    root = str(tmp_path / "proj")
    return root, TrustProject.create(root, "demo", "ann", envelope=envelope("rm"))


def test_enable_check_disable(shadowed):
    root, p = shadowed
    with pytest.raises(TypeError):
        p.enable_shadow("not an envelope")
    p.enable_shadow(envelope("rm", "mv"))
    assert sorted(os.listdir(os.path.join(root, "shadow"))) == [
        "candidate_envelope.json", "candidate_envelope.sig", "config.json", "records"]
    assert p.shadow_check("mv") == "auto_approved"  # production decides
    assert p.shadow_check("rm", estimated_cost=5) == "blocked"
    report = p.disable_shadow()
    assert isinstance(report, ShadowReport)
    assert (report.total_evaluated, report.divergent_count, report.divergence_rate) == (2, 1, 0.5)
    assert report.false_negative_decrease == 1.0 and report.recommendation == "keep"
    assert repr(report) == "ShadowReport(total=2, divergent=1, rate=0.5000, lifetime_evals=2, recommendation='keep')"
    assert not os.path.exists(os.path.join(root, "shadow"))
    assert p.disable_shadow() is None
    by_type = {a["anchor_type"]: a for a in anchors(root)}
    enabled, disabled = by_type["shadow_enabled"], by_type["shadow_disabled"]
    payload = {"action": "shadow_disabled", "total_evaluated": 2, "divergent_count": 1,
               "divergence_rate": 0.5, "recommendation": "Keep"}
    digest = hashlib.sha256(canonical(payload)).hexdigest()
    assert disabled["record_hash"] == digest
    assert disabled["record_id"] == "shadow-disable-" + digest[:12]
    assert disabled["parent_anchor_id"] == enabled["anchor_id"]
    verify_anchors(root)


def test_promote_and_its_refusals(shadowed, tmp_path):
    root, p = shadowed
    with pytest.raises(RuntimeError, match="^constraint violation: cannot promote: shadow mode is not active$"):
        p.shadow_promote()
    with pytest.raises(RuntimeError, match="^constraint violation: candidate envelope must be tighter"):
        p.enable_shadow(envelope())
    p.enable_shadow(envelope("rm", "mv"))
    p.shadow_promote()
    assert not os.path.exists(os.path.join(root, "shadow"))
    with open(os.path.join(root, "constraint-envelope.json")) as f:
        assert json.load(f)["operational"]["blocked_actions"] == ["rm", "mv"]
    assert p.shadow_check("mv") == "blocked"
    assert [a["anchor_type"] for a in sorted(anchors(root), key=lambda a: a["created_at"])] == [
        "shadow_enabled", "shadow_promoted"]
    verify_anchors(root)
    bare = TrustProject.create(str(tmp_path / "bare"), "demo", "ann")
    with pytest.raises(RuntimeError, match="^constraint violation: cannot enable shadow mode: no production "
                                           "constraint envelope configured$"):
        bare.enable_shadow(envelope())
    assert not os.path.exists(str(tmp_path / "bare/shadow"))
    assert bare.shadow_check("anything") == "auto_approved"


def test_shadow_enforcer_and_config():
    config = ShadowConfig(max_records=1)
    assert repr(config) == ("ShadowConfig(max_records=1, persist_records=true, min_samples_for_recommend=100, "
                            "promote_threshold=0.05, revert_threshold=0.2)")
    s = ShadowEnforcer(envelope(), envelope("rm"), config)
    assert s.evaluate("rm") == "auto_approved"
    assert s.evaluate("ls", estimated_cost=5) == "auto_approved"
    report = s.report()
    assert (report.total_evaluated, report.lifetime_evaluations, report.lifetime_divergences) == (1, 2, 1)
    with pytest.raises(TypeError) as info:
        s.evaluate("x", estimated_cost="5")
    assert "estimated_cost" in "".join(getattr(info.value, "__notes__", [])) + str(info.value)
    with pytest.raises(RuntimeError, match=r"^constraint violation: max_records \(1000001\) exceeds limit \(1000000\)$"):
        ShadowEnforcer(envelope(), envelope(), ShadowConfig(max_records=1000001))
    with pytest.raises(TypeError):
        ShadowEnforcer(envelope(), envelope(), config={"max_records": 1})


def test_mirror_manager(tmp_path):
    root = str(tmp_path / "proj")
    TrustProject.create(root, "demo", "ann")
    m = MirrorManager(root)
    with pytest.raises(ValueError) as info:
        m.record_execution("deploy", "ok", "Ethical_Judgment")
    assert str(info.value).startswith("unknown variant `Ethical_Judgment`, expected one of `ethical_judgment`")
    assert str(info.value).endswith(" at line 1 column 18")
    assert os.listdir(os.path.join(root, "mirror/execution")) == []
    exec_id = m.record_execution("deploy", "ok", "ethical_judgment")
    assert exec_id.startswith("exec-")
    with open(os.path.join(root, "mirror/execution", exec_id + ".json")) as f:
        record = json.load(f)
    assert record["notes"] is None
    rest = {k: v for k, v in record.items() if k != "id"}
    assert exec_id == "exec-" + hashlib.sha256(canonical(rest)).hexdigest()[:12]
    assert m.record_intervention("stop", "ctx", "contextual_wisdom").startswith("int-")
    assert m.record_escalation("why", "ops", resolution="fixed").startswith("esc-")
    with pytest.raises(TypeError):
        m.record_escalation("why", "ops", "fixed", "extra")
    with pytest.raises(TypeError):
        m.record_execution("deploy", 5, "ethical_judgment")


def test_repair_and_migration(tmp_path):
    root = str(tmp_path / "proj")
    p = TrustProject.create(root, "demo", "ann")
    for i in range(3):
        p.record_decision(f"d{i}", "r", "testing")
    os.rmdir(os.path.join(root, "holds"))
    with open(os.path.join(root, "manifest.json")) as f:
        manifest = json.load(f)
    manifest["decision_count"] = 5
    with open(os.path.join(root, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    loaded = TrustProject.load(root)
    dry = loaded.repair(dry_run=True)
    assert isinstance(dry, RepairReport)
    assert dry.details == ["missing directory: holds", "decision_count mismatch: manifest says 5, actual files 3"]
    assert (dry.issues_found, dry.issues_fixed) == (2, 0)
    assert not os.path.exists(os.path.join(root, "holds"))
    fixed = loaded.repair()
    assert fixed.details == ["recreated missing directory: holds",
                             "decision_count mismatch: manifest says 5, actual files 3 -- fixed"]
    assert repr(fixed) == "RepairReport(found=2, fixed=2)"
    assert loaded.repair().issues_found == 0

    text = migrate_project(root)
    assert list(json.loads(text)) == ["was_needed", "was_successful", "anchors_migrated",
                                      "parent_chain_reconstructed", "errors"]
    assert json.loads(text) == {"was_needed": True, "was_successful": True, "anchors_migrated": 3,
                                "parent_chain_reconstructed": False, "errors": []}
    assert text.startswith('{\n  "was_needed": true,')
    assert json.loads(migrate_project(root))["was_needed"] is False
    os.remove(os.path.join(root, "genesis.json"))
    with open(os.path.join(root, "manifest.json")) as f:
        manifest = json.load(f)
    del manifest["metadata"]["migrated_at"]
    with open(os.path.join(root, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    with pytest.raises(RuntimeError, match="^migration error: genesis.json not found in project directory$"):
        migrate_project(root)
