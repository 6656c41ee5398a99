"""The ZELK engine facade: its configuration, its two factories and governed task runs
through a Python delegate."""

import json
import logging
import re
import threading

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

HELD = re.compile(r"^zelk engine execution failed: bypass required for held action "
                  r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def answer(cost=0.0, success=True, outputs=None):
    return json.dumps({"outputs": outputs or {}, "cost_usd": cost, "success": success})


def engine(org_yaml, budget=10.0, **config):
    return r.OrchZelkEngine.simple(org_yaml, r.OrchZelkEngineConfig(budget_usd=budget, **config))


def test_config():
    c = r.OrchZelkEngineConfig()
    assert (c.model, c.budget_usd, c.max_agents, c.auto_hold_on_governance) == ("", 0.0, 50, True)
    assert repr(r.OrchZelkEngineConfig(model="m", budget_usd=1.5)) == \
        "OrchZelkEngineConfig(model='m', budget_usd=1.5, max_agents=50, auto_hold=true)"
    assert repr(r.OrchZelkEngineConfig(budget_usd=100)) == \
        "OrchZelkEngineConfig(model='', budget_usd=100, max_agents=50, auto_hold=true)"
    with pytest.raises(OverflowError):
        r.OrchZelkEngineConfig(max_agents=-1)
    with pytest.raises(TypeError):
        r.OrchZelkEngineConfig(auto_hold_on_governance=1)
    with pytest.raises(TypeError):
        r.OrchZelkEngine()


def test_factories_apply_the_configuration_differently(org_yaml, org_json):
    cfg = r.OrchZelkEngineConfig(max_agents=5, auto_hold_on_governance=False, budget_usd=10.0, model="m")
    simple = r.OrchZelkEngine.simple(org_yaml, cfg).config()
    assert (simple.max_agents, simple.auto_hold_on_governance, simple.budget_usd, simple.model) == (50, True, 10.0, "m")
    configured = r.OrchZelkEngine.configured(org_json, cfg)
    c = configured.config()
    assert (c.max_agents, c.auto_hold_on_governance, c.budget_usd) == (5, False, 10.0)
    assert repr(configured) == "OrchZelkEngine(model='m', budget_usd=10, max_agents=5)"
    negative = r.OrchZelkEngine.configured(org_json, r.OrchZelkEngineConfig(budget_usd=-1.0))
    assert negative.config().budget_usd == -1.0 and "budget_usd=-1," in repr(negative)
    assert negative.is_budget_exhausted()
    assert r.OrchZelkEngine.simple(org_yaml, r.OrchZelkEngineConfig(budget_usd=-1.0)).config().budget_usd == 0.0
    # The same files build the governance engine of the other areas.
    r.ZelkGovernanceEngine(org_json)
    hooks.orch_make("governance_engine", yaml=org_yaml)


def test_factory_errors(org_json):
    with pytest.raises(ValueError) as info:
        r.OrchZelkEngine.simple("name: x\n")
    assert str(info.value) == "YAML parse error: serialization error: YAML parse error: missing field `org` at line 1 " \
        "column 1"
    with pytest.raises(ValueError, match="^YAML parse error: "):
        r.OrchZelkEngine.simple(": : :")
    with pytest.raises(ValueError, match="^invalid JSON: "):
        r.OrchZelkEngine.configured("{}", r.OrchZelkEngineConfig())
    with pytest.raises(TypeError):
        r.OrchZelkEngine.configured(org_json, None)
    with pytest.raises(TypeError):
        r.OrchZelkEngine.simple("org: {}", config=object())
    dup = json.dumps({"org_id": "o", "name": "n", "departments": [
        {"id": "d", "name": "D", "head_role_id": "r", "roles": [{"id": "r", "name": "R"}, {"id": "r", "name": "R"}]}]})
    with pytest.raises(ValueError, match="^governance engine creation failed: ") as plain:
        r.OrchZelkEngine.configured(dup, r.OrchZelkEngineConfig())
    dup_yaml = "org: " + dup + "\n"
    with pytest.raises(ValueError) as doubled:
        r.OrchZelkEngine.simple(dup_yaml)
    prefix = ("governance engine creation failed: envelope adapter error: governance engine creation failed: ")
    assert str(doubled.value) == prefix + str(plain.value)[len("governance engine creation failed: "):]


def test_without_budget_every_task_is_held(org_yaml):
    for e in (r.OrchZelkEngine.simple(org_yaml), engine(org_yaml, 0.0)):
        assert e.is_budget_exhausted() and e.budget_remaining_pct() == 0.0
        calls = []
        with pytest.raises(RuntimeError) as info:
            e.run_task("D1-R1", "t1", {}, lambda *a: calls.append(a) or answer())
        assert HELD.match(str(info.value)), str(info.value)
        assert calls == []


def test_an_approved_task_books_its_cost(org_yaml):
    e = engine(org_yaml)
    seen = []

    def delegate(task_id, inputs_json):
        seen.append((task_id, inputs_json))
        return answer(2.5, outputs={"y": [1, "é"]})

    result = e.run_task("D1-R1", "t1", {"b": 1, "a": 2, "s": "é"}, delegate)
    assert seen == [("t1", '{"a":2,"b":1,"s":"é"}')]
    assert e.budget_remaining_pct() == 75.0
    assert (result.outputs, result.cost_usd, result.success) == ({"y": [1, "é"]}, 2.5, True)
    assert e.run_task("D1-R1", "t1", {}, lambda t, i: answer(success=False)).success is False


@pytest.mark.parametrize("cost", [0.0, -1.0, 8.0, 7.500001])
def test_costs_that_book_nothing(org_yaml, cost):
    e = engine(org_yaml)
    e.run_task("D1-R1", "t1", {}, lambda t, i: answer(2.5))
    e.run_task("D1-R1", "t1", {}, lambda t, i: answer(cost))
    assert e.budget_remaining_pct() == 75.0


def test_a_cost_above_what_remains_is_a_warning(org_yaml, caplog):
    caplog.set_level(logging.DEBUG)
    e = engine(org_yaml)
    e.run_task("D1-R1", "t1", {}, lambda t, i: answer(12.0))
    assert e.budget_remaining_pct() == 100.0
    warnings = [rec for rec in caplog.records if "zelk_engine" in rec.name and rec.levelno == logging.WARNING]
    assert len(warnings) == 1, [(rec.name, rec.levelname, rec.getMessage()) for rec in caplog.records]
    assert (warnings[0].task_id, warnings[0].cost) == ("t1", "12")


@pytest.mark.parametrize("delegate, text", [
    (lambda t, i: (_ for _ in ()).throw(ValueError("x")),
     "zelk engine execution failed: agent spawn failed: delegate execution failed: Python delegate failed: "
     "ValueError: x"),
    (lambda t, i: {"outputs": {}}, "zelk engine execution failed: agent spawn failed: delegate execution failed: "
                                   "delegate must return a JSON string: "),
    (lambda t, i: '{"outputs": {}, "cost_usd": 1}', "delegate returned invalid JSON: missing field `success`"),
    (lambda t, i: '[{}, 1]', "delegate returned invalid JSON: invalid length 2, expected struct DelegateResult with "
                             "3 elements"),
    (lambda t, i: '{"outputs": [], "cost_usd": 1, "success": true}', "delegate returned invalid JSON: invalid type"),
    (lambda t, i: answer() + " x", "delegate returned invalid JSON: trailing characters"),
    (lambda t, i: answer(2e13), "zelk engine execution failed: envelope adapter error: delegate reported an unbookable "
                                "cost: financial: 20000000000000 is not a representable budget amount: amount out of "
                                "representable range: 20000000000000 dollars exceeds the microdollar (u64) domain"),
])
def test_delegate_failures(org_yaml, delegate, text):
    e = engine(org_yaml)
    with pytest.raises(RuntimeError) as info:
        e.run_task("D1-R1", "t1", {}, delegate)
    message = str(info.value)
    assert message.startswith("zelk engine execution failed: ") and text in message, message
    assert e.budget_remaining_pct() == 100.0


def test_missing_success_names_its_position(org_yaml):
    with pytest.raises(RuntimeError, match=r"missing field `success` at line 1 column \d+$"):
        engine(org_yaml).run_task("D1-R1", "t1", {}, lambda t, i: '{"outputs": {}, "cost_usd": 1}')


def test_array_form_is_read(org_yaml):
    result = engine(org_yaml).run_task("D1-R1", "t1", {}, lambda t, i: '[{"k": 1}, 1, true]')
    assert (result.outputs, result.cost_usd) == ({"k": 1}, 1.0)


class DictSubclass(dict):
    """Inputs of this type take the json.dumps road: the oracle for the direct one."""


def test_plain_inputs_read_directly_match_the_json_dumps_reading(org_yaml):
    e = engine(org_yaml)
    cases = [
        {"b": 1, "a": 2, "é": "é", "": None},
        {"n": [True, False, None, [], {}], "deep": [[[{"z": [0]}]]]},
        {"f": [1.0, -0.0, 0.1, 1e300, 5e-324, 123456789.125, 1e16, -2.5e-7]},
        {"i": [0, -1, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 10**30]},
        {"s": ["\u0000\t\n\"\\/", "\u2028", "😀", "\x7f", "\U0010ffff"], "\u00e9\u0301": 1, "e\u0301": 2},
        {"nested": {"b": {"d": 1, "c": 2}, "a": [1, {"y": 1, "x": 2}]}},
        {"bool_keys": {"true": True}, "x": [1.5, float(2**53)]},
    ]
    for inputs in cases:
        direct, dumped = [], []
        e.run_task("D1-R1", "t1", inputs, lambda t, i: direct.append(i) or answer())
        e.run_task("D1-R1", "t1", DictSubclass(inputs), lambda t, i: dumped.append(i) or answer())
        assert direct == dumped, inputs


def test_inputs_are_checked_before_the_delegate(org_yaml):
    e = engine(org_yaml)
    calls = []
    delegate = lambda *a: calls.append(a) or answer()  # noqa: E731
    with pytest.raises(ValueError, match="^invalid inputs dict: "):
        e.run_task("D1-R1", "t1", {"a": float("nan")}, delegate)
    with pytest.raises(TypeError):
        e.run_task("D1-R1", "t1", {"a": object()}, delegate)  # json.dumps's own error
    with pytest.raises(TypeError):
        e.run_task("D1-R1", "t1", [], delegate)
    with pytest.raises(TypeError):
        e.run_task("D1-R1", 1, {}, delegate)
    assert calls == []


def test_governance_verdicts(org_yaml, org_json):
    e = engine(org_yaml)
    calls = []
    delegate = lambda *a: calls.append(a) or answer(1.0)  # noqa: E731
    with pytest.raises(RuntimeError) as info:
        e.run_task("D1-R1", "t2", {}, delegate)
    assert HELD.match(str(info.value))
    with pytest.raises(RuntimeError, match=r"^zelk engine execution failed: governance violation: action 't3' "
                                           r"blocked by governance: "):
        e.run_task("D1-R1", "t3", {}, delegate)
    with pytest.raises(RuntimeError, match=r"^zelk engine execution failed: governance violation: governance check "
                                           r"failed for ''$"):
        e.run_task("D1-R1", "", {}, delegate)
    assert calls == [] and e.budget_remaining_pct() == 100.0
    # A definition alone carries no envelope, so its engine blocks every task.
    plain = r.OrchZelkEngine.configured(org_json, r.OrchZelkEngineConfig(budget_usd=10.0))
    with pytest.raises(RuntimeError, match="blocked by governance"):
        plain.run_task("D1-R1", "t1", {}, delegate)
    open_ = r.OrchZelkEngine.configured(org_json, r.OrchZelkEngineConfig(budget_usd=10.0, max_agents=0))
    with pytest.raises(RuntimeError) as info:
        open_.run_task("D1-R1", "t1", {}, delegate)
    assert str(info.value) == "zelk engine execution failed: max agents exceeded: limit 0, currently active 0"
    assert calls == []


def test_a_held_task_leaves_one_pending_hold(org_yaml):
    # The engine's held actions are its own; a second run holds again, nothing is released.
    e = engine(org_yaml)
    ids = set()
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            e.run_task("D1-R1", "t2", {}, lambda t, i: answer())
        ids.add(str(info.value).rsplit(" ", 1)[1])
    assert len(ids) == 2


def test_concurrent_runs_share_the_budget(org_yaml):
    e = engine(org_yaml, 1.0)
    errors = []

    def worker():
        try:
            for _ in range(20):
                e.run_task("D1-R1", "t1", {"n": 1}, lambda t, i: answer(0.01))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] or all("bypass required" in str(x) for x in errors)
    assert 0.0 <= e.budget_remaining_pct() <= 100.0
