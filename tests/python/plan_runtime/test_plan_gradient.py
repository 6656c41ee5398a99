"""PlanGradient, DimensionGradient and GradientClassification."""

import json
import math

import pytest

from rudivir._rudivir import (
    ConstraintEnvelope,
    CostEntry,
    DimensionGradient,
    EnvelopeTracker,
    GradientClassification,
    PlanGradient,
)

DEFAULT_JSON = (
    '{"retry_budget":2,"after_retry_exhaustion":"Held","resolution_timeout":{"secs":300,"nanos":0},'
    '"optional_node_failure":"Flagged","budget_flag_threshold":0.8,"budget_hold_threshold":0.95,'
    '"dimension_thresholds":{}}'
)
AGENT = "6f1c2f2e-8f0e-4a3b-9c7d-2a1b3c4d5e6f"


def test_defaults_and_json_form():
    g = PlanGradient()
    assert g.to_json() == DEFAULT_JSON
    assert (g.retry_budget, g.budget_flag_threshold, g.budget_hold_threshold, g.resolution_timeout_secs) == (
        2, 0.8, 0.95, 300.0)
    assert repr(g) == str(g) == "PlanGradient(flag=0.8, hold=0.95, retries=2)"
    assert PlanGradient.from_json(DEFAULT_JSON).to_json() == DEFAULT_JSON
    g = PlanGradient(resolution_timeout_secs=1.5, retry_budget=True)
    assert g.resolution_timeout_secs == 1.5
    assert json.loads(g.to_json())["resolution_timeout"] == {"secs": 1, "nanos": 500000000}
    assert PlanGradient(optional_node_failure="AutoApproved").to_json().count('"AutoApproved"') == 1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"budget_flag_threshold": 0.9, "budget_hold_threshold": 0.9},
         "flag threshold (0.9) must be < hold threshold (0.9)"),
        ({"budget_hold_threshold": 1.5}, "threshold budget_hold_threshold = 1.5 outside [0.0, 1.0]"),
        ({"budget_flag_threshold": math.nan}, "non-finite gradient threshold: budget_flag_threshold = NaN"),
        ({"after_retry_exhaustion": "held"},
         "unknown gradient zone: held. Valid: AutoApproved, Flagged, Held, Blocked"),
        ({"after_retry_exhaustion": "Flagged"}, "after_retry_exhaustion must be Held or Blocked, got Flagged"),
        ({"optional_node_failure": "Blocked"}, "optional_node_failure must not be Blocked"),
        ({"resolution_timeout_secs": 0.0}, "resolution_timeout must be > 0"),
        ({"resolution_timeout_secs": -1.0},
         "resolution_timeout_secs must be a finite, non-negative duration value representable as a Duration (got -1)"),
        ({"resolution_timeout_secs": math.inf},
         "resolution_timeout_secs must be a finite, non-negative duration value representable as a Duration (got inf)"),
    ],
)
def test_refused_gradients(kwargs, message):
    with pytest.raises(ValueError) as info:
        PlanGradient(**kwargs)
    assert str(info.value) == message


def test_argument_types():
    with pytest.raises(OverflowError):
        PlanGradient(retry_budget=-1)
    with pytest.raises(TypeError) as info:
        PlanGradient(after_retry_exhaustion=1)
    assert "while processing 'after_retry_exhaustion'" in info.value.__notes__
    with pytest.raises(TypeError):
        PlanGradient(budget_flag_threshold="0.5")
    with pytest.raises(TypeError):
        PlanGradient(unknown=1)
    assert PlanGradient(budget_flag_threshold=0, budget_hold_threshold=1).budget_hold_threshold == 1.0


def test_dimension_override_reaches_the_tracker():
    g = PlanGradient()
    assert g.set_dimension_threshold("financial", 0.5, 0.7) is None
    assert json.loads(g.to_json())["dimension_thresholds"] == {
        "financial": {"flag_threshold": 0.5, "hold_threshold": 0.7}}
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(0.01)  # 10,000 microdollars
    tracker = EnvelopeTracker(env, g)
    assert tracker.record_consumption(CostEntry("a", "financial", 4_999, AGENT)).zone == "AutoApproved"
    assert tracker.record_consumption(CostEntry("a", "financial", 1, AGENT)).zone == "Flagged"
    assert tracker.record_consumption(CostEntry("a", "financial", 2_000, AGENT)).variant == "Held"
    # The round trip keeps the override.
    assert PlanGradient.from_json(g.to_json()).to_json() == g.to_json()


def test_refused_override_leaves_the_gradient_unchanged():
    g = PlanGradient()
    g.set_dimension_threshold("financial", 0.5, 0.7)
    before = g.to_json()
    with pytest.raises(ValueError) as info:
        g.set_dimension_threshold("financial", 0.7, 0.7)
    assert str(info.value) == "flag threshold (0.7) must be < hold threshold (0.7)"
    with pytest.raises(ValueError) as info:
        g.set_dimension_threshold("tokens", math.inf, 0.7)
    assert str(info.value) == "non-finite gradient threshold: tokens.flag_threshold = inf"
    assert g.to_json() == before


def test_from_json_errors():
    with pytest.raises(ValueError) as info:
        PlanGradient.from_json(DEFAULT_JSON.replace('"budget_hold_threshold":0.95', '"budget_hold_threshold":0.5'))
    assert str(info.value) == "flag threshold (0.8) must be < hold threshold (0.5)"
    with pytest.raises(ValueError) as info:
        PlanGradient.from_json(DEFAULT_JSON.replace('"retry_budget":2,', ""))
    assert str(info.value).startswith("missing field `retry_budget` at line 1 column")
    with pytest.raises(ValueError, match="trailing characters"):
        PlanGradient.from_json(DEFAULT_JSON + " x")
    # The positional array form.
    arr = '[2,"Blocked",{"secs":5,"nanos":0},"Flagged",0.1,0.2,{}]'
    assert PlanGradient.from_json(arr).resolution_timeout_secs == 5.0


def test_dimension_gradient_and_classification():
    d = DimensionGradient(0.25, 1)
    assert (d.flag_threshold, d.hold_threshold) == (0.25, 1.0)
    assert repr(d) == "DimensionGradient(flag=0.25, hold=1)"
    with pytest.raises(ValueError, match=r"^flag_threshold must be < hold_threshold$"):
        DimensionGradient(0.5, 0.5)
    for bad in ((-0.1, 0.5), (0.1, math.nan), (0.1, 1.5)):
        with pytest.raises(ValueError, match=r"^thresholds must be finite values in \[0.0, 1.0\]$"):
            DimensionGradient(*bad)
    with pytest.raises(TypeError):
        GradientClassification()


@pytest.mark.parametrize("cls", [PlanGradient, DimensionGradient])
def test_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
