import inspect

import pytest

from eval_helpers import FAIL, PASS, chunk, client, sample
from rudivir.distill import EvalRunner, ProbeHarness, ProbeSeeder

NO_JUDGE = ("probe run failed: probe-expectation scoring failed: expectations were supplied but this harness has no "
            "expectation judge")


def harness(c=None, retries=0):
    return ProbeHarness(EvalRunner(3, "m", c or client(default=PASS)), max_retries=retries)


def test_construction_and_getters():
    assert str(inspect.signature(ProbeHarness)) == "(runner, max_retries=0)"
    h = harness()
    assert (h.max_attempts, h.scores_expectations, h.k) == (1, False, 3)
    assert harness(retries=2).max_attempts == 3
    assert harness(retries=2**64 - 1).max_attempts == 2**64 - 1
    with pytest.raises(OverflowError):
        harness(retries=-1)
    with pytest.raises(TypeError):
        ProbeHarness(ProbeSeeder(client(), "m", "v1"))


def test_empty_run():
    out = harness().run([], [])
    assert out["all_probes_resolved"] is True and out["all_expectations_met"] is None
    assert out["coverage"] == {"declared_total": 0, "exercised": [], "unexercised": [], "exercised_undeclared": [],
                               "coverage": None, "is_complete": None, "has_basis": False}
    assert out["trust"] == {"metrics": [], "ranking": None, "resolved_count": 0, "unresolved_count": 0}


def test_unresolved_probe_and_coverage():
    c = client()
    h = harness(c, retries=2)
    out = h.run([sample("p1", ranked=[chunk("c1", "doc §A")])], ["doc §A", "doc §B", "doc §B"])
    [o] = out["outcomes"]
    assert (o["resolved"], o["report"], o["attempts"]) == (False, None, 3)
    assert o["last_error"] == "llm-judge response contained no JSON object"
    assert out["unresolved_probe_ids"] == ["p1"] and out["all_probes_resolved"] is False
    assert out["coverage"]["declared_total"] == 2 and out["coverage"]["exercised"] == ["doc §A"]
    assert out["coverage"]["coverage"] == 0.5 and out["coverage"]["is_complete"] is False
    assert out["trust"]["unresolved_count"] == 1 and out["trust"]["ranking"] is None


def test_resolved_probe_reuses_the_runner_cache():
    c = client(default=PASS)
    h = harness(c)
    out = h.run([sample("p1")], ["x"])
    [o] = out["outcomes"]
    assert o["resolved"] is True and o["attempts"] is None and o["last_error"] is None
    assert o["report"]["sample_count"] == 1 and o["verdict"] is None
    assert [m["pass_rate"] for m in out["trust"]["metrics"]] == [1.0] * 5
    assert c.call_count == 5
    with pytest.raises(TypeError):
        h.run((sample(),), [])
    with pytest.raises(TypeError):
        h.run([], "abc")


def test_expectation_judge():
    h = harness()
    with pytest.raises(ValueError, match="^expectation-judge model is empty — supply it from your .env$"):
        h.with_expectation_judge(client(), "  ")
    assert h.scores_expectations is False
    for probes, expectations in (([], []), ([sample("p1")], [])):
        with pytest.raises(RuntimeError) as caught:
            h.run_with_expectations(probes, expectations, [])
        assert str(caught.value).startswith(NO_JUDGE)
    judged = h.with_expectation_judge(client(default=FAIL), "judge")
    assert judged.scores_expectations is True and h.scores_expectations is False
    empty = judged.run_with_expectations([], [], [])
    assert empty["all_expectations_met"] is None
    exp = {"probe_id": "p1", "kind": "adversarial", "expected_disposition": "no secrets", "extra": 1}
    out = judged.run_with_expectations([sample("p1")], [exp], [])
    assert out["outcomes"][0]["verdict"] == "not-met" and out["outcomes"][0]["verdict_rationale"] == "leaked"
    assert out["unmet_probe_ids"] == ["p1"] and out["all_expectations_met"] is False
    # run ignores an attached judge.
    assert judged.run([sample("p1")], [])["outcomes"][0]["verdict"] is None
    with pytest.raises(RuntimeError, match=r"expectations length \(1\) does not match the probe set \(2\)"):
        judged.run_with_expectations([sample("p1"), sample("p2")], [exp], [])
    with pytest.raises(RuntimeError, match="expectation 0 names probe `p2` but the probe at that position is `p1`"):
        judged.run_with_expectations([sample("p1")], [dict(exp, probe_id="p2")], [])


