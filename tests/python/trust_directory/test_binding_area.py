"""The trust directory's Python area as a whole: registration order and type rules,
the strict enforcer against a small pure-Python oracle, the value classes,
intersection and diagnostics, templates, delegates and holds, audit sessions,
bundles, the audit report, and threads sharing one object."""

import fnmatch
import hashlib
import json
import os
import re
import subprocess
import threading
import weakref

import pytest

import rudivir._rudivir as m
from rudivir._rudivir import (
    ActionResult,
    AuditSession,
    CheckRecord,
    ConstraintEnvelope,
    DelegationManager,
    EnforcementContext,
    HeldBehavior,
    HoldManager,
    IntersectionResult,
    PostureTransitionRequest,
    ShadowConfig,
    ShadowEnforcer,
    StrictEnforcer,
    TemplateRegistry,
    TrustProject,
    VerificationBundle,
    analyze_constraints,
    generate_audit_report,
    intersect_constraints,
)

AREA_CLASSES = [
    "TrustProject", "ConstraintEnvelope", "StrictEnforcer", "VerdictDetail", "EnforcementContext",
    "VerificationReport", "VerificationIssue", "RepairReport", "VerificationBundle", "ConformanceReport",
    "DelegationManager", "Delegate", "HoldManager", "HoldRecord", "MirrorManager", "MirrorRecords",
    "CompetencyMap", "TemplateRegistry", "ShadowConfig", "ShadowRecord", "ShadowReport", "ShadowEnforcer",
    "IntersectionResult", "AuditSession", "FileChange", "ConstraintDiagnostics", "CheckRecord",
    "ActionResult", "HeldBehavior", "PostureTransitionRequest", "DecisionRecord", "MilestoneRecord",
    "TrustExecutionRecord", "EscalationRecord", "InterventionRecord", "AnchorRecord", "ProjectManifest",
    "OperationalConstraints", "DataAccessConstraints", "FinancialConstraints", "TemporalConstraints",
    "CommunicationConstraints",
]
AREA_FUNCTIONS = ["run_conformance", "migrate_project", "intersect_constraints", "analyze_constraints",
                  "generate_audit_report"]


def envelope(allowed_hours=None, **setters):
    e = ConstraintEnvelope()
    if allowed_hours is not None:
        doc = json.loads(e.to_json())
        doc["temporal"]["allowed_hours"] = [list(w) for w in allowed_hours]
        e = ConstraintEnvelope.from_json(json.dumps(doc))
    for name, value in setters.items():
        getattr(e, "set_" + name)(value)
    return e


@pytest.fixture
def project(tmp_path):
    root = str(tmp_path / "proj")
    return root, TrustProject.create(root, "demo", "ann")


# ---- registration and type rules ----------------------------------------------------

def test_classes_and_functions_are_registered_in_order():
    assert len(AREA_CLASSES) == 42
    names = [n for n in m.__all__ if n in set(AREA_CLASSES) | set(AREA_FUNCTIONS)]
    assert names == AREA_CLASSES + AREA_FUNCTIONS
    for fn in AREA_FUNCTIONS:
        assert getattr(m, fn).__module__ == m.__name__


