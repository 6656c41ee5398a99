"""AbacPolicy, AbacEvaluator and the warning about policies that can never apply."""

import inspect
import warnings

import pytest

from rudivir._rudivir import AbacEvaluator, AbacPolicy, UnconstrainedPolicyWarning


def evaluate(policies, subject=None, resource=None, action="read", environment=None, strategy="first_applicable"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnconstrainedPolicyWarning)
        evaluator = AbacEvaluator(policies, strategy)
    return evaluator.evaluate(subject or {}, resource or {}, action, environment or {})


def test_policy_construction_and_repr():
    assert repr(AbacPolicy("p", "deny")) == 'AbacPolicy("p", effect="deny")'
    assert AbacPolicy(id="p", effect="allow").id == "p"
    with pytest.raises(ValueError) as info:
        AbacPolicy("p", "ALLOW")
    assert str(info.value) == "effect must be 'allow' or 'deny', got \"ALLOW\""
    with pytest.raises(TypeError) as info:
        AbacPolicy(1, "allow")
    assert info.value.__notes__ == ["while processing 'id'"]


def test_builder_methods_copy():
    base = AbacPolicy("p", "allow")
    constrained = base.with_subject_condition("dept", "equals", "eng")
    assert not base.is_constrained() and constrained.is_constrained()
    assert AbacPolicy("q", "allow").with_action("*").is_constrained()
    with pytest.raises(ValueError) as info:
        base.with_resource_condition("a", "EQUALS", 1)
    assert str(info.value) == 'unknown ABAC operator: "EQUALS"'


@pytest.mark.parametrize(
    "spelling",
    ["equals", "eq", "==", "not_equals", "ne", "!=", "contains", "not_contains", "starts_with", "ends_with",
     "greater_than", "gt", ">", "greater_than_or_equal", "gte", ">=", "less_than", "lt", "<",
     "less_than_or_equal", "lte", "<=", "in", "in_list", "not_in", "not_in_list", "regex", "regex_match",
     "between", "is_null", "is_not_null"],
)
def test_operator_spellings_accepted(spelling):
    assert AbacPolicy("p", "allow").with_environment_condition("a", spelling, 1).is_constrained()


@pytest.mark.parametrize(
    "op, expected, actual, holds",
    [
        ("equals", 1, 1.0, True),
        ("equals", [1], [1], False),
        ("not_in", "x", 1, True),
        ("not_contains", 5, 5, True),
        ("contains", "", "abc", True),
        ("between", [1, 5], 1, True),
        ("between", [1, 5], 5, True),
        ("between", [1, 5], 5.5, False),
        ("between", [1, 2, 3], 2, False),
        ("regex", "b+c", "abbc", True),
        ("regex", "(", "(", False),
        ("gt", 2, 3, True),
        ("gt", "2", 3, False),
        ("in", ["a", "b"], "b", True),
    ],
)
def test_condition_semantics(op, expected, actual, holds):
    policy = AbacPolicy("p", "allow").with_subject_condition("a", op, expected)
    assert evaluate([policy], {"a": actual})["allowed"] is holds


def test_absent_attribute_holds_only_for_is_null():
    assert evaluate([AbacPolicy("p", "allow").with_subject_condition("x", "is_null", None)])["allowed"]
    assert not evaluate([AbacPolicy("p", "allow").with_subject_condition("x", "not_equals", 1)])["allowed"]


def test_strategies():
    allow = AbacPolicy("a", "allow").with_action("read")
    deny = AbacPolicy("d", "deny").with_action("*")
    assert evaluate([allow, deny]) == {
        "allowed": True, "matched_policy_id": "a", "reason": "policy 'a' matched with effect Allow"
    }
    assert evaluate([allow, deny], strategy="deny_override") == {
        "allowed": False, "matched_policy_id": "d", "reason": "deny override: policy 'd' denied access"
    }
    assert evaluate([allow], strategy="deny_override")["reason"] == "allowed: no deny policies matched"
    assert evaluate([], action="x") == {
        "allowed": False, "matched_policy_id": None, "reason": "no applicable ABAC policy found, denied by default"
    }
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        AbacEvaluator([allow]).evaluate({1: 2}, {}, "read", {})
    with pytest.raises(TypeError) as info:
        AbacEvaluator([allow]).evaluate({}, [], "read", {})
    assert info.value.__notes__ == ["while processing 'resource'"]


def test_evaluator_construction():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert repr(AbacEvaluator([])) == "AbacEvaluator(policies=0)"
        with pytest.raises(ValueError) as info:
            AbacEvaluator([AbacPolicy("a", "allow")], strategy="deny_overrides")
    assert str(info.value) == "strategy must be 'first_applicable' or 'deny_override', got \"deny_overrides\""
    same = AbacPolicy("x", "deny").with_action("read")
    evaluator = AbacEvaluator((same, same), "deny_override")
    assert evaluator.policy_count() == 2
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as info:
        AbacEvaluator("ab")
    assert info.value.__notes__ == ["while processing 'policies'"]
    with pytest.raises(TypeError, match="'int' object is not an instance of 'AbacPolicy'"):
        AbacEvaluator([same, 3])


def test_one_warning_names_every_unconstrained_policy():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        evaluator = AbacEvaluator([
            AbacPolicy("a", "allow"), AbacPolicy("b", "deny").with_action("read"), AbacPolicy("c", "deny")
        ])
    assert [w.category for w in caught] == [UnconstrainedPolicyWarning]
    message = str(caught[0].message)
    assert message.startswith('AbacPolicy ["a", "c"] declare no action and no subject/resource/environment')
    assert message.endswith("Ask evaluator.unconstrained_policy_ids() for the same list at any time.")
    assert evaluator.policy_count() == 3
    assert evaluator.unconstrained_policy_ids() == ["a", "c"]


