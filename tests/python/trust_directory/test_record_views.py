"""The record classes no Python call returns (DecisionRecord, MilestoneRecord,
AnchorRecord, ProjectManifest, MirrorRecords, CompetencyMap), read from a real
project's files by the engine's readers through the test hooks, and compared with the
files themselves (json as the oracle)."""

import importlib
import json
import os

import pytest

import rudivir._rudivir as m
from rudivir._rudivir import MirrorManager, TrustProject

hooks = importlib.import_module("_rudivir_testhooks")


@pytest.fixture
def project(tmp_path):
    root = str(tmp_path / "proj")
    return root, TrustProject.create(root, "demo", "ann")


def files(root, folder):
    path = os.path.join(root, folder)
    return sorted(os.path.join(path, name) for name in os.listdir(path)) if os.path.isdir(path) else []


def load(path):
    with open(path) as f:
        return json.load(f)


def test_decision_records_read_back_their_files(project):
    root, p = project
    p.record_decision("use x", "fast", "architecture", confidence=0.5, alternatives=["y", "z"], risks=["r"],
                      related_decisions=["dec-1"], evidence=["e"], review_requirement="full")
    # record_decision reads the type as the content of a JSON string, so this stores a\b.
    p.record_decision("use 'q'", "slow", "a\\\\b")
    by_decision = {}
    for path in files(root, "decisions"):
        record = hooks.trust_record("decision", path)
        assert type(record) is m.DecisionRecord
        by_decision[record.decision] = (record, load(path))
    record, wire = by_decision["use x"]
    assert (record.id, record.rationale, record.decision_type) == (wire["id"], "fast", "architecture")
    assert record.confidence == 0.5 and record.alternatives == ["y", "z"] and record.risks == ["r"]
    assert record.related_decisions == ["dec-1"] and record.evidence == ["e"]
    assert record.review_requirement == "full" and record.created_at.endswith("+00:00")
    assert repr(record) == f"DecisionRecord(id='{wire['id']}', type='architecture', decision='use x')"
    assert record.id == "dec-" + record.content_hash()[:len(record.id) - 4]
    custom, _ = by_decision["use 'q'"]
    # The stored custom type a\b reads a\\b; texts go into the repr unescaped.
    assert custom.decision_type == "a\\\\b" and custom.confidence is None and custom.alternatives == []
    assert repr(custom) == f"DecisionRecord(id='{custom.id}', type='a\\\\b', decision='use 'q'')"


def test_milestone_anchor_and_manifest(project):
    root, p = project
    p.record_decision("d", "r", "testing")
    p.record_milestone("1.0", "first cut")
    [milestone_path] = files(root, "milestones")
    milestone, wire = hooks.trust_record("milestone", milestone_path), load(milestone_path)
    assert (milestone.id, milestone.version, milestone.description) == (wire["id"], "1.0", "first cut")
    assert milestone.file_path is None and milestone.file_hash is None
    assert repr(milestone) == f"MilestoneRecord(id='{wire['id']}', version='1.0', desc='first cut')"

    anchors = [(hooks.trust_record("anchor", path), load(path)) for path in files(root, "anchors")]
    assert len(anchors) >= 2
    for anchor, wire in anchors:
        assert type(anchor) is m.AnchorRecord
        assert (anchor.anchor_id, anchor.anchor_type, anchor.record_id, anchor.record_hash, anchor.signature) == (
            wire["anchor_id"], wire["anchor_type"], wire["record_id"], wire["record_hash"], wire["signature"])
        assert anchor.parent_anchor_id == wire.get("parent_anchor_id")
        assert repr(anchor) == (f"AnchorRecord(id='{wire['anchor_id']}', type='{wire['anchor_type']}', "
                                f"record_id='{wire['record_id']}')")
    assert {a.anchor_type for a, _ in anchors} >= {"decision", "milestone"}

    manifest_path = os.path.join(root, "manifest.json")
    manifest, wire = hooks.trust_record("manifest", manifest_path), load(manifest_path)
    assert (manifest.project_name, manifest.author, manifest.version) == ("demo", "ann", wire["version"])
    assert (manifest.decision_count, manifest.milestone_count, manifest.anchor_count) == (
        wire["decision_count"], wire["milestone_count"], wire["anchor_count"]) == (1, 1, len(anchors))
    assert manifest.last_anchor_id == wire["last_anchor_id"] and manifest.trust_posture == wire.get("trust_posture")
    assert manifest.created_at.endswith("+00:00") and manifest.updated_at >= manifest.created_at
    assert repr(manifest) == f"ProjectManifest(name='demo', author='ann', decisions=1, milestones=1, anchors={len(anchors)})"
    with pytest.raises(ValueError):
        hooks.trust_record("decision", manifest_path)


def test_mirror_records_and_competency_map(project):
    root, _ = project
    empty = hooks.trust_mirror_records(root)
    assert (empty.executions, empty.escalations, empty.interventions, empty.total) == ([], [], [], 0)
    assert repr(empty) == "MirrorRecords(executions=0, escalations=0, interventions=0)"
    none = hooks.trust_competency_map(root)
    assert (none.total_records, none.dominant_category, none.ai_autonomy_rate) == (0, None, 0.0)
    assert none.distribution() == {}
    assert repr(none) == "CompetencyMap(total=0, dominant=None, autonomy_rate=0.00)"

    mirror = MirrorManager(root)
    for action in ("a", "b", "c"):
        mirror.record_execution(action, "ok", "ethical_judgment")
    mirror.record_intervention("fix", "ctx", "contextual_wisdom")
    mirror.record_intervention("fix again", "ctx", "contextual_wisdom")
    mirror.record_escalation("why", "boss")
    records = hooks.trust_mirror_records(root)
    assert (len(records.executions), len(records.escalations), len(records.interventions)) == (3, 1, 2)
    assert records.total == 6
    assert repr(records) == "MirrorRecords(executions=3, escalations=1, interventions=2)"
    first, second = records.executions, records.executions
    assert first is not second and first[0] is not second[0] and first[0].id == second[0].id
    assert sorted(e.action for e in first) == ["a", "b", "c"]
    assert records.escalations[0].escalated_to == "boss"

    cmap = hooks.trust_competency_map(root)
    # The oracle: counts per category over executions and interventions, the autonomy
    # rate as executions over all records, the dominant only when strictly highest.
    assert cmap.distribution() == {"ethical_judgment": 3, "contextual_wisdom": 2}
    assert cmap.total_records == 6 and cmap.ai_autonomy_rate == pytest.approx(3 / 6)
    assert cmap.dominant_category == "ethical_judgment"
    assert repr(cmap) == 'CompetencyMap(total=6, dominant=Some("ethical_judgment"), autonomy_rate=0.50)'
    assert mirror.competency_map() == dict(cmap.distribution(), total_records=6)
    mirror.record_intervention("tie", "ctx", "contextual_wisdom")
    tied = hooks.trust_competency_map(root)
    assert tied.dominant_category is None and "dominant=None" in repr(tied)
    text = tied.to_markdown()
    assert text.startswith("### Competency Distribution\n")
    assert "| ContextualWisdom | 3 | 42.9% |" in text and "| EthicalJudgment | 3 | 42.9% |" in text
    assert "**Dominant category**: none (tied or empty)" in text and "**AI autonomy rate**: 42.9%" in text