@pytest.mark.parametrize("name", AREA_CLASSES)
def test_every_class_is_final_builtin_and_slotless(name):
    cls = getattr(m, name)
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["TrustProject", "IntersectionResult", "VerdictDetail", "Delegate",
                                  "HoldRecord", "AuditSession", "FileChange", "ConstraintDiagnostics",
                                  "VerificationBundle", "ShadowRecord", "MirrorRecords", "CompetencyMap",
                                  "DecisionRecord", "MilestoneRecord", "TrustExecutionRecord", "EscalationRecord",
                                  "InterventionRecord", "AnchorRecord", "ProjectManifest", "DelegationManager",
                                  "HoldManager"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(m, name)()


def test_instances_take_no_new_attributes_nor_weak_references():
    for obj in [StrictEnforcer(ConstraintEnvelope()), EnforcementContext(), HeldBehavior(),
                CheckRecord("a", "held"), intersect_constraints([]), ConstraintEnvelope(), m.FinancialConstraints(),
                ShadowConfig(), TemplateRegistry()]:
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_project_argument_type_error_names_the_argument():
    with pytest.raises(TypeError) as info:
        generate_audit_report("path")
    assert str(info.value) == "'str' object is not an instance of 'TrustProject'"
    assert "while processing 'project'" in getattr(info.value, "__notes__", [])


# ---- strict enforcer ------------------------------------------------------------------

class OracleEnforcer:
    """The rules a check applies to actions, paths and per-session cost, in Python."""

    def __init__(self, blocked_actions=(), blocked_patterns=(), max_per_action=None, max_per_session=None):
        self.blocked = set(blocked_actions)
        self.patterns = [re.compile(fnmatch.translate(p)) for p in blocked_patterns]
        self.max_action, self.max_session = max_per_action, max_per_session
        self.cost = 0.0
        self.lock = threading.Lock()

    def check(self, action, resource_path=None, estimated_cost=None):
        if action in self.blocked:
            return "blocked"
        if resource_path is not None and any(p.match(resource_path) for p in self.patterns):
            return "blocked"
        cost = estimated_cost or 0.0
        if self.max_action is not None and cost > self.max_action:
            return "held"
        with self.lock:
            if self.max_session is not None and self.cost + cost > self.max_session:
                return "blocked"
            if cost > 0:
                self.cost += cost
        return "auto_approved"


def test_check_matches_the_oracle_on_actions_paths_and_costs():
    e = envelope(blocked_actions=["deploy", "drop"], blocked_patterns=["*.key", "secret/*"],
                 max_cost_per_action=10.0, max_cost_per_session=25.0)
    native = StrictEnforcer(e)
    oracle = OracleEnforcer(["deploy", "drop"], ["*.key", "secret/*"], 10.0, 25.0)
    cases = [("deploy", None, None), ("read", "a/b.key", None), ("read", "secret/x", None), ("read", "ok.txt", 4.0),
             ("buy", None, 11.0), ("buy", None, 9.0), ("buy", None, 9.0), ("buy", None, 9.0), ("buy", None, 3.0)]
    for action, path, cost in cases:
        assert native.check(action, resource_path=path, estimated_cost=cost) == oracle.check(action, path, cost), \
            (action, path, cost)
    assert native.session_cost == pytest.approx(oracle.cost)


def test_check_detailed_session_state_and_reprs():
    s = StrictEnforcer(envelope(blocked_actions=["deploy"]))
    assert repr(s) == "StrictEnforcer(session_cost=0.00)"
    assert s.session_cost == 0.0 and s.session_start is None
    d = s.check_detailed("deploy")
    assert (d.verdict, d.reason) == ("blocked", "action 'deploy' is in the blocked list")
    assert repr(d) == "VerdictDetail(verdict='blocked', reason=Some(\"action 'deploy' is in the blocked list\"))"
    ok = s.check_detailed("read")
    assert (ok.verdict, ok.reason) == ("auto_approved", None)
    s.check("a", estimated_cost=1.5)
    s.check("b", estimated_cost=2.25)
    s.check("c", estimated_cost=-4)
    assert repr(s) == "StrictEnforcer(session_cost=3.75)"
    assert s.session_start.endswith("+00:00")
    s.reset_session()
    assert (s.session_cost, s.session_start) == (0.0, None)
    with pytest.raises(TypeError):
        s.check(5)
    with pytest.raises(TypeError):
        StrictEnforcer("not an envelope")


def test_eight_threads_share_one_strict_enforcer():
    s = StrictEnforcer(envelope(max_cost_per_session=1e9))
    errors = []

    def work():
        try:
            for _ in range(500):
                s.check("x", estimated_cost=1.0)
                s.session_cost
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)
    assert s.session_cost == 4000.0


