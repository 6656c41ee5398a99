"""Execution statuses, records and queries, checkpoint policies, workflow
checkpoints and dead-letter entries: construction, read-only fields, text forms
and comparisons."""

import re

import pytest

import rudivir._rudivir as r

TIME_TEXT = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


@pytest.mark.parametrize(
    "word, kind",
    [
        ("running", "Running"),
        ("Running", "Running"),
        ("completed", "Completed"),
        ("Completed", "Completed"),
        ("failed", "Failed"),
        ("Failed", "Failed"),
        ("cancelled", "Cancelled"),
        ("Cancelled", "Cancelled"),
    ],
)
def test_status_words_and_their_text_forms(word, kind):
    status = r.ExecutionStatus(word)
    assert status.kind == kind
    assert str(status) == kind
    assert repr(status) == f'ExecutionStatus("{kind}")'
    assert r.ExecutionStatus(status.kind) == status
    # The record constructor and the query builder accept the same words.
    assert r.ExecutionRecord("run", "h", word, 1).status == kind
    r.ExecutionQuery().with_status(word)


@pytest.mark.parametrize("word", ["RUNNING", "canceled", " running", "running ", "", "done"])
def test_refused_status_words_name_the_word(word):
    with pytest.raises(ValueError) as status_error:
        r.ExecutionStatus(word)
    quoted = '"' + word + '"'
    assert str(status_error.value) == (
        "execution status must be 'running', 'completed', 'failed', or 'cancelled', got " + quoted
    )
    with pytest.raises(ValueError) as record_error:
        r.ExecutionRecord("run", "h", word, 1)
    assert str(record_error.value) == "invalid status: " + quoted
    # The query builder repeats the text unquoted.
    with pytest.raises(ValueError) as query_error:
        r.ExecutionQuery().with_status(word)
    assert str(query_error.value) == "invalid status: " + word


@pytest.mark.parametrize("cls, make, other_kind", [
    (r.ExecutionStatus, "failed", "running"),
    (r.CheckpointPolicy, "per_level", "never"),
])
def test_value_equality_is_by_kind_and_unordered(cls, make, other_kind):
    a, b, other = cls(make), cls(make), cls(other_kind)
    assert a == b and not (a != b)
    assert a != other and not (a == other)
    # Never equal to its own text, nor to anything but its class.
    assert not (a == str(a)) and a != str(a)
    assert a != make and a != None  # noqa: E711
    with pytest.raises(TypeError):
        a < other
    with pytest.raises(TypeError):
        hash(a)

    class Sub(cls):
        pass

    assert Sub(make) == a and a == Sub(make)


def test_not_equal_uses_the_reflected_operand():
    class AlwaysEqual:
        def __eq__(self, other):
            return True

    status = r.ExecutionStatus("running")
    assert status == AlwaysEqual()
    assert not (status != AlwaysEqual())


def test_new_execution_record_fields():
    record = r.ExecutionRecord("run-001", "abc123", "running", 5)
    assert record.run_id == "run-001"
    assert record.workflow_hash == "abc123"
    assert record.status == "Running"
    assert TIME_TEXT.match(record.started_at)
    assert record.completed_at is None and record.duration_us is None and record.error is None
    assert record.node_count == 5
    assert record.metadata == {}
    # Each read is a new dict: changing it changes nothing.
    record.metadata["k"] = "v"
    assert record.metadata == {}
    assert repr(record) == 'ExecutionRecord(run_id="run-001", status="Running", nodes=5)'
    with pytest.raises(AttributeError):
        record.run_id = "other"


def test_reprs_escape_quotes_and_controls():
    record = r.ExecutionRecord('a"b\\c\nd', "h", "failed", 0)
    assert repr(record) == 'ExecutionRecord(run_id="a\\"b\\\\c\\nd", status="Failed", nodes=0)'
    entry = r.DeadLetterEntry('r"1', "h", "boom\t!")
    assert repr(entry) == 'DeadLetterEntry(run_id="r\\"1", error="boom\\t!", retries=0)'
    checkpoint = r.WorkflowCheckpoint('x"y', "h")
    assert repr(checkpoint) == 'WorkflowCheckpoint(run_id="x\\"y", level=0, completed=0, pending=0)'


@pytest.mark.parametrize(
    "args, error, argument",
    [
        (("run", "h", "running", -1), OverflowError, "node_count"),
        (("run", "h", "running", 2**64), OverflowError, "node_count"),
        (("run", "h", "running", 1.5), TypeError, "node_count"),
        ((1, "h", "running", 1), TypeError, "run_id"),
        (("run", b"h", "running", 1), TypeError, "workflow_hash"),
        (("run", "h", r.ExecutionStatus("running"), 1), TypeError, "status"),
    ],
)
def test_record_constructor_conversion_errors_name_the_argument(args, error, argument):
    with pytest.raises(error) as info:
        r.ExecutionRecord(*args)
    assert f"while processing '{argument}'" in notes(info)


def test_record_accepts_index_objects_and_bool_node_count():
    class Index:
        def __index__(self):
            return 7

    assert r.ExecutionRecord("run", "h", "running", Index()).node_count == 7
    assert r.ExecutionRecord("run", "h", "running", True).node_count == 1
    assert r.ExecutionRecord("run", "h", "running", 2**64 - 1).node_count == 2**64 - 1


