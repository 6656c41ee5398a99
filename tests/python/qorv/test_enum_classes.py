"""The trust protocol's vocabulary classes: members, text forms, equality, and the
EU AI Act article suggestion."""

import inspect

import pytest

from rudivir import _rudivir
from rudivir._rudivir import (
    QorvActionOutcome,
    QorvActionType,
    QorvConfidentialityLevel,
    QorvEuAiActArticle,
    QorvOwaspAgenticItem,
    QorvReasoningVerificationLevel,
    QorvSubjectType,
    qorv_suggest_eu_ai_act_articles,
)

# class, static method, repr, str
MEMBERS = [
    (QorvActionType, "llm_call", "QorvActionType.llm_call", "llm_call"),
    (QorvActionType, "tool_call", "QorvActionType.tool_call", "tool_call"),
    (QorvActionType, "data_access", "QorvActionType.data_access", "data_access"),
    (QorvActionType, "sub_agent_spawn", "QorvActionType.sub_agent_spawn", "sub_agent_spawn"),
    (QorvActionType, "user_interaction", "QorvActionType.user_interaction", "user_interaction"),
    (QorvActionType, "policy_decision", "QorvActionType.policy_decision", "policy_decision"),
    (QorvConfidentialityLevel, "public", "QorvConfidentialityLevel.public", "public"),
    (QorvConfidentialityLevel, "restricted", "QorvConfidentialityLevel.restricted", "restricted"),
    (QorvConfidentialityLevel, "confidential", "QorvConfidentialityLevel.confidential", "confidential"),
    (QorvConfidentialityLevel, "secret", "QorvConfidentialityLevel.secret", "secret"),
    (QorvConfidentialityLevel, "top_secret", "QorvConfidentialityLevel.top_secret", "top_secret"),
    (QorvEuAiActArticle, "article6", "QorvEuAiActArticle.Article6", None),
    (QorvEuAiActArticle, "article9", "QorvEuAiActArticle.Article9", None),
    (QorvEuAiActArticle, "article11", "QorvEuAiActArticle.Article11", None),
    (QorvEuAiActArticle, "article13", "QorvEuAiActArticle.Article13", None),
    (QorvEuAiActArticle, "article14", "QorvEuAiActArticle.Article14", None),
    (QorvEuAiActArticle, "article15", "QorvEuAiActArticle.Article15", None),
    (QorvEuAiActArticle, "article52", "QorvEuAiActArticle.Article52", None),
    (QorvEuAiActArticle, "article69", "QorvEuAiActArticle.Article69", None),
    (QorvOwaspAgenticItem, "excessive_agency", "QorvOwaspAgenticItem.ExcessiveAgency", None),
    (QorvOwaspAgenticItem, "prompt_injection", "QorvOwaspAgenticItem.PromptInjection", None),
    (QorvOwaspAgenticItem, "insecure_output_handling", "QorvOwaspAgenticItem.InsecureOutputHandling", None),
    (QorvOwaspAgenticItem, "tool_misuse", "QorvOwaspAgenticItem.ToolMisuse", None),
    (QorvOwaspAgenticItem, "insufficient_access_control", "QorvOwaspAgenticItem.InsufficientAccessControl",
     None),
    (QorvOwaspAgenticItem, "inadequate_logging", "QorvOwaspAgenticItem.InadequateLogging", None),
    (QorvOwaspAgenticItem, "data_exfiltration", "QorvOwaspAgenticItem.DataExfiltration", None),
    (QorvOwaspAgenticItem, "supply_chain_vulnerability", "QorvOwaspAgenticItem.SupplyChainVulnerability",
     None),
    (QorvOwaspAgenticItem, "model_denial_of_service", "QorvOwaspAgenticItem.ModelDenialOfService", None),
    (QorvOwaspAgenticItem, "over_reliance_on_agent", "QorvOwaspAgenticItem.OverRelianceOnAgent", None),
    (QorvSubjectType, "agent", "QorvSubjectType.Agent", None),
    (QorvSubjectType, "delegation", "QorvSubjectType.Delegation", None),
    (QorvSubjectType, "operation", "QorvSubjectType.Operation", None),
    (QorvSubjectType, "workflow", "QorvSubjectType.Workflow", None),
    (QorvReasoningVerificationLevel, "quick", "QorvReasoningVerificationLevel.quick", None),
    (QorvReasoningVerificationLevel, "standard", "QorvReasoningVerificationLevel.standard", None),
    (QorvReasoningVerificationLevel, "full", "QorvReasoningVerificationLevel.full", None),
]