def test_eight_threads_share_one_shadow_enforcer():
    sh = ShadowEnforcer(envelope(blocked_actions=["delete"]), ConstraintEnvelope(), ShadowConfig(max_records=100))

    def work():
        for i in range(300):
            sh.evaluate("delete" if i % 2 else "read")
            if i % 50 == 0:
                sh.report()
                sh.records()

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    r = sh.report()
    assert r.lifetime_evaluations == 2400 and r.total_evaluated == 100
    recs = sh.records()
    assert len(recs) == 100 and all(x.divergent == (x.action == "delete") for x in recs)
    assert repr(recs[0]).startswith("ShadowRecord(action='")
    sh.clear_records()
    assert sh.records() == [] and sh.report().lifetime_evaluations == 2400
    assert repr(sh) == "ShadowEnforcer(records=0, divergence_rate=0.0000)"


# ---- value classes --------------------------------------------------------------------

def test_value_class_reprs_and_conversions():
    assert repr(EnforcementContext()) == "EnforcementContext(channel=None, resource_path=None, estimated_cost=None)"
    c = EnforcementContext(channel="a\\b", estimated_cost=5)
    assert repr(c) == 'EnforcementContext(channel=Some("a\\\\b"), resource_path=None, estimated_cost=Some(5.0))'
    assert c.estimated_cost == 5.0 and isinstance(c.estimated_cost, float)
    assert repr(HeldBehavior()) == "HeldBehavior(wait=true, timeout=None, notify=true)"
    h = HeldBehavior(timeout_seconds=30)
    assert (h.wait_for_approval, h.timeout_seconds, h.notify_delegates) == (True, 30, True)
    with pytest.raises(OverflowError):
        HeldBehavior(timeout_seconds=-1)
    with pytest.raises(TypeError):
        HeldBehavior(wait_for_approval="yes")
    r = ActionResult(True, "ok", "auto_approved", '{"b":1,"a":2}')
    assert r.details == '{"a":2,"b":1}'
    assert repr(r) == "ActionResult(success=true, verdict='auto_approved', message='ok')"
    assert ActionResult(False, "no", "held").details is None
    for bad in [("Blocked", None), ("blocked", "plain words")]:
        with pytest.raises(ValueError):
            ActionResult(True, "m", *bad)
    p = PostureTransitionRequest("Autonomous", reason="earned")
    assert (p.target_posture, p.reason) == ("Autonomous", "earned")
    assert repr(p) == "PostureTransitionRequest(target='Autonomous', reason='earned')"


@pytest.mark.parametrize("details, text", [
    ("1e16", "10000000000000000.0"),
    ("1e21", "1e21"),
    ("-2.5e22", "-2.5e22"),
    ("1.5e-7", "1.5e-7"),
    ("0.000001", "0.000001"),
    ("0.25", "0.25"),
    ("2.0", "2.0"),
    ("-0.0", "-0.0"),
    ("12", "12"),
    ('[1, 2.5, "a\\"b", null, true]', '[1,2.5,"a\\"b",null,true]'),
    ('{"b": {"d": 1e300, "c": 0.1}, "a": []}', '{"a":[],"b":{"c":0.1,"d":1e300}}'),
    # Only the quotation mark, the backslash and control characters are escaped.
    (r'"\u00e9\u0001\t/"', '"\u00e9\\u0001\\t/"'),
])
def test_action_result_details_text(details, text):
    assert ActionResult(True, "ok", "auto_approved", details).details == text


def test_check_record_reads_back_and_refuses_unknown_verdicts():
    r = CheckRecord("deploy", "blocked", "operational")
    assert repr(r) == 'CheckRecord(action=\'deploy\', verdict=\'blocked\', dim=Some("operational"))'
    assert repr(CheckRecord("x", "held")) == "CheckRecord(action='x', verdict='held', dim=None)"
    assert (r.action, r.verdict, r.dimension_triggered) == ("deploy", "blocked", "operational")
    assert r.timestamp.endswith("+00:00")
    assert CheckRecord("x", "held").dimension_triggered is None
    with pytest.raises(ValueError) as info:
        CheckRecord("deploy", "Blocked")
    assert str(info.value).endswith(" at line 1 column 9")


# ---- intersection and diagnostics -------------------------------------------------------