def test_query_builders_return_new_queries():
    base = r.ExecutionQuery()
    assert repr(base) == "ExecutionQuery(limit=100)"
    filtered = base.with_status("failed")
    assert filtered is not base and isinstance(filtered, r.ExecutionQuery)
    limited = filtered.with_limit(10)
    assert repr(filtered) == "ExecutionQuery(limit=100)"
    assert repr(limited) == "ExecutionQuery(limit=10)"
    assert repr(base.with_limit(True)) == "ExecutionQuery(limit=1)"
    assert repr(base.with_limit(0)) == "ExecutionQuery(limit=0)"
    assert repr(base.with_limit(2**64 - 1)) == f"ExecutionQuery(limit={2**64 - 1})"
    # Keywords are the parameter names; with_workflow_hash's is `hash`.
    base.with_workflow_hash(hash="abc")
    base.with_since(since="2026-01-01").with_until(until="2026-02-01")
    with pytest.raises(TypeError):
        base.with_workflow_hash(workflow_hash="abc")
    with pytest.raises(TypeError):
        base.with_limit()


@pytest.mark.parametrize(
    "method, value, error",
    [
        ("with_limit", -1, OverflowError),
        ("with_limit", 2**64, OverflowError),
        ("with_limit", 2.5, TypeError),
        ("with_limit", "10", TypeError),
        ("with_since", 20260101, TypeError),
        ("with_until", None, TypeError),
        ("with_workflow_hash", b"abc", TypeError),
        ("with_status", r.ExecutionStatus("running"), TypeError),
    ],
)
def test_query_builder_conversion_errors(method, value, error):
    argument = {"with_limit": "limit", "with_since": "since", "with_until": "until",
                "with_workflow_hash": "hash", "with_status": "status"}[method]
    with pytest.raises(error) as info:
        getattr(r.ExecutionQuery(), method)(value)
    assert f"while processing '{argument}'" in notes(info)


@pytest.mark.parametrize("kind", ["never", "per_level", "per_node"])
def test_checkpoint_policy_kinds(kind):
    policy = r.CheckpointPolicy(kind)
    assert policy.kind == kind
    assert str(policy) == kind
    assert repr(policy) == f'CheckpointPolicy("{kind}")'


@pytest.mark.parametrize("kind", ["Never", "per-level", "", "PER_NODE"])
def test_checkpoint_policy_refuses_other_words(kind):
    with pytest.raises(ValueError) as info:
        r.CheckpointPolicy(kind)
    assert str(info.value) == (
        "checkpoint policy must be 'never', 'per_level', or 'per_node', got \"" + kind + '"'
    )
    with pytest.raises(TypeError):
        r.CheckpointPolicy()


def test_new_workflow_checkpoint():
    a = r.WorkflowCheckpoint("run-001", "abc123")
    b = r.WorkflowCheckpoint("run-001", "abc123")
    assert UUID_V4.match(a.checkpoint_id)
    assert a.checkpoint_id != b.checkpoint_id
    assert (a.run_id, a.workflow_hash) == ("run-001", "abc123")
    assert a.version == 2 and a.current_level == 0
    assert a.completed_nodes == {} and a.pending_node_ids == []
    assert TIME_TEXT.match(a.created_at)
    assert repr(a) == 'WorkflowCheckpoint(run_id="run-001", level=0, completed=0, pending=0)'
    with pytest.raises(TypeError) as info:
        r.WorkflowCheckpoint("run", 5)
    assert "while processing 'workflow_hash'" in notes(info)


def test_new_dead_letter_entry():
    entry = r.DeadLetterEntry("run-123", "abc123", "node x failed")
    assert entry.id == ""
    assert (entry.run_id, entry.workflow_hash, entry.error) == ("run-123", "abc123", "node x failed")
    assert entry.retry_count == 0
    assert TIME_TEXT.match(entry.failed_at)
    assert repr(entry) == 'DeadLetterEntry(run_id="run-123", error="node x failed", retries=0)'
    with pytest.raises(TypeError) as info:
        r.DeadLetterEntry("run", "h")
    with pytest.raises(TypeError) as info:
        r.DeadLetterEntry("run", "h", None)
    assert "while processing 'error'" in notes(info)


def test_text_signatures_and_docstrings():
    import inspect

    assert str(inspect.signature(r.ExecutionRecord)) == "(run_id, workflow_hash, status, node_count)"
    assert str(inspect.signature(r.ExecutionQuery.with_workflow_hash)) == "(self, hash)"
    assert str(inspect.signature(r.ExecutionQuery().with_workflow_hash)) == "(hash)"
    assert str(inspect.signature(r.InMemoryDlq)) == "(capacity=1000)"
    assert r.ExecutionQuery.with_since.__doc__.endswith("Filter by start time lower bound (ISO 8601 string).")
    assert r.ExecutionStatus.kind.__doc__ == "The status kind as a lowercase string."
    assert r.WorkflowCheckpoint.completed_nodes.__doc__ == "Completed node outputs as a dict of dicts."
    assert "All fields are optional filters (logical AND). An empty query matches all." in r.ExecutionQuery.__doc__


def test_registration_order():
    names = list(r.__all__)
    core = ["WorkflowSchedule", "CronExpression", "Scheduler", "WorkflowTemplate", "CheckpointPolicy",
            "WorkflowCheckpoint", "InMemoryCheckpointStore", "ExecutionStatus", "ExecutionRecord", "ExecutionQuery",
            "InMemoryExecutionStore", "DeadLetterEntry", "InMemoryDlq", "VersionKey", "VersionInfo",
            "VersionedWorkflowRegistry"]
    sql = ["SqliteCheckpointStore", "PostgresCheckpointStore", "PostgresExecutionStore", "PostgresDlq"]
    positions = [names.index(n) for n in core + sql]
    assert positions == sorted(positions)
    # The core group is contiguous.
    assert names[positions[0]:positions[len(core) - 1] + 1] == core
    for name in core + sql:
        assert getattr(r, name).__name__ == name