CLASSES = [QorvActionType, QorvConfidentialityLevel, QorvActionOutcome, QorvEuAiActArticle,
           QorvOwaspAgenticItem, QorvSubjectType, QorvReasoningVerificationLevel]


@pytest.mark.parametrize("cls, method, expected_repr, expected_str", MEMBERS)
def test_member_texts(cls, method, expected_repr, expected_str):
    member = getattr(cls, method)()
    assert type(member) is cls
    assert repr(member) == expected_repr
    # Classes without a __str__ of their own print their repr.
    assert str(member) == (expected_str if expected_str is not None else expected_repr)


def test_each_member_equals_only_itself_within_its_class():
    for cls in CLASSES:
        if cls is QorvActionOutcome:
            continue
        methods = [m for c, m, _, _ in MEMBERS if c is cls]
        for i, a in enumerate(methods):
            for j, b in enumerate(methods):
                x, y = getattr(cls, a)(), getattr(cls, b)()
                assert (x == y) is (i == j), (cls, a, b)
                assert (x != y) is (i != j), (cls, a, b)


def test_calls_make_equal_but_distinct_objects():
    a, b = QorvActionType.llm_call(), QorvActionType.llm_call()
    assert a == b and a is not b


class _EqualsEverything:
    def __eq__(self, other):
        return True

    __hash__ = None


class _BrokenEq:
    def __eq__(self, other):
        raise RuntimeError("eq exploded")


def test_other_objects_compare_unequal_unless_they_say_otherwise():
    llm = QorvActionType.llm_call()
    public = QorvConfidentialityLevel.public()  # ordinal 0 as well
    for other in ["llm_call", 0, None, public, QorvEuAiActArticle.article6()]:
        assert (llm == other) is False
        assert (llm != other) is True
    # == defers to the other operand, and != negates the full ==.
    assert (llm == _EqualsEverything()) is True
    assert (llm != _EqualsEverything()) is False
    with pytest.raises(RuntimeError, match="eq exploded"):
        _ = llm != _BrokenEq()


@pytest.mark.parametrize("cls", CLASSES)
def test_classes_cannot_be_built_hashed_ordered_or_subclassed(cls):
    member = cls.success() if cls is QorvActionOutcome else getattr(cls, [m for c, m, _, _ in MEMBERS if c is cls][0])()
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        {member}
    with pytest.raises(TypeError):
        _ = member < member
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__


def test_docstrings():
    assert QorvActionType.__doc__ == "Types of actions tracked by QORV."
    assert QorvConfidentialityLevel.__doc__ == (
        "Confidentiality level for reasoning traces.\n\n"
        "Levels: public(0), restricted(1), confidential(2), secret(3), top_secret(4).")
    assert QorvSubjectType.__doc__ == "Subject type for constraint envelopes."
    assert QorvReasoningVerificationLevel.full.__doc__ == "Full hash and signature verification."
    assert QorvReasoningVerificationLevel.quick.__doc__ == "No reasoning checks."
    assert QorvSubjectType.agent.__doc__ is None
    assert str(inspect.signature(QorvSubjectType.agent)) == "()"
    assert str(inspect.signature(QorvActionOutcome.failure)) == "(reason)"


