"""FilterCondition, AggregateOp, AggregateSpec and WriteScope: what they store and show."""

import pytest

from rudivir import _rudivir as rv

FC = rv.FilterCondition
DC = rv.DataClassification


@pytest.mark.parametrize(
    "condition, operator, text",
    [
        (FC("age", ">=", 18), "gte", 'FilterCondition("age", "gte", [Integer(18)])'),
        (FC("name", "=", "Alice"), "eq", 'FilterCondition("name", "eq", [String("Alice")])'),
        (FC("a", "<>", 1), "ne", 'FilterCondition("a", "ne", [Integer(1)])'),
        (FC("a", "eq"), "eq", 'FilterCondition("a", "eq", [])'),
        (FC("s", "in", ["x", "y"]), "in", 'FilterCondition("s", "in", [String("x"), String("y")])'),
        (FC("d", "is_null", 5), "is_null", 'FilterCondition("d", "is_null", [Integer(5)])'),
        (FC.in_list("s", []), "in", 'FilterCondition("s", "in", [])'),
        (FC.is_null("d"), "is_null", 'FilterCondition("d", "is_null", [])'),
        (FC.is_not_null("d"), "is_not_null", 'FilterCondition("d", "is_not_null", [])'),
        (FC.eq("f", True), "eq", 'FilterCondition("f", "eq", [Bool(true)])'),
        (FC.like("p", 7), "like", 'FilterCondition("p", "like", [Integer(7)])'),
        (FC.eq(column="c", value=None), "eq", 'FilterCondition("c", "eq", [Null])'),
    ],
)
def test_filter_conditions(condition, operator, text):
    assert condition.operator == operator
    assert repr(condition) == text


def test_list_operands_spread_only_in_the_general_constructor():
    # One array operand from the shorthand; two operands from the constructor.
    assert repr(FC.eq("a", [1, 2])).count("Integer") == 2 and "Array" in repr(FC.eq("a", [1, 2]))
    assert repr(FC("a", "eq", [1, 2])) == 'FilterCondition("a", "eq", [Integer(1), Integer(2)])'
    assert repr(FC("s", "in", ("x", "y"))).startswith('FilterCondition("s", "in", [Array(')


@pytest.mark.parametrize(
    "build, error, text",
    [
        (lambda: FC("a", "EQ", 1), ValueError, 'unknown filter operator: "EQ"'),
        (lambda: FC("a", "not_in", 1), ValueError, 'unknown filter operator: "not_in"'),
        (lambda: FC.in_list("a", ("x",)), TypeError, None),
        (lambda: FC.eq(1, "x"), TypeError, None),
        (lambda: FC(1, "eq", "x"), TypeError, None),
    ],
)
def test_filter_condition_refusals(build, error, text):
    with pytest.raises(error) as raised:
        build()
    if text:
        assert str(raised.value) == text


def test_aggregate_op_and_spec_texts():
    assert repr(rv.AggregateOp.max()) == str(rv.AggregateOp.max()) == "AggregateOp.max"
    assert rv.AggregateOp.count() != rv.AggregateOp.count()
    with pytest.raises(TypeError):
        rv.AggregateOp()
    spec = rv.AggregateSpec(rv.AggregateOp.sum(), "amount", "total")
    assert repr(spec) == str(spec) == 'AggregateSpec(op=SUM, field="amount", alias="total")'
    star = rv.AggregateSpec(rv.AggregateOp.count(), "*")
    assert repr(star) == 'AggregateSpec(op=COUNT, field="*")' and star.alias is None
    assert repr(star.op) == "AggregateOp.count" and star.op is not star.op
    with pytest.raises(TypeError):
        rv.AggregateSpec("sum", "amount")


@pytest.mark.parametrize(
    "source, expected",
    [
        ({"op": "count", "field": "*"}, 'AggregateSpec(op=COUNT, field="*")'),
        ({"op": "sum", "field": "amount", "alias": "total", "other": 1}, 'AggregateSpec(op=SUM, field="amount", alias="total")'),
        ({"op": "min", "field": ""}, 'AggregateSpec(op=MIN, field="")'),
        ({"op": "Sum", "field": "a"}, (ValueError, 'unknown aggregate op: "Sum" (expected count/sum/avg/min/max)')),
        ({"op": "nope"}, (ValueError, "AggregateSpec dict missing required key 'field'")),
        ({"field": "a"}, (ValueError, "AggregateSpec dict missing required key 'op'")),
        ({"op": "nope", "field": "a", "alias": None}, (TypeError, None)),
        ({"op": 1, "field": "a"}, (TypeError, None)),
        ([("op", "sum")], (TypeError, None)),
    ],
)
def test_aggregate_spec_from_dict(source, expected):
    if isinstance(expected, str):
        assert repr(rv.AggregateSpec.from_dict(source)) == expected
        return
    error, text = expected
    with pytest.raises(error) as raised:
        rv.AggregateSpec.from_dict(dict=source)
    if text:
        assert str(raised.value) == text


def test_write_scope():
    empty = rv.WriteScope()
    assert (empty.tenant_id, empty.classification) == (None, None)
    assert repr(empty) == "WriteScope(tenant_id=None, classification=None)"
    scope = rv.WriteScope("acme-001", DC.pii())
    assert repr(scope) == 'WriteScope(tenant_id=Some("acme-001"), classification=Some("PII"))'
    assert scope.classification == DC.pii() and scope.classification is not scope.classification
    assert repr(rv.WriteScope(tenant_id='a"b')) == 'WriteScope(tenant_id=Some("a\\"b"), classification=None)'
    assert rv.WriteScope("").tenant_id == ""
    for kwargs in ({"tenant_id": 5}, {"classification": "pii"}):
        with pytest.raises(TypeError):
            rv.WriteScope(**kwargs)


def test_query_interceptor_rewrites_for_its_own_copy_of_the_tenant():
    import inspect
    ctx = rv.TenantContext("acme-001")
    qi = rv.QueryInterceptor(ctx)
    assert repr(qi) == 'QueryInterceptor(tenant_id="acme-001")'
    assert str(inspect.signature(rv.QueryInterceptor)) == "(tenant_context, column_name_override=None)"
    assert qi.intercept_query("SELECT * FROM orders WHERE status = ?") == {
        "sql": "SELECT * FROM orders WHERE (status = ?) AND tenant_id = ?", "params": ['"acme-001"']}
    assert qi.intercept_select("SELECT id FROM orders") == {
        "sql": "SELECT id FROM orders WHERE tenant_id = ?", "params": ['"acme-001"']}
    assert qi.intercept_query("INSERT INTO orders (id) VALUES (?)")["sql"] == \
        "INSERT INTO orders (tenant_id, id) VALUES (?, ?)"
    with pytest.raises(RuntimeError, match="^interception failed: unsupported SQL statement"):
        qi.intercept_query("VACUUM")
    # An override changes the interceptor's column, never the context it was built from.
    other = rv.QueryInterceptor(ctx, "org_id")
    assert other.tenant_context.column_name == "org_id" and ctx.column_name == "tenant_id"
    for bad, reason in [("", "SQL identifier must not be empty"),
                        ("a b", "SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)"),
                        ("x" * 64, "SQL identifier exceeds maximum length of 63 characters (got 64 characters)")]:
        with pytest.raises(ValueError) as info:
            rv.QueryInterceptor(ctx, bad)
        assert str(info.value).startswith("invalid SQL identifier: tenant column_name (len=")
        assert str(info.value).endswith("): invalid SQL identifier: " + reason)
        assert bad not in str(info.value) or bad == ""
    with pytest.raises(TypeError):
        rv.QueryInterceptor("acme-001")