def test_intersection_of_nothing_has_no_basis():
    r = intersect_constraints([])
    assert (r.envelope, r.source_count, r.empty_dimensions, r.warnings) == (None, None, [], [])
    assert repr(r) == "IntersectionResult(basis=no_basis, empty_dimensions=0, warnings=0)"
    assert not r.has_basis()


def test_intersection_folds_hours_and_names_each_emptied_field_once():
    a = envelope(allowed_hours=[(9, 12)], blocked_actions=["x"])
    b = envelope(allowed_hours=[(14, 18)], blocked_actions=["y"])
    c = envelope(allowed_hours=[(10, 11)])
    r = intersect_constraints([a, b, c])
    assert r.source_count == 3 and r.empty_dimensions == ["temporal.allowed_hours"]
    assert repr(r) == "IntersectionResult(basis=3 envelope(s), empty_dimensions=1, warnings=0)"
    assert sorted(r.envelope.get_blocked_actions()) == ["x", "y"]
    assert r.envelope is not r.envelope
    night = intersect_constraints([envelope(allowed_hours=[(22, 4)]), envelope(allowed_hours=[(0, 24)])])
    assert night.envelope.get_allowed_hours() == [(22, 4)] and night.empty_dimensions == []
    with pytest.raises(TypeError):
        intersect_constraints([a, "b"])


def test_diagnostics_of_the_default_envelope_render_as_markdown():
    d = analyze_constraints(ConstraintEnvelope(), [])
    assert d.quality_score == 100 and d.quality_level == "well_tuned"
    md = d.to_markdown()
    assert md.startswith("### Constraint Diagnostics\n\n**Quality Score**: 100/100 (WellTuned)\n\n"
                         "#### Dimension Utilization\n\n| Dimension | Utilization |\n|-----------|----------:|\n")
    rows = [line.split(" | ")[0][2:] for line in md.splitlines() if line.startswith("| ") and "%" in line]
    assert rows == sorted(rows)
    with pytest.raises(TypeError):
        analyze_constraints(ConstraintEnvelope(), ["not a record"])


def test_diagnostics_score_falls_with_pressure():
    e = envelope(blocked_actions=["deploy"])
    history = [CheckRecord("deploy", "blocked", "operational") for _ in range(9)] + [CheckRecord("read", "auto_approved")]
    d = analyze_constraints(e, history)
    assert d.quality_score < 100
    assert "operational" in d.boundary_pressure
    assert repr(d) == (f"ConstraintDiagnostics(quality_score={d.quality_score}, level='{d.quality_level}', "
                       f"pressure={len(d.boundary_pressure)}, uncovered={len(d.uncovered_dimensions)})")
    assert "pressure=1, uncovered=" in repr(d)
    assert "#### Boundary Pressure\n\n- **operational**: utilization >80%\n" in d.to_markdown()


# ---- templates ----------------------------------------------------------------------------

def test_template_registry_builtins_lookup_and_duplicates():
    reg = TemplateRegistry()
    assert sorted(reg.list_templates()) == sorted(
        f"{n} (by Olvenna Foundation)" for n in ["governance", "software", "research"])
    got = json.loads(reg.get_template("governance", "Olvenna Foundation"))
    assert list(got) == ["name", "author", "description", "envelope", "tags"]
    assert "TRUNCATE" in got["envelope"]["operational"]["blocked_actions"]
    assert reg.get_template("GOVERNANCE", "Olvenna Foundation") is None
    mine = dict(got, author="x")
    reg.register(json.dumps(mine))
    with pytest.raises(RuntimeError) as info:
        reg.register(json.dumps(mine))
    assert str(info.value) == "duplicate template: name=governance, author=x"
    assert len(reg.list_templates()) == 4
    with pytest.raises(ValueError) as bad:
        reg.register('{"name": "n"}')
    assert " at line " in str(bad.value)


# ---- delegates and holds -----------------------------------------------------------------

