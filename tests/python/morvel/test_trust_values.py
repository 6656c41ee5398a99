"""TrustLevel, QorvPosture, Capability, TrustPosture and PostureSystem."""

import threading

import pytest

from rudivir import _rudivir as r

U64 = 2 ** 64 - 1
LEVELS = ["untrusted", "restricted", "supervised", "autonomous", "full"]
CAPABILITIES = ["llm_call", "tool_call", "external_api_call", "file_read", "file_write", "database_read",
                "database_write", "delegation", "code_execution", "trust_management"]
MINIMUM = [1, 2, 2, 3, 3, 2, 2, 3, 4, 4]


def level(name):
    return getattr(r.TrustLevel, name)()


def names_argument(info, name):
    """Whether a conversion error names the argument (in its message or its note)."""
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))



def test_levels_postures_and_capabilities_print_compare_and_convert():
    for i, name in enumerate(LEVELS):
        lv = level(name)
        assert (lv.as_u8(), repr(lv), str(lv)) == (i, f"TrustLevel.{name}", f"TrustLevel.{name}")
    assert r.TrustLevel.full() == r.TrustLevel.full() and r.TrustLevel.full() != r.TrustLevel.autonomous()
    assert (r.TrustLevel.full() == 4) is False and (r.TrustLevel.full() != 4) is True
    with pytest.raises(TypeError):
        r.TrustLevel.full() > r.TrustLevel.untrusted()
    for value in (r.TrustLevel.full(), r.QorvPosture.delegated()):
        with pytest.raises(TypeError):
            hash(value)
    postures = [("pseudo_agent", "pseudo", "untrusted"), ("supervised", "supervised", "restricted"),
                ("shared_planning", "shared_planning", "supervised"),
                ("continuous_insight", "continuous_insight", "autonomous"), ("delegated", "delegated", "full")]
    for method, shown, lv in postures:
        posture = getattr(r.QorvPosture, method)()
        assert repr(posture) == f"QorvPosture.{shown}"
        assert posture.to_trust_level() == level(lv)
    for i, name in enumerate(CAPABILITIES):
        cap = getattr(r.Capability, name)()
        assert repr(cap) == f"Capability.{name}"
        assert cap.minimum_level().as_u8() == MINIMUM[i]
    assert len({r.Capability.llm_call(), r.Capability.llm_call(), r.Capability.tool_call()}) == 2
    # SipHash-1-3 under the zero key of the ordinal: the same in every process.
    assert hash(r.Capability.llm_call()) == -4800647303603446203
    assert [repr(c) for c in r.Capability.for_level(r.TrustLevel.restricted())] == ["Capability.llm_call"]
    assert r.Capability.for_level(r.TrustLevel.untrusted()) == []
    with pytest.raises(TypeError) as info:
        r.Capability.for_level(4)
    assert names_argument(info, "level")
    for cls in (r.TrustLevel, r.QorvPosture, r.Capability, r.VerificationResult):
        with pytest.raises(TypeError):
            cls()


GRANTED = {
    "untrusted": [],
    "restricted": ["llm_call"],
    "supervised": ["llm_call", "tool_call", "external_api_call", "database_read", "database_write"],
    "autonomous": ["llm_call", "tool_call", "external_api_call", "file_read", "file_write", "database_read",
                   "database_write", "delegation"],
    "full": CAPABILITIES,
}
#            network filesystem code   delegation llm_calls tool_calls
POSTURES = {
    "untrusted": (False, False, False, False, 0, 0),
    "restricted": (False, False, False, False, 5, 0),
    "supervised": (True, False, False, False, 50, 20),
    "autonomous": (True, True, False, True, 500, 200),
    "full": (True, True, True, True, U64, U64),
}


@pytest.mark.parametrize("name", LEVELS)
def test_posture_of_each_level(name):
    p = r.TrustPosture(level(name))
    assert p.capabilities == GRANTED[name]
    assert (p.allow_network, p.allow_filesystem, p.allow_code_execution, p.allow_delegation, p.max_llm_calls,
            p.max_tool_calls) == POSTURES[name]
    assert repr(p) == f"TrustPosture(level={name}, capabilities={len(GRANTED[name])})"
    assert p.level == level(name) and p.level is not p.level
    for cap in CAPABILITIES:
        assert p.has_capability(cap) is (cap in GRANTED[name])


def test_posture_construction_rules():
    full = r.TrustPosture(r.TrustLevel.full(), ["anything", "at", "all"])
    assert (len(full.capabilities), full.max_llm_calls) == (10, U64)
    assert r.TrustPosture(level=r.TrustLevel.restricted()).capabilities == ["llm_call"]
    assert r.TrustPosture(r.TrustLevel.restricted(), ("x",)).capabilities == ["llm_call"]
    for bad, argname in [((3,), "level"), ((r.TrustLevel.full(), "llm_call"), "capabilities"),
                         ((r.TrustLevel.full(), [1]), "capabilities"), ((r.QorvPosture.delegated(),), "level")]:
        with pytest.raises(TypeError) as info:
            r.TrustPosture(*bad)
        assert names_argument(info, argname)
    p = r.TrustPosture(r.TrustLevel.full())
    assert [p.has_capability(t) for t in ("LLM_CALL", " llm_call", "sql_query", "")] == [False] * 4
    assert p != r.TrustPosture(r.TrustLevel.full()) and p == p  # identity


