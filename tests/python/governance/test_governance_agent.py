"""The governed agent (default-deny registry, tightening-only re-registration, recorded
decisions), the recorder's in-memory and file-backed forms, and the tiered audit
dispatcher with its session buffer and envelope chains."""
import json
import os
import stat
import threading

import pytest

from orgs import ACME, envelope, role_envelope
from rudivir import _rudivir as r

FILES = ["evidence.jsonl", "zone1-pseudo.jsonl", "zone2-guardian.jsonl", "zone3-cognate.jsonl"]


@pytest.fixture
def engine():
    e = r.ZelkGovernanceEngine(ACME)
    e.set_role_envelope(json.dumps(role_envelope(env=envelope(["read", "pay"]))))
    return e


def lines(path):
    with open(path, encoding="utf-8") as f:
        return [line for line in f.read().splitlines() if line]


def test_registry(engine):
    agent = r.ZelkGovernedAgent(engine, "D1-R1", "Supervised")
    assert (agent.role_address, agent.posture, agent.is_recording) == ("D1-R1", "supervised", False)
    assert agent.registered_tools() == [] and agent.unregister_tool("x") is False
    assert repr(agent) == "ZelkGovernedAgent(role='D1-R1', posture='supervised', tools=0)"
    for name in ("b", "B", "a"):
        agent.register_tool(name)
    assert agent.registered_tools() == ["B", "a", "b"]
    assert repr(agent) == "ZelkGovernedAgent(role='D1-R1', posture='supervised', tools=3)"
    with pytest.raises(ValueError, match="^governance: tool action name must not be empty$"):
        agent.register_tool("")
    with pytest.raises(TypeError) as info:
        agent.register_tool("c", "cheap")
    assert "while processing 'estimated_cost'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        agent.register_tool("c", None, 5)
    assert "while processing 'resource'" in info.value.__notes__


def test_re_registration_only_tightens(engine):
    agent = r.ZelkGovernedAgent(engine, "D1-R1", "supervised")
    agent.register_tool("pay", 0.01)
    agent.register_tool_with_description("pay", 0.01, description="same cost")
    agent.register_tool("pay", 0.02)
    with pytest.raises(ValueError) as info:
        agent.register_tool("pay", 0.005)
    assert "loosening the declared cost (from Some(0.02) to Some(0.005) USD)" in str(info.value)
    with pytest.raises(ValueError, match=r"\(from Some\(0.02\) to None USD\)"):
        agent.register_tool("pay")
    agent.register_tool("free")  # no cost yet: one may be added
    agent.register_tool("free", 1.0)
    for old, new in ((None, "crm"), ("crm", None), ("crm", "erp")):
        agent.unregister_tool("doc")
        agent.register_tool("doc", None, old)
        with pytest.raises(ValueError, match="may widen its governance policy by changing the declared resource"):
            agent.register_tool("doc", None, new)
    with pytest.raises(ValueError, match=r'\(from Some\("crm"\) to Some\("erp"\)\)'):
        agent.register_tool_with_description("doc", None, "erp", "other")
    assert agent.unregister_tool("doc") is True
    agent.register_tool("doc", None, "erp")


def test_check_tool(engine):
    agent = r.ZelkGovernedAgent(engine, "D1-R1", "supervised")
    denied = agent.check_tool("x")
    assert (denied.zone, denied.allowed, denied.reason) == ("blocked", False,
                                                            "action 'x' is not registered (default-deny)")
    agent.register_tool("read")
    assert agent.check_tool("read").zone == "auto_approved"
    context = agent.context()
    assert context is not agent.context() and context.is_action_allowed("read")
    engine.set_role_envelope(json.dumps(role_envelope(env=envelope(["read", "pay", "ship"]), version=2)))
    assert not agent.context().is_action_allowed("ship")
    agent.refresh_context()
    assert agent.context().is_action_allowed("ship")
    agent.register_tool("bad\naction")
    with pytest.raises(RuntimeError, match="^action refused: contains a line-breaking or control character$"):
        agent.check_tool("bad\naction")