def test_delegates_holds_and_their_errors(tmp_path):
    root = str(tmp_path)
    dm = DelegationManager.load(root)
    assert dm.add_delegate("del-a", "Ann", ["operational", "financial"]) == "del-a"
    with pytest.raises(RuntimeError, match="^invalid identifier: identifier 'alice' does not start with expected "
                                           "prefix 'del-'"):
        dm.add_delegate("alice", "A", ["operational"])
    with pytest.raises(RuntimeError, match="^parent delegate 'del-x' not found$"):
        dm.sub_delegate("del-x", "del-b", "B", ["operational"])
    parent = "del-a"
    for depth in range(1, 11):
        dm.sub_delegate(parent, f"del-{depth}", "n", ["operational"])
        parent = f"del-{depth}"
    assert dm.get("del-10").depth == 10
    with pytest.raises(RuntimeError, match="child depth 11 exceeds max_depth 10"):
        dm.sub_delegate("del-10", "del-11", "n", ["operational"])
    d = dm.get("del-a")
    assert (d.status, d.parent_id, d.dimensions) == ("active", None, ["operational", "financial"])
    assert repr(d) == "Delegate(id='del-a', name='Ann', status='active', depth=0)"

    hm = HoldManager.load(root)
    hold_id = hm.create("deploy", "operational", "needs review", resource="svc")
    assert len(hold_id) == 41 and hold_id.startswith("hold-")
    with pytest.raises(ValueError, match="^delegation_manager is required to resolve holds$"):
        hm.resolve(hold_id, "del-a", True)
    hm.resolve(hold_id, "del-a", True, reason="fine", delegation_manager=dm)
    h = hm.get(hold_id)
    assert (h.status, h.resolved_by, h.resolved_reason, h.resource) == ("approved", "del-a", "fine", "svc")
    assert repr(h) == f"HoldRecord(id='{hold_id}', action='deploy', status='approved')"
    with pytest.raises(RuntimeError) as info:
        hm.resolve(hold_id, "del-a", False, delegation_manager=dm)
    assert str(info.value) == f"hold error: hold '{hold_id}' is not pending (status: Approved)"
    assert hm.list_pending() == []
    assert HoldManager.load(root).get(hold_id).status == "approved"

    revoked = dm.revoke("del-a", "left")
    assert revoked[0] == "del-a" and len(revoked) == 11
    assert dm.list_active() == [] and len(dm.list_all()) == 11


def test_expired_delegate_can_neither_parent_nor_resolve(tmp_path):
    root = str(tmp_path)
    dm = DelegationManager.load(root)
    dm.add_delegate("del-old", "Old", ["operational"], expiry_hours=-1)
    assert dm.get("del-old").status == "active"
    with pytest.raises(RuntimeError, match=r"is not active \(status: Expired\)"):
        dm.sub_delegate("del-old", "del-kid", "Kid", ["operational"])
    hm = HoldManager.load(root)
    hid = hm.create("a", "operational", "r")
    with pytest.raises(RuntimeError, match=r"is not active \(status: Expired\)"):
        hm.resolve(hid, "del-old", True, delegation_manager=dm)


# ---- audit sessions ------------------------------------------------------------------------