def test_warning_escalated_to_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error", UnconstrainedPolicyWarning)
        with pytest.raises(UnconstrainedPolicyWarning, match=r'^AbacPolicy \["a"\] declare no action'):
            AbacEvaluator([AbacPolicy("a", "allow")])
        evaluator = AbacEvaluator([AbacPolicy("b", "allow").with_action("read")])
        with pytest.raises(UnconstrainedPolicyWarning):
            evaluator.add_policy(AbacPolicy("a", "allow"))
        assert evaluator.policy_count() == 1
        evaluator.add_policy(AbacPolicy("c", "deny").with_action("x"))
    assert repr(evaluator) == "AbacEvaluator(policies=2)"


def test_added_policy_is_a_copy():
    evaluator = AbacEvaluator([])
    policy = AbacPolicy("a", "allow").with_action("read")
    evaluator.add_policy(policy)
    assert evaluator.evaluate({}, {}, "read", {})["allowed"]


def test_warning_category_and_docs():
    assert issubclass(UnconstrainedPolicyWarning, UserWarning)
    assert UnconstrainedPolicyWarning.__module__ == "_rudivir"
    assert UnconstrainedPolicyWarning.__name__ == "UnconstrainedPolicyWarning"
    assert UnconstrainedPolicyWarning.__doc__.startswith(
        "Warned when an AbacPolicy declaring no action and no subject / resource / environment conditions"
    )
    assert str(inspect.signature(AbacEvaluator)) == "(policies, strategy='first_applicable')"
    assert AbacPolicy.__doc__.startswith("An Attribute-Based Access Control (ABAC) policy.")


class Text(str):
    pass


class Mapping(dict):
    pass


def test_evaluate_answers_alike_for_every_argument_shape():
    policies = [AbacPolicy("p0", "deny").with_subject_condition("dept", "equals", "d0").with_action("read"),
                AbacPolicy("p1", "allow").with_subject_condition("level", "gte", 3)
                .with_environment_condition("zone", "in_list", ["eu", "us"])]
    evaluator = AbacEvaluator(policies)
    want = {"allowed": True, "matched_policy_id": "p1", "reason": "policy 'p1' matched with effect Allow"}
    subject, environment = {"dept": "dx", "level": 5}, {"zone": "eu"}
    shapes = [
        lambda: evaluator.evaluate(subject, {}, "read", environment),
        lambda: evaluator.evaluate(subject=subject, resource={}, action="read", environment=environment),
        lambda: evaluator.evaluate(subject, {}, "read", environment=environment),
        lambda: evaluator.evaluate(Mapping(subject), Mapping(), Text("read"), Mapping(environment)),
        # values the direct road leaves to the full conversion: nested, tuples, many keys
        lambda: evaluator.evaluate(dict(subject, tags=["a", {"b": 1}], when=[1.5, None]), {}, "read", environment),
        lambda: evaluator.evaluate(dict(subject, **{f"k{i}": i for i in range(40)}), {}, "read", environment),
    ]
    for shape in shapes:
        assert shape() == want
    assert evaluator.evaluate({"dept": "d0", "level": 5.0}, {}, "read", {"zone": "eu"})["matched_policy_id"] == "p0"
    assert evaluator.evaluate({"level": True}, {}, "read", environment)["allowed"] is False
    assert evaluator.evaluate({"level": None}, {}, "write", environment)["reason"] == \
        "no applicable ABAC policy found, denied by default"


@pytest.mark.parametrize("args, error, message, note", [
    (({"a": 1}, {}, 5, {}), TypeError, "^'int' object is not an instance of 'str'$", "while processing 'action'"),
    (({}, {}, "read", None), TypeError, None, "while processing 'environment'"),
    (({"a": "\ud800"}, {}, "read", {}), UnicodeEncodeError, None, None),
    (({"a": object()}, {}, "read", {}), TypeError, "^cannot convert Python type 'object' to Rudivir Value$", None),
    (({"a": 2**70}, {}, "read", {}), OverflowError, None, None),
    (({"\ud800": 1}, {}, "read", {}), TypeError, "^dict keys must be strings$", None),
])
def test_evaluate_refusals_are_those_of_the_full_conversion(args, error, message, note):
    evaluator = AbacEvaluator([AbacPolicy("p", "allow").with_action("read")])
    with pytest.raises(error, match=message) as info:
        evaluator.evaluate(*args)
    if note:
        assert info.value.__notes__ == [note]
    with pytest.raises(TypeError, match=r"^AbacEvaluator\.evaluate\(\) missing 1 required positional argument: 'environment'$"):
        evaluator.evaluate({}, {}, "read")
    with pytest.raises(TypeError, match=r"^AbacEvaluator\.evaluate\(\) takes 4 positional arguments but 5 given$"):
        evaluator.evaluate({}, {}, "read", {}, {})


def test_evaluate_on_a_borrowed_evaluator():
    evaluator = AbacEvaluator([AbacPolicy("p", "allow").with_action("read")])
    seen = []

    def show(message, *rest):
        try:
            seen.append(evaluator.evaluate({}, {}, "read", {}))
        except RuntimeError as e:
            seen.append(str(e))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        evaluator.add_policy(AbacPolicy("open", "allow"))
    assert seen == ["Already mutably borrowed"]
    assert evaluator.evaluate({}, {}, "read", {})["matched_policy_id"] == "p"