@pytest.mark.parametrize("args, error, message", [
    (("D1-R1", "autonomous"), ValueError, "unknown posture level: 'autonomous'"),
    (("D9-R1", "supervised"), None, None),
    (("D1", "supervised"), ValueError, "Department (D) segment must be immediately followed by a Role (R) segment"),
])
def test_agent_construction(engine, args, error, message):
    if error is None:
        r.ZelkGovernedAgent(engine, *args)  # an unknown role gets a context that allows nothing
        return
    with pytest.raises(error) as info:
        r.ZelkGovernedAgent(engine, *args)
    assert str(info.value) == message


def test_agent_argument_types(engine):
    with pytest.raises(TypeError) as info:
        r.ZelkGovernedAgent(None, "D1-R1", "supervised")
    assert "while processing 'engine'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        r.ZelkGovernedAgent.with_recorder(engine, "D1-R1", "supervised")
    assert "while processing 'recorder'" in info.value.__notes__


def test_in_memory_recorder(engine):
    recorder = r.ZelkRecorder.in_memory(engine)
    assert (recorder.evidence_count(), recorder.dropped_count(), repr(recorder)) == (0, 0, "ZelkRecorder()")
    agent = r.ZelkGovernedAgent.with_recorder(recorder, "D1-R1", "supervised")
    assert agent.is_recording
    agent.check_tool("unregistered")  # default-deny verdicts are recorded too
    assert (recorder.evidence_count(), recorder.dropped_count()) == (1, 0)
    delegated = r.ZelkGovernedAgent.with_recorder(recorder, "D1-R1", "delegated")
    delegated.register_tool("read")
    assert delegated.check_tool("read").zone == "auto_approved"
    assert recorder.evidence_count() == 2
    with pytest.raises(TypeError):
        r.ZelkRecorder()


def test_file_backed_recorder(engine, tmp_path):
    audit = tmp_path / "a" / "b" / "c"
    recorder = r.ZelkRecorder.file_backed(engine, str(audit))
    assert sorted(os.listdir(audit)) == FILES
    for name in FILES:
        assert stat.S_IMODE(os.stat(audit / name).st_mode) == 0o600
    supervised = r.ZelkGovernedAgent.with_recorder(recorder, "D1-R1", "supervised")
    supervised.register_tool("read")
    supervised.check_tool("read")
    assert len(lines(audit / "zone2-guardian.jsonl")) == 1 and len(lines(audit / "evidence.jsonl")) == 1
    row = json.loads(lines(audit / "zone2-guardian.jsonl")[0])
    assert (row["action"], row["tier"], row["posture"]) == ("read", "zone2_guardian", "supervised")

    delegated = r.ZelkGovernedAgent.with_recorder(recorder, "D1-R1", "delegated")
    delegated.register_tool("read")
    for expected_dropped in (1, 2):
        with pytest.raises(RuntimeError) as info:
            delegated.check_tool("read")
        assert str(info.value) == (
            "governance: governance decision for action 'read' could not be recorded at the audit stage: no store "
            "configured for tier zone4_delegated; refusing the action because it cannot be audited (engine verdict "
            "was auto_approved)")
        assert (recorder.dropped_count(), recorder.evidence_count()) == (expected_dropped, 1)

    again = r.ZelkRecorder.file_backed(engine, str(audit))  # reopening keeps what is there
    assert again.evidence_count() == 1 and len(lines(audit / "zone2-guardian.jsonl")) == 1
    assert sorted(os.listdir(audit)) == FILES