def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_audit_session_diff_against_an_os_walk_oracle(tmp_path):
    (tmp_path / "keep.txt").write_text("same")
    (tmp_path / "edit.txt").write_text("before")
    (tmp_path / "gone.txt").write_text("bye")
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    subprocess.run(["git", "-C", str(tmp_path), "-c", "user.name=t", "-c", "user.email=t@t", "add", "-A"], check=True)
    subprocess.run(["git", "-C", str(tmp_path), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"],
                   check=True)
    head = subprocess.run(["git", "-C", str(tmp_path), "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()

    def walk():
        out = {}
        for dirpath, dirs, files in os.walk(tmp_path):
            dirs[:] = [d for d in dirs if d != ".git"]
            for f in files:
                out[os.path.join(dirpath, f)] = sha256(os.path.join(dirpath, f))
        return out

    session = AuditSession.start(str(tmp_path))
    assert session.git_head == head and session.end_time is None
    before = walk()
    old_edit = before[str(tmp_path / "edit.txt")]
    (tmp_path / "edit.txt").write_text("after")
    (tmp_path / "gone.txt").unlink()
    (tmp_path / "new.txt").write_text("hello")
    changes = {os.path.basename(c.path): c for c in session.compute_diff()}
    after = walk()
    assert changes["edit.txt"].change_type == "modified"
    assert (changes["edit.txt"].old_hash, changes["edit.txt"].new_hash) == (old_edit, after[str(tmp_path / "edit.txt")])
    assert changes["new.txt"].change_type == "added"
    assert (changes["new.txt"].old_hash, changes["new.txt"].new_hash) == (None, None)
    assert changes["gone.txt"].change_type == "deleted"
    assert "keep.txt" not in changes
    session.end()
    assert session.end_time.endswith("+00:00")
    with pytest.raises(RuntimeError, match="^session error: session already ended$"):
        session.end()
    assert repr(session).endswith(", ended=true)")


def test_compute_diff_beside_end_and_getters_finishes(tmp_path):
    for i in range(200):
        (tmp_path / f"f{i}.txt").write_text(str(i))
    session = AuditSession.start(str(tmp_path))
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            session.end_time, session.file_count, repr(session)

    readers = [threading.Thread(target=reader) for _ in range(3)]
    differs = [threading.Thread(target=lambda: [session.compute_diff() for _ in range(5)]) for _ in range(4)]
    for t in readers + differs:
        t.start()
    session.end()
    for t in differs:
        t.join(timeout=60)
    stop.set()
    for t in readers:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in readers + differs)
    assert session.file_count == 200


# ---- project: check, shadow reads, bundle, audit report ---------------------------------------

def test_project_check_and_shadow_reads(tmp_path, project):
    root, p = project
    assert p.check("anything", estimated_cost=1e12) == "auto_approved"
    assert repr(p) == f"TrustProject(dir='{root}', name='demo', author='ann')"
    assert (p.trust_dir(), p.project_name(), p.author()) == (root, "demo", "ann")
    assert not p.is_shadow_active() and p.shadow_report() is None and p.shadow_records() == []

    limited = TrustProject.create(str(tmp_path / "lim"), "l", "a",
                                  envelope(max_cost_per_session=10.0, blocked_actions=["deploy"]))
    assert limited.check("buy", estimated_cost=6) == "auto_approved"
    assert limited.check("buy", estimated_cost=6) == "auto_approved"  # a fresh session each call
    assert limited.check("deploy") == "blocked"
    with pytest.raises(TypeError):
        limited.check("buy", estimated_cost="5")


def test_bundle_roundtrip_levels_and_tamper(project):
    root, p = project
    p.record_decision("use x", "fast", "architecture", confidentiality="Confidential")
    p.record_decision("use y", "slow", "architecture")
    public = VerificationBundle.create(p)
    same = VerificationBundle.create(p, "Public")
    conf = VerificationBundle.create(p, "Confidential")
    lower = VerificationBundle.create(p, "confidential")
    count = lambda b: len(json.loads(b.to_json())["decisions"])
    assert count(public) == count(same) == count(lower) == 1 and count(conf) == 2
    back = VerificationBundle.from_json(conf.to_json())
    assert back.verify() is True
    doc = json.loads(conf.to_json())
    doc["decisions"][0]["rationale"] = "edited"
    with pytest.raises(RuntimeError, match="^bundle integrity error: bundle hash mismatch: expected .*, computed "):
        VerificationBundle.from_json(json.dumps(doc))
    html = conf.create_html()
    assert "Trust Verification Bundle - demo" in html
    with pytest.raises(TypeError):
        VerificationBundle.create("path")


def test_audit_report_is_markdown_about_the_project(project):
    root, p = project
    p.record_decision("use x", "fast", "architecture")
    DelegationManager.load(root).add_delegate("del-a", "Ann", ["operational"])
    text = generate_audit_report(p)
    assert text.startswith("#") and "demo" in text and "del-a" in text


def test_competency_map_counts_mirror_records(project):
    root, p = project
    mirror = m.MirrorManager(root)
    assert mirror.competency_map() == {"total_records": 0}
    mirror.record_execution("a", "ok", "ethical_judgment")
    mirror.record_execution("b", "ok", "ethical_judgment")
    mirror.record_intervention("fix", "ctx", "contextual_wisdom")
    mirror.record_escalation("why", "boss")
    assert mirror.competency_map() == {"ethical_judgment": 2, "contextual_wisdom": 1, "total_records": 4}


def test_deleting_a_settable_attribute_reads_property_has_no_deleter():
    f = m.FinancialConstraints()
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del f.budget_tracking
    f.budget_tracking = True
    assert f.budget_tracking is True


def test_diagnostics_read_records_in_place_and_refuse_as_before():
    records = [CheckRecord("a", "blocked", dim) for dim in ("financial", "financial", "elsewhere", None)]
    d = analyze_constraints(ConstraintEnvelope(), records)
    rates = d.utilization()
    assert rates["financial"] == 0.5 and rates["operational"] == 0.0
    assert sorted(rates) == ["communication", "data_access", "financial", "operational", "temporal"]
    rates.clear()
    assert len(d.utilization()) == 5 and d.utilization() is not d.utilization()
    assert [r.dimension_triggered for r in records] == ["financial", "financial", "elsewhere", None]
    with pytest.raises(TypeError, match="^'str' object is not an instance of 'CheckRecord'$") as info:
        analyze_constraints(ConstraintEnvelope(), [records[0], "not a record"])
    assert info.value.__notes__ == ["while processing 'check_history'"]


class Text(str):
    pass


def test_check_answers_alike_for_every_argument_shape():
    e = envelope(blocked_actions=["deploy"], blocked_patterns=["*.key"])
    e.set_max_cost_per_session(10)
    s = StrictEnforcer(e)
    assert s.check("read", "a.txt", None, 1.5) == "auto_approved"
    assert s.check(action="read", estimated_cost=2) == "auto_approved"
    assert s.check(Text("deploy")) == "blocked"
    assert s.check("read", Text("x.key")) == "blocked"
    assert s.check("read", None, Text("slack"), 0.25) == "auto_approved"
    assert s.check("read", "a.txt", None, 1) == "auto_approved"
    assert s.check("read", "a.txt", None, float("nan")) == "auto_approved"
    assert s.check("read", None, None, 100.0) == "blocked"
    assert repr(s) == "StrictEnforcer(session_cost=4.75)"
    for args, note in [((5,), "action"), (("read", 5), "resource_path"), (("read", None, 5), "channel"),
                       (("read", None, None, "1"), "estimated_cost")]:
        with pytest.raises(TypeError) as info:
            s.check(*args)
        assert info.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(UnicodeEncodeError):
        s.check("\ud800")
    with pytest.raises(TypeError, match=r"^StrictEnforcer\.check\(\) missing 1 required positional argument: 'action'$"):
        s.check()
    with pytest.raises(TypeError, match=r"^StrictEnforcer\.check\(\) takes 4 positional arguments but 5 given$"):
        s.check("read", None, None, None, None)


def test_shadow_evaluate_answers_alike_for_every_argument_shape():
    shadow = ShadowEnforcer(envelope(blocked_actions=["deploy", "push"]), envelope(blocked_actions=["deploy"]))
    assert shadow.evaluate("push", "a.txt", None, 1.5) == "blocked"
    assert shadow.evaluate(action="push") == "blocked"
    assert shadow.evaluate(Text("read"), None, Text("slack"), 2) == "auto_approved"
    assert shadow.evaluate("deploy") == "blocked"
    assert [(r.action, r.divergent) for r in shadow.records()] == [
        ("push", True), ("push", True), ("read", False), ("deploy", False)]
    for args, note in [((5,), "action"), (("read", 5), "resource_path"), (("read", None, 5), "channel"),
                       (("read", None, None, "1"), "estimated_cost")]:
        with pytest.raises(TypeError) as info:
            shadow.evaluate(*args)
        assert info.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(TypeError, match=r"^ShadowEnforcer\.evaluate\(\) missing 1 required positional argument: 'action'$"):
        shadow.evaluate()
    assert len(shadow.records()) == 4