def test_capability_names_are_read_exactly():
    assert r.VerificationResult.auto_approved("llm_call", "ok").capability == "llm_call"
    valid = ("llm_call, tool_call, external_api_call, file_read, file_write, database_read, database_write, "
             "delegation, code_execution, trust_management")
    for name, shown in [("sql_query", '"sql_query"'), ("LLM_CALL", '"LLM_CALL"'), (" llm_call", '" llm_call"'),
                        ('a"b\n', '"a\\"b\\n"')]:
        with pytest.raises(ValueError) as info:
            r.VerificationResult.blocked(name, "no")
        assert str(info.value) == f"unknown capability: {shown}. Valid values: {valid}"


def test_posture_system_moves_one_step_at_a_time():
    ps = r.PostureSystem(r.TrustLevel.restricted())
    assert repr(ps) == str(ps) == "PostureSystem(level=Restricted)"
    with pytest.raises(RuntimeError) as info:
        ps.transition_to(r.TrustLevel.full())
    assert str(info.value) == ("posture transition denied from Restricted to Full: transition from Restricted to "
                               "Full is not in the allowed transitions map")
    assert repr(ps) == "PostureSystem(level=Restricted)" and ps.current_level() == r.TrustLevel.restricted()
    for name in LEVELS:  # a move to the level held always succeeds
        same = r.PostureSystem(level(name))
        same.transition_to(level(name), "stay")
        assert same.current_level() == level(name)
    ps.transition_to(r.TrustLevel.untrusted())
    assert ps.current_level() == r.TrustLevel.untrusted()
    sup = r.PostureSystem(r.TrustLevel.supervised())
    with pytest.raises(RuntimeError, match="from Supervised to Untrusted"):
        sup.transition_to(r.TrustLevel.untrusted(), reason="two steps")
    ps = r.PostureSystem(initial_level=r.TrustLevel.autonomous())
    assert repr(ps) == "PostureSystem(level=Autonomous)"
    with pytest.raises(TypeError) as info:
        ps.transition_to(4)
    assert names_argument(info, "target")
    with pytest.raises(TypeError) as info:
        r.PostureSystem("full")
    assert names_argument(info, "initial_level")


def test_emergency_revoke_and_capability_checks():
    ps = r.PostureSystem(r.TrustLevel.full())
    assert [repr(c) for c in ps.granted_capabilities()] == [f"Capability.{c}" for c in CAPABILITIES]
    assert ps.check_capability(r.Capability.code_execution())
    ps.emergency_revoke()
    assert ps.current_level() == r.TrustLevel.untrusted() and ps.granted_capabilities() == []
    ps.emergency_revoke("again")
    with pytest.raises(RuntimeError):
        ps.transition_to(r.TrustLevel.supervised())
    ps.transition_to(r.TrustLevel.restricted())
    assert not ps.check_capability(r.Capability.tool_call())
    ps.transition_to(r.TrustLevel.supervised())
    assert ps.check_capability(r.Capability.tool_call()) and not ps.check_capability(r.Capability.code_execution())
    with pytest.raises(TypeError) as info:
        ps.check_capability("tool_call")
    assert names_argument(info, "capability")


def test_posture_system_shared_by_threads_stays_consistent():
    ps = r.PostureSystem(r.TrustLevel.untrusted())
    errors = []
    up = [level(n) for n in LEVELS]

    def worker(k):
        try:
            for i in range(300):
                target = up[(i + k) % 5]
                try:
                    ps.transition_to(target)
                except RuntimeError as e:
                    assert "posture transition denied" in str(e)
                ps.check_capability(r.Capability.llm_call())
                assert repr(ps).startswith("PostureSystem(")
                if i % 97 == 0:
                    ps.emergency_revoke()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert ps.current_level().as_u8() in range(5)


def test_posture_system_argument_forms():
    ps = r.PostureSystem(r.TrustLevel.untrusted())
    ps.transition_to(target=r.TrustLevel.restricted(), reason="earned")
    ps.transition_to(r.TrustLevel.supervised(), "earned")
    assert ps.check_capability(capability=r.Capability.tool_call())
    for call in (lambda: ps.transition_to(), lambda: ps.transition_to(r.TrustLevel.full(), "a", "b"),
                 lambda: ps.transition_to(r.TrustLevel.full(), reasons="x"),
                 lambda: ps.transition_to(r.TrustLevel.full(), target=r.TrustLevel.full()),
                 lambda: ps.check_capability(), lambda: ps.transition_to(r.TrustLevel.full(), reason=5)):
        with pytest.raises(TypeError):
            call()
    assert ps.current_level() == r.TrustLevel.supervised()
    assert "capability" in r.PostureSystem.check_capability.__text_signature__
