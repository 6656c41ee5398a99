import pytest

from rudivir import _rudivir as r

INFRA_NAMES = [
    "SagaStepDef", "SagaDefinition", "SagaStepStatus", "SagaStepState", "SagaStatus", "SagaState",
    "InMemorySagaStore", "IdempotencyKeyStrategy", "WorkflowTask", "TaskStatus", "TaskInfo",
    "InProcessTaskQueue", "InfraLevel", "ShutdownToken", "EventLoopWatchdog", "ConfiguredInfra",
]


def test_infra_names_stand_in_all_in_order_then_the_functions():
    names = list(r.__all__)
    start = names.index("SagaStepDef")
    assert names[start:start + 18] == INFRA_NAMES + ["configure_from_env", "configure_from_env_full"]
    assert "SqlxTaskQueue" in names and names.index("SqlxTaskQueue") > start + 17
    for name in INFRA_NAMES + ["SqlxTaskQueue", "configure_from_env", "configure_from_env_full"]:
        assert getattr(r, name) is not None


@pytest.mark.parametrize(
    "make, kind, description",
    [
        (r.InfraLevel.in_memory, "in_memory", "Level 0 (in-memory)"),
        (r.InfraLevel.local_file, "local_file", "Level 0.5 (local file)"),
        (r.InfraLevel.shared_state, "shared_state", "Level 1 (shared state)"),
        (r.InfraLevel.multi_worker, "multi_worker", "Level 2 (multi-worker)"),
    ],
)
def test_infra_level_texts(make, kind, description):
    level = make()
    assert (level.kind, level.description, str(level)) == (kind, description, description)
    assert repr(level) == f"InfraLevel.{kind}()"


@pytest.mark.parametrize(
    "make, kind, key, text",
    [
        (r.IdempotencyKeyStrategy.none, "none", None, "IdempotencyKeyStrategy.none()"),
        (r.IdempotencyKeyStrategy.execution_scoped, "execution_scoped", None,
         "IdempotencyKeyStrategy.execution_scoped()"),
        (r.IdempotencyKeyStrategy.input_scoped, "input_scoped", None, "IdempotencyKeyStrategy.input_scoped()"),
        (lambda: r.IdempotencyKeyStrategy.from_input("payment_id"), "from_input", "payment_id",
         'IdempotencyKeyStrategy.from_input("payment_id")'),
        (lambda: r.IdempotencyKeyStrategy.from_input(key=""), "from_input", "", 'IdempotencyKeyStrategy.from_input("")'),
        (lambda: r.IdempotencyKeyStrategy.from_input('a"b\\c\n'), "from_input", 'a"b\\c\n',
         'IdempotencyKeyStrategy.from_input("a\\"b\\\\c\\n")'),
    ],
)
def test_strategy_texts(make, kind, key, text):
    strategy = make()
    assert (strategy.kind, str(strategy), strategy.input_key, repr(strategy)) == (kind, kind, key, text)


def test_strategy_from_input_refuses_non_str_key():
    with pytest.raises(TypeError) as info:
        r.IdempotencyKeyStrategy.from_input(5)
    assert "while processing 'key'" in getattr(info.value, "__notes__", [])


# (a, b, equal) for every value class with value equality.
EQUALITY_CASES = [
    (r.InfraLevel.in_memory(), r.InfraLevel.in_memory(), True),
    (r.InfraLevel.in_memory(), r.InfraLevel.multi_worker(), False),
    (r.IdempotencyKeyStrategy.from_input("a"), r.IdempotencyKeyStrategy.from_input("a"), True),
    (r.IdempotencyKeyStrategy.from_input("a"), r.IdempotencyKeyStrategy.from_input("b"), False),
    (r.IdempotencyKeyStrategy.from_input("none"), r.IdempotencyKeyStrategy.none(), False),
    (r.SagaStatus.running(), r.SagaStatus.running(), True),
    (r.SagaStatus.running(), r.SagaStatus.failed(), False),
    (r.SagaStepStatus.failed("x"), r.SagaStepStatus.failed("x"), True),
    (r.SagaStepStatus.failed("x"), r.SagaStepStatus.failed("y"), False),
    (r.SagaStepStatus.pending(), r.SagaStepStatus.compensated(), False),
    (r.TaskStatus.running("w1"), r.TaskStatus.running("w1"), True),
    (r.TaskStatus.running("w1"), r.TaskStatus.running("w2"), False),
    (r.TaskStatus.completed("x"), r.TaskStatus.failed("x"), False),
]


@pytest.mark.parametrize("a, b, equal", EQUALITY_CASES)
def test_value_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


@pytest.mark.parametrize(
    "value, other",
    [
        (r.InfraLevel.in_memory(), "in_memory"),
        (r.IdempotencyKeyStrategy.none(), "none"),
        (r.SagaStatus.running(), "running"),
        (r.SagaStepStatus.pending(), "pending"),
        (r.TaskStatus.pending(), "pending"),
    ],
)
def test_value_classes_refuse_foreign_equality_ordering_and_hash(value, other):
    assert (value == other) is False
    assert (value != other) is True
    with pytest.raises(TypeError):
        value < value  # noqa: B015
    with pytest.raises(TypeError):
        hash(value)


@pytest.mark.parametrize(
    "cls", [r.InfraLevel, r.IdempotencyKeyStrategy, r.SagaStatus, r.SagaStepStatus, r.SagaStepState, r.SagaState,
            r.TaskStatus, r.TaskInfo, r.ConfiguredInfra],
)
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()
