"""filter_records: the filter language over Python records in place, checked against FilterNode in a workflow."""

import collections
import datetime
import math
import uuid

import pytest

import rudivir
from node_helpers import FAILED, error_of, run_one
from rudivir import filter_records

NAN = float("nan")

RECORDS = [
    {"id": 0, "a": 1, "name": "apple", "tags": ["x", "y"], "address": {"city": "Oslo"}},
    {"id": 1, "a": 1.0, "name": "banana", "tags": [1, 2.0, 3], "address": "Oslo"},
    {"id": 2, "a": [1], "name": "cab", "address": {"city": "Bergen", "zip": {"code": 5}}},
    {"id": 3, "a": [1.0], "name": 7, "tags": [[2.0]]},
    {"id": 4, "a": True, "name": "Émile ٣", "b": b"ab"},
    {"id": 5, "a": NAN, "name": None, "b": "ab"},
    {"id": 6, "a": "7", "name": "x7", "tags": []},
    {"id": 7, "a": {"k": [1, "s"]}, "name": ""},
    {"id": 8},
    {"id": 9, "a": 0, "name": "a.b", "a.b": 3, "": 1},
    {"id": 10, "a": False, "name": "ΑΒΓ", "address": {"city": None}},
    {"id": 11, "a": -2, "name": "tab\tand space", "a.": {"": 4}},
    {"id": 12, "a": 2**63 - 1, "name": "big"},
    {"id": 13, "a": -(2**63), "name": "small", "when": "2024-01-02"},
]


def eq(field, value, op="equals"):
    return {"field": field, "op": op, "value": value}


EXPRESSIONS = [
    {"and": []},
    {"or": []},
    {"not": {"or": []}},
    eq("a", 1), eq("a", 1.0), eq("a", [1]), eq("a", [1.0]), eq("a", True), eq("a", 0), eq("a", False),
    eq("a", None), eq("a", NAN), eq("a", {"k": [1, "s"]}), eq("a", {"k": [1.0, "s"]}), eq("a", "7"),
    eq("a", 2**63 - 1), eq("a", float(2**63)), eq("a", -(2**63)),
    eq("a", 1, "not_equals"), eq("a", NAN, "not_equals"),
    eq("address.city", "Oslo"), eq("address.city", None), eq("address.zip.code", 5, "gte"),
    eq("address", "Oslo"), eq("", 1), eq("a.b", 3), eq("a..", 4), eq("missing", None, "not_equals"),
    eq("b", b"ab"), eq("b", "ab"),
    eq("a", 0, "gt"), eq("a", 1, "gte"), eq("a", 1.0, "lt"), eq("a", -1, "lte"), eq("a", "6", "gt"),
    eq("a", NAN, "lt"), eq("a", True, "gte"), eq("a", 9.2e18, "gt"),
    eq("name", "a", "contains"), eq("name", "", "contains"), eq("tags", 2, "contains"), eq("tags", "x", "contains"),
    eq("tags", [2], "contains"), eq("tags", [2.0], "contains"), eq("a", 1, "contains"), eq("a", 1.0, "contains"),
    eq("name", 7, "contains"), eq("a", "k", "contains"),
    eq("a", [1, "7", None], "in_list"), eq("a", "a", "in_list"), eq("a", [[1]], "in_list"), eq("name", [], "in_list"),
    eq("a", [1.0, False], "in_list"), eq("a", [{"k": [1, "s"]}], "in_list"),
    eq("name", "^a", "regex"), eq("name", r"\d$", "regex"), eq("name", "(?i)X7", "regex"), eq("name", r"^\w+$", "regex"),
    eq("name", r"\s", "regex"), eq("name", "^$", "regex"), eq("a", "(", "regex"),
    {"and": [eq("a", 0, "gte"), {"or": [eq("name", "a", "contains"), {"not": eq("name", "x", "regex")}]}]},
    {"or": [eq("id", 3), eq("name", "(", "regex")]},
    {"and": [eq("id", 3), eq("name", "(", "regex")]},
    {"and": [], "field": "a", "op": "equals", "value": 9},
]