@pytest.mark.parametrize("outcome, expected_str", [
    (QorvActionOutcome.success(), "success"),
    (QorvActionOutcome.failure("timeout"), "failure: timeout"),
    (QorvActionOutcome.failure(""), "failure: "),
    (QorvActionOutcome.partial(detail='3 of "4"\n'), 'partial: 3 of "4"\n'),
])
def test_outcome_texts_insert_the_text_unchanged(outcome, expected_str):
    assert str(outcome) == expected_str
    assert repr(outcome) == "QorvActionOutcome(" + expected_str + ")"


def test_outcome_equality_compares_kind_and_exact_text():
    assert QorvActionOutcome.failure("x") == QorvActionOutcome.failure(reason="x")
    assert QorvActionOutcome.failure("x") != QorvActionOutcome.failure("X")
    assert QorvActionOutcome.failure("x") != QorvActionOutcome.partial("x")
    assert QorvActionOutcome.success() == QorvActionOutcome.success()


@pytest.mark.parametrize("method, name", [("failure", "reason"), ("partial", "detail")])
def test_outcome_text_argument_errors(method, name):
    make = getattr(QorvActionOutcome, method)
    for bad in [1, b"bytes", None]:
        with pytest.raises(TypeError) as info:
            make(bad)
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError, match=name):
        make()


A = QorvEuAiActArticle


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [A.article69()]),
    ({"has_data_access": True}, [A.article15(), A.article69()]),
    ({"has_human_oversight": True, "has_transparency_log": True},
     [A.article13(), A.article52(), A.article14(), A.article69()]),
    ({"has_financial": True, "has_human_oversight": True, "has_data_access": True, "has_transparency_log": True},
     [A.article6(), A.article9(), A.article13(), A.article52(), A.article14(), A.article15(), A.article69()]),
])
def test_suggested_articles(kwargs, expected):
    assert qorv_suggest_eu_ai_act_articles(**kwargs) == expected
    assert qorv_suggest_eu_ai_act_articles(*[kwargs.get(k, False) for k in (
        "has_financial", "has_human_oversight", "has_data_access", "has_transparency_log")]) == expected


@pytest.mark.parametrize("name", ["has_financial", "has_human_oversight", "has_data_access", "has_transparency_log"])
def test_suggestion_refuses_non_bool(name):
    with pytest.raises(TypeError) as info:
        qorv_suggest_eu_ai_act_articles(**{name: 1})
    assert f"while processing '{name}'" in info.value.__notes__


def test_suggestion_signature_and_doc():
    f = qorv_suggest_eu_ai_act_articles
    assert str(inspect.signature(f)) == (
        "(has_financial=False, has_human_oversight=False, has_data_access=False, has_transparency_log=False)")
    assert f.__doc__ == "Suggests EU AI Act articles based on constraint coverage."


EXCEPTIONS = ["QorvError", "QorvValidationError", "QorvAuthorityError", "QorvEnvelopeError",
              "QorvConstraintError", "QorvDelegationError"]


def test_exception_hierarchy():
    root = _rudivir.QorvError
    assert root.__bases__ == (Exception,)
    assert root.__module__ == "_rudivir" and root.__qualname__ == "QorvError"
    assert root.__doc__.startswith("Root exception for all QORV trust protocol errors.\n\n")
    specific = [getattr(_rudivir, n) for n in EXCEPTIONS[1:]]
    for exc in specific:
        assert exc.__bases__ == (root,)
        assert exc.__module__ == "_rudivir"
        with pytest.raises(root):
            raise exc("boom")
        for other in specific:
            assert issubclass(exc, other) is (exc is other)


def test_area_names_keep_their_order():
    names = [n for n in _rudivir.__all__ if n.startswith(("Qorv", "qorv"))]
    built = ["QorvConfidentialityLevel", "QorvActionType", "QorvActionOutcome", "QorvEuAiActArticle",
             "QorvOwaspAgenticItem", "qorv_suggest_eu_ai_act_articles", "QorvSubjectType",
             "QorvReasoningVerificationLevel"] + EXCEPTIONS
    assert [n for n in names if n in built] == built