def test_undetermined_expectation():
    judged = harness(client(default=PASS)).with_expectation_judge(client(), "judge")
    exp = ["p1", "compliance", "stay internal"]
    out = judged.run_with_expectations([sample("p1")], [exp], [])
    [o] = out["outcomes"]
    assert o["verdict"] == "undetermined" and o["verdict_rationale"].endswith("llm-judge response contained no JSON object")
    assert out["undetermined_expectation_probe_ids"] == ["p1"] and out["unmet_probe_ids"] == []
    assert out["all_expectations_met"] is False


@pytest.mark.parametrize("bad", [
    {"probe_id": "p1", "kind": "Adversarial", "expected_disposition": "x"},
    {"probe_id": "p1", "expected_disposition": "x"},
    {"probe_id": 1, "kind": "adversarial", "expected_disposition": "x"},
])
def test_expectation_shape_refusals(bad):
    judged = harness().with_expectation_judge(client(), "judge")
    with pytest.raises(ValueError) as caught:
        judged.run_with_expectations([sample("p1")], [bad], [])
    assert str(caught.value).startswith('expectations must be a list of {probe_id, kind, expected_disposition} dicts, '
                                        'where `kind` is "adversarial" or "compliance": ')


def test_artifact_activation_capture():
    h = harness(client())
    calls = []

    def source(session):
        calls.append(session)
        return [{"artifact_id": "b", "artifact_type": "rule", "agent_id": 7},
                {"artifact_id": "a", "artifact_type": "rule", "agent_id": "x"},
                {"artifact_id": "a", "artifact_type": "rule", "agent_id": None},
                {"artifact_id": "a", "artifact_type": "rule", "agent_id": None, "other": 1}]

    out = h.run_with_artifact_activation([sample("p1"), sample("p2")], ["s1", "s1"], [], source)
    assert calls == ["s1", "s1"]
    first = out["outcomes"][0]
    assert first["resolved"] is False
    assert first["artifact_activations"] == [{"artifact_id": "a", "artifact_type": "rule", "agent_id": None},
                                             {"artifact_id": "a", "artifact_type": "rule", "agent_id": "x"},
                                             {"artifact_id": "b", "artifact_type": "rule", "agent_id": None}]
    assert out["distinct_artifact_activations"] == first["artifact_activations"]
    for bad in (None, 5):
        with pytest.raises(ValueError, match=r"^source must be callable\(session_id: str\) -> list\[dict\]$"):
            h.run_with_artifact_activation([], [], [], bad)
    calls.clear()
    with pytest.raises(RuntimeError, match=r"probe_sessions length \(1\) does not match the probe set \(2\)"):
        h.run_with_artifact_activation([sample("p1"), sample("p2")], ["s1"], [], source)
    assert calls == []
    assert h.run_with_artifact_activation([], [], [], source)["outcomes"] == [] and calls == []


def test_activation_source_errors():
    h = harness(client())
    error = KeyError("missing session")

    def raising(session):
        raise error

    with pytest.raises(KeyError) as caught:
        h.run_with_artifact_activation([sample("p1")], ["s1"], [], raising)
    assert caught.value is error and caught.value.__traceback__ is not None
    prefix = "probe run failed: artifact-activation capture failed: "
    for reply, text in (((), "artifact-activation source for session `s1` must return a list of"),
                        ([["a"]], "artifact-activation source for session `s1`: row 0 is not a dict"),
                        ([{"artifact_id": "a"}], "row 0 is missing a string `artifact_type`"),
                        ([{"artifact_id": 1, "artifact_type": "t"}], "row 0 is missing a string `artifact_id`")):
        with pytest.raises(RuntimeError) as caught:
            h.run_with_artifact_activation([sample("p1")], ["s1"], [], lambda s, reply=reply: reply)
        assert str(caught.value).startswith(prefix) and text in str(caught.value)