@pytest.fixture(scope="module")
def through_node(registry, runtime):
    """The ids of the records the node keeps, or the text of its error."""
    def run(records, expression):
        try:
            out = run_one(registry, runtime, "FilterNode", None, {"data": records, "expression": expression})
        except RuntimeError as error:
            return str(error).removeprefix(FAILED)
        return [r["id"] for r in out["filtered"]]
    return run


def ours(records, expression):
    try:
        return [r["id"] for r in filter_records(records, expression)]
    except RuntimeError as error:
        return str(error)


@pytest.mark.parametrize("expression", EXPRESSIONS, ids=[str(i) for i in range(len(EXPRESSIONS))])
def test_filter_records_agrees_with_the_filter_node(through_node, expression):
    assert ours(RECORDS, expression) == through_node(RECORDS, expression)


def test_a_few_answers_spelled_out():
    ids = lambda expression: [r["id"] for r in filter_records(RECORDS, expression)]  # noqa: E731
    assert ids(eq("a", 1)) == [0, 1]  # 1 and 1.0, never True
    assert ids(eq("a", [1])) == [2]  # [1.0] is another value
    assert ids(eq("a", 1, "contains")) == [2, 3]  # elements take the numeric step
    assert ids(eq("a", NAN)) == []
    assert 5 in ids(eq("a", NAN, "not_equals"))
    assert ids(eq("address.city", "Oslo")) == [0]
    assert ids(eq("name", r"\d$", "regex")) == [4, 6]  # Unicode digits count
    assert ids(eq("a", [1, "7", None], "in_list")) == [0, 1, 6]


def test_the_same_record_objects_are_returned_in_order():
    records = [{"n": i, "payload": [i]} for i in range(10)]
    kept = filter_records(records, eq("n", 5, "lt"))
    assert kept is not records and len(records) == 10
    assert all(k is r for k, r in zip(kept, records[:5]))
    assert [r["n"] for r in filter_records(records, {"and": []})] == list(range(10))
    assert filter_records([], {"or": []}) == []


def test_records_that_are_not_dicts_have_no_fields():
    records = [1, "s", None, [1], ("a",), {"a": 1}, collections.OrderedDict(a=1)]
    assert filter_records(records, eq("a", 1)) == [{"a": 1}, {"a": 1}]
    assert filter_records(records, {"not": eq("a", 1)}) == records[:5]
    # A comparison on a missing field is false, whatever the operator.
    assert filter_records(records, eq("a", None, "not_equals")) == records[5:]


def test_sequences_of_records():
    records = ({"a": 1}, {"a": 2})
    assert filter_records(records, eq("a", 2)) == [{"a": 2}]
    assert filter_records(collections.UserList(records), eq("a", 2)) == [{"a": 2}]
    with pytest.raises(TypeError) as info:
        filter_records("ab", eq("a", 2))
    assert str(info.value) == "Can't extract `str` to `Vec`" and info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        filter_records((r for r in records), eq("a", 2))
    assert str(info.value) == "'generator' object is not an instance of 'Sequence'"


def test_values_read_as_the_conversion_reads_them(through_node):
    day = datetime.date(2024, 1, 2)
    moment = datetime.datetime(2024, 1, 2, 3, 4, 5)
    ident = uuid.UUID(int=7)

    class Text(str):
        pass

    class Number(int):
        pass

    records = [{"id": 0, "v": day}, {"id": 1, "v": moment}, {"id": 2, "v": ident}, {"id": 3, "v": Text("2024-01-02")},
               {"id": 4, "v": Number(3)}, {"id": 5, "v": {"d": day}}, {"id": 6, "v": [day, 3]}]
    for expression in (eq("v", "2024-01-02"), eq("v", "2024-01-02T03:04:05"), eq("v", str(ident)), eq("v", 3),
                       eq("v", "2024", "regex"), eq("v", {"d": "2024-01-02"}), eq("v", "2024-01-02", "contains"),
                       eq("v", ["2024-01-02", 3.0], "equals")):
        assert [r["id"] for r in filter_records(records, expression)] == through_node(records, expression), expression
    # Tuples are arrays, as lists are.
    assert filter_records([{"t": (1, 2)}], eq("t", [1, 2])) == [{"t": (1, 2)}]
    assert filter_records([{"t": (1, 2)}], eq("t", 2.0, "contains")) == [{"t": (1, 2)}]