def test_file_backed_failures(engine, tmp_path):
    plain = tmp_path / "file"
    plain.write_text("x")
    with pytest.raises(OSError) as info:
        r.ZelkRecorder.file_backed(engine, str(plain))
    assert str(info.value).startswith(f"failed to create audit directory '{plain}': ")
    blocked = tmp_path / "d"
    (blocked / "zone1-pseudo.jsonl").mkdir(parents=True)
    with pytest.raises(OSError, match=r"^failed to open audit file 'zone1-pseudo.jsonl': audit I/O error: "
                                      r"Is a directory$"):
        r.ZelkRecorder.file_backed(engine, str(blocked))
    evidence = tmp_path / "e"
    (evidence / "evidence.jsonl").mkdir(parents=True)
    with pytest.raises(OSError, match=r"^failed to open evidence sink 'evidence.jsonl': observation I/O error: "
                                      r"Is a directory$"):
        r.ZelkRecorder.file_backed(engine, str(evidence))
    with pytest.raises(TypeError) as info:
        r.ZelkRecorder.file_backed(engine, tmp_path)
    assert "while processing 'audit_dir'" in info.value.__notes__


def dispatch(d, zone="flagged", event_id="e1", envelope_id="", posture="supervised", **kw):
    return d.dispatch_verdict_zone(event_id, "2026-01-01T00:00:00Z", "D1-R1", posture, "act", zone, "because",
                                   envelope_id, **kw)


def test_dispatcher_tiers_and_buffer():
    d = r.ZelkTieredAuditDispatcher.in_memory()
    assert repr(d) == "ZelkTieredAuditDispatcher(buffer_size=0, evicted=0)"
    assert dispatch(d) == "tier2_session_buffered"
    assert d.session_buffer_size() == 1
    assert repr(d) == "ZelkTieredAuditDispatcher(buffer_size=1, evicted=0)"
    assert (d.flush_session(), d.flush_session()) == (1, 0)
    assert dispatch(d, "AUTO_APPROVED") == "tier1_ephemeral"
    assert dispatch(d, "held") == dispatch(d, "blocked") == "tier3_synchronous_durable"
    assert d.session_buffer_size() == 0
    with pytest.raises(ValueError, match=r"^unknown gradient zone: 'approved' \(expected: auto_approved, flagged, "
                                         r"held, blocked\)$"):
        dispatch(d, "approved")
    with pytest.raises(ValueError, match="^unknown posture level: 'autonomous'$"):
        dispatch(d, posture="autonomous")
    with pytest.raises(TypeError):
        r.ZelkTieredAuditDispatcher()


def test_dispatcher_buffer_cap():
    d = r.ZelkTieredAuditDispatcher.in_memory()
    for i in range(10_000):
        dispatch(d, event_id=f"e{i}")
    assert (d.session_buffer_size(), d.evicted_count()) == (10_000, 0)
    dispatch(d, event_id="last")
    assert (d.session_buffer_size(), d.evicted_count()) == (9001, 1000)


def test_envelope_chains():
    d = r.ZelkTieredAuditDispatcher.in_memory()
    assert d.verify_envelope_chain("E") is None
    dispatch(d, "held", "e1", "E")
    assert d.verify_envelope_chain("E") == 1
    dispatch(d, "flagged", "e2", "E", posture="delegated")  # another tier's store, the same chain
    dispatch(d, "auto_approved", "e3", "E", posture="pseudo", tenant_id="t")
    assert d.verify_envelope_chain("E") == 3
    dispatch(d, "held", "r1", "R")
    dispatch(d, "held", "r1", "R")  # a repeated id: stored twice, counted once
    assert d.verify_envelope_chain("R") == 1
    dispatch(d, "held", "x1")
    dispatch(d, "flagged", "x2")
    assert d.verify_envelope_chain("") == 2
    assert d.verify_envelope_chain("unknown") is None


def test_dispatch_from_eight_threads():
    d = r.ZelkTieredAuditDispatcher.in_memory()
    barrier = threading.Barrier(8)

    def work(index):
        barrier.wait()
        for i in range(200):
            dispatch(d, ["flagged", "held"][i % 2], f"t{index}-{i}", f"E{index % 4}")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [d.verify_envelope_chain(f"E{i}") for i in range(4)] == [400] * 4