@pytest.mark.parametrize("value, expected, error", [
    (2**64, 1, OverflowError),
    (-(2**63) - 1, 1.5, OverflowError),
    ({1, 2}, 1, TypeError),
    ("\ud800", "x", UnicodeEncodeError),
])
def test_values_the_conversion_refuses_are_refused(registry, runtime, value, expected, error):
    records = [{"id": 0, "v": value}]
    expression = eq("v", expected)
    with pytest.raises(error) as ours:
        filter_records(records, expression)
    with pytest.raises(error) as node:
        run_one(registry, runtime, "FilterNode", None, {"data": records, "expression": expression})
    assert str(ours.value) == str(node.value)
    # Only what the expression reads is read.
    assert filter_records(records, eq("other", 1)) == []


@pytest.mark.parametrize("expression, records", [
    ("x", RECORDS),
    ({"field": "a", "op": "EQUALS", "value": 1}, RECORDS),
    ({"field": "a", "value": 1}, RECORDS),
    ({"field": "a", "op": 3, "value": 1}, RECORDS),
    ({"field": "a", "op": "equals"}, RECORDS),
    ({"fields": "a"}, RECORDS),
    ({"field": 3, "op": "equals", "value": 1}, RECORDS),
    ({"and": {"field": "a"}}, RECORDS),
    ({"or": [{"not": {"field": "a", "op": "nope", "value": 1}}]}, RECORDS),
    (eq("name", "(", "regex"), RECORDS),
    (eq("name", "a{2000}{2000}", "regex"), RECORDS),
    (eq("name", 5, "regex"), RECORDS),
])
def test_errors_carry_the_node_messages(registry, runtime, expression, records):
    with pytest.raises(RuntimeError) as info:
        filter_records(records, expression)
    assert str(info.value) == error_of(registry, runtime, "FilterNode", None, {"data": records, "expression": expression})


def test_a_bad_pattern_fails_only_where_a_string_is_searched():
    expression = eq("a", "(", "regex")
    assert filter_records([{"a": 1}, {"b": "x"}, {"a": None}], expression) == []
    with pytest.raises(RuntimeError, match=r"^invalid input 'expression.value': expected valid regex pattern, "
                                           r"got invalid regex: "):
        filter_records([{"a": 1}, {"a": "x"}], expression)


def test_an_expression_that_cannot_be_converted_names_its_argument():
    with pytest.raises(TypeError) as info:
        filter_records(RECORDS, eq("a", {1}))
    assert str(info.value) == "cannot convert Python type 'set' to Rudivir Value"
    assert info.value.__notes__ == ["while processing 'expression'"]


def test_python_code_that_empties_the_records_while_they_are_read():
    records = []

    class Day(datetime.date):
        def isoformat(self):
            records.clear()
            holder.clear()
            return "2024-01-02"

    holder = [Day(2024, 1, 2), Day(2024, 1, 3), "2024-01-02"]
    records.extend([{"v": holder}, {"v": holder}, {"v": [1]}])
    kept = filter_records(records, eq("v", "2024-01-02", "contains"))
    assert len(kept) == 1 and kept[0]["v"] == [] and records == []


def test_exported_from_the_package():
    assert "filter_records" in rudivir.__all__
    assert rudivir.filter_records is rudivir._rudivir.filter_records
    assert filter_records.__text_signature__ == "(data, expression)"
    assert math.isnan(filter_records([{"a": NAN}], {"and": []})[0]["a"])
