"""Conversions between Python objects and engine values, both directions."""

import datetime
import enum
import math
import sys
import uuid

import pytest

hooks = pytest.importorskip("_rudivir_testhooks")


class Color(enum.IntEnum):
    RED = 7


class MyStr(str):
    pass


class FakeUUID:
    pass


FakeUUID.__name__ = "UUID"


@pytest.mark.parametrize(
    "obj, debug",
    [
        (None, "Null"),
        (True, "Bool(true)"),
        (False, "Bool(false)"),
        (1, "Integer(1)"),
        (-(2**63), "Integer(-9223372036854775808)"),
        (2**63 - 1, "Integer(9223372036854775807)"),
        (Color.RED, "Integer(7)"),
        (1.5, "Float(1.5)"),
        (float("inf"), "Float(inf)"),
        ("h\u00e9", 'String("h\u00e9")'),
        (MyStr("sub"), 'String("sub")'),
        (b"ab", 'Bytes(b"ab")'),
        ([], "Array([])"),
        ({}, "Object({})"),
        ([1, [None]], "Array([Integer(1), Array([Null])])"),
        ({"b": 1, "a": 2}, 'Object({"a": Integer(2), "b": Integer(1)})'),
        (datetime.datetime(2024, 1, 2, 3, 4, 5), 'String("2024-01-02T03:04:05")'),
        (datetime.date(2024, 1, 2), 'String("2024-01-02")'),
        (datetime.time(3, 4), 'String("03:04:00")'),
        (
            uuid.UUID("12345678-1234-5678-1234-567812345678"),
            'String("12345678-1234-5678-1234-567812345678")',
        ),
    ],
)
def test_python_to_value(obj, debug):
    assert hooks.value_debug(obj) == debug


@pytest.mark.parametrize(
    "obj, exc, message",
    [
        ((1, 2), TypeError, "cannot convert Python type 'tuple' to Rudivir Value"),
        ({1}, TypeError, "cannot convert Python type 'set' to Rudivir Value"),
        (bytearray(b"x"), TypeError, "cannot convert Python type 'bytearray' to Rudivir Value"),
        (memoryview(b"x"), TypeError, "cannot convert Python type 'memoryview' to Rudivir Value"),
        (FakeUUID(), TypeError, "cannot convert Python type 'UUID' to Rudivir Value"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (-(2**63) - 1, OverflowError, None),
        ({1: "a"}, TypeError, "dict keys must be strings"),
        ({"\ud800": 1}, TypeError, "dict keys must be strings"),
        ("\ud800", UnicodeEncodeError, None),
        ([1, (2,)], TypeError, "cannot convert Python type 'tuple' to Rudivir Value"),
    ],
)
def test_python_to_value_refusals(obj, exc, message):
    with pytest.raises(exc) as info:
        hooks.value_debug(obj)
    if message is not None:
        assert str(info.value) == message


def test_key_errors_differ_between_json_object_and_value_map():
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        hooks.json_object_debug({1: "a"})
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        hooks.value_map_debug({1: "a"})
    with pytest.raises(UnicodeEncodeError):
        hooks.value_map_debug({"\udc80": 1})
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        hooks.json_object_debug([])


def test_isoformat_results_and_errors():
    class OddDate(datetime.date):
        def isoformat(self):
            return 5

    class FailingDate(datetime.date):
        def isoformat(self):
            raise LookupError("no format")

    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        hooks.value_debug(OddDate(2024, 1, 1))
    with pytest.raises(LookupError, match="no format"):
        hooks.value_debug({"d": FailingDate(2024, 1, 1)})


@pytest.mark.parametrize(
    "obj",
    [None, True, 0, -5, 2.5, "", "text", b"", b"\x00\xff", [], {}, [1, "a", [None]], {"k": {"n": [1.5]}}],
)
def test_roundtrip_is_identity(obj):
    result = hooks.value_roundtrip(obj)
    assert result == obj
    assert type(result) is type(obj)


def test_roundtrip_normalises():
    assert list(hooks.json_object_roundtrip({"b": 1, "a": 2})) == ["a", "b"]
    nan = hooks.value_roundtrip(float("nan"))
    assert isinstance(nan, float) and math.isnan(nan)
    assert type(hooks.value_roundtrip(Color.RED)) is int
    assert type(hooks.value_roundtrip(MyStr("x"))) is str


class DistinctStr(str):
    """Equal only to itself: a dict may hold two of these with the same text."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def _keyed(order):
    return {f"k{i:02d}": (i if i % 3 else {"n": i, "m": [i]}) for i in order}


@pytest.mark.parametrize(
    "order",
    [
        list(range(40)),
        list(reversed(range(40))),
        list(range(20)) + list(range(39, 19, -1)),  # in key order, then not
        [7, 3, 39, 0, 21, 14, 2, 30, 11, 5, 28, 1, 17, 35, 9, 24, 33, 12, 4, 38],
        list(range(5)),
    ],
    ids=["ascending", "descending", "ascending-then-not", "shuffled", "small"],
)
def test_dicts_in_any_key_order_convert_to_the_same_map(order):
    source = _keyed(order)
    back = hooks.json_object_roundtrip(source)
    assert back == source
    assert list(back) == sorted(source)
    assert hooks.value_map_debug(source) == hooks.json_object_debug(dict(sorted(source.items())))


@pytest.mark.parametrize("size", [3, 30])
def test_same_text_keys_keep_the_last_value_and_key_errors_stay(size):
    source = {f"k{i:02d}": i for i in range(size)}
    last = f"k{size - 1:02d}"
    source[DistinctStr(last)] = "later"
    back = hooks.json_object_roundtrip(source)
    assert len(back) == size and back[last] == "later"
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        hooks.json_object_debug({**source, 5: 1})
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        hooks.value_map_debug({**source, 5: 1})


def test_engine_values_to_python():
    assert hooks.value_from_json('{"b": [1, 2.5, null, true], "a": "x"}') == {"a": "x", "b": [1, 2.5, None, True]}
    # A JSON integer beyond 64 bits is a Float in the engine.
    assert hooks.value_from_json("18446744073709551616") == 1.8446744073709552e19
    with pytest.raises(ValueError, match="line 1 column"):
        hooks.value_from_json("[1,")


def test_self_containing_data_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        hooks.value_debug(loop)
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        hooks.json_object_debug(d)
    with pytest.raises(RecursionError):
        hooks.plain_json_text(loop)
    with pytest.raises(RecursionError):
        hooks.event_json_text(d)


def test_depth_limits():
    deep = []
    for _ in range(200):
        deep = [deep]
    assert hooks.value_roundtrip(deep) == deep
    # Engine values nested beyond the interpreter's limit fail cleanly too.
    assert hooks.nested_value(50) == eval("[" * 50 + "0" + "]" * 50)
    with pytest.raises(RecursionError):
        hooks.nested_value(100_000)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        # The hard cap holds even when the interpreter's limit is raised.
        with pytest.raises(RecursionError, match="maximum nesting depth exceeded"):
            hooks.nested_value(100_000)
        very_deep = []
        for _ in range(100_000):
            very_deep = [very_deep]
        with pytest.raises(RecursionError, match="maximum nesting depth exceeded"):
            hooks.value_debug(very_deep)
    finally:
        sys.setrecursionlimit(old)


class Mutator:
    """An object whose conversion (through str() or isoformat()) mutates a dict."""


def _mutating_date(target, action):
    class Mutating(datetime.date):
        def isoformat(self):
            action(target)
            return "2024-01-01"

    return Mutating(2024, 1, 1)


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda d: d.pop("a"), "dictionary changed size during iteration"),
        (lambda d: d.update(zz=1), "dictionary changed size during iteration"),
        (lambda d: d.clear(), "dictionary changed size during iteration"),
    ],
)
def test_dict_mutated_during_conversion(action, message):
    d = {"a": 1, "b": None, "c": 3}
    d["b"] = _mutating_date(d, action)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        hooks.value_debug(d)

    # The lenient and event conversions call str() on unknown objects.
    class Str:
        def __init__(self, target):
            self.target = target

        def __str__(self):
            action(self.target)
            return "s"

    for convert in (hooks.plain_json_text, hooks.event_json_text):
        d = {"a": 1, "b": None, "c": 3}
        d["b"] = Str(d)
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            convert(d)


def test_dict_keys_replaced_during_conversion():
    d = {"a": 1, "b": None}

    def swap(target):
        del target["a"]
        target["z"] = 2

    d["b"] = _mutating_date(d, swap)
    # Same size but different keys: the walk never reads freed entries, and either
    # finishes or reports the change.
    try:
        hooks.value_debug(d)
    except RuntimeError as e:
        assert str(e) == "dictionary keys changed during iteration"


def test_list_mutated_during_conversion():
    items = [1, None, 3, 4]

    def shrink(target):
        del target[2:]

    items[1] = _mutating_date(items, shrink)
    assert hooks.value_debug(items) == 'Array([Integer(1), String("2024-01-01")])'

    grown = [1, None]
    grown[1] = _mutating_date(grown, lambda t: t.append(99))
    assert hooks.value_debug(grown) == 'Array([Integer(1), String("2024-01-01")])'


@pytest.mark.parametrize(
    "obj, text",
    [
        (None, "null"),
        (True, "true"),
        (7, "7"),
        (-1, "-1"),
        (2**63, "9.223372036854776e+18"),
        (2**64, "1.8446744073709552e+19"),
        (float("nan"), "null"),
        (float("-inf"), "null"),
        (1.5, "1.5"),
        ("s", '"s"'),
        ((1, 2), '"(1, 2)"'),
        (frozenset(), '"frozenset()"'),
        (b"ab", "\"b'ab'\""),
        (datetime.date(2024, 1, 2), '"2024-01-02"'),
        (10**400, '"' + str(10**400) + '"'),
        ([1, [None]], "[1,[null]]"),
        ({"b": 1, "a": True}, '{"a":true,"b":1}'),
    ],
)
def test_python_to_plain_json(obj, text):
    assert hooks.plain_json_text(obj) == text


def test_plain_json_numpy_scalars():
    np = pytest.importorskip("numpy")
    assert hooks.plain_json_text(np.int64(5)) == "5"
    assert hooks.plain_json_text(np.bool_(True)) == "true"
    assert hooks.plain_json_text(np.float64(0.5)) == "0.5"
    assert hooks.value_debug(np.float64(0.5)) == "Float(0.5)"
    with pytest.raises(TypeError, match="^cannot convert Python type 'int64' to Rudivir Value$"):
        hooks.value_debug(np.int64(5))


def test_plain_json_map_keys_and_numbers_back():
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        hooks.plain_json_map_text({1: 2})
    assert hooks.plain_unsigned(18446744073709551615) == 1.8446744073709552e19
    assert type(hooks.plain_unsigned(9223372036854775807)) is int
    assert hooks.plain_signed(-1) == -1
    assert hooks.plain_roundtrip({"b": [1, None, "x"], "a": 0.5}) == {"a": 0.5, "b": [1, None, "x"]}


def test_plain_json_fallback_writes_debug_event():
    events = []
    text = hooks.capture_logs(lambda: hooks.plain_json_text((1,)), events)
    assert text == '"(1,)"'
    assert events == [
        (
            "debug",
            "_rudivir::morvel::streaming",
            "py_any_to_json_value: unsupported Python type, falling back to string conversion",
            {"python_type": "tuple"},
        )
    ]


@pytest.mark.parametrize(
    "obj, text",
    [
        (b"abc", '"YWJj"'),
        (b"a", '"YQ=="'),
        (float("nan"), "null"),
        (-3, "-3"),
        ({"x": [b"", 1.0]}, '{"x":["",1.0]}'),
    ],
)
def test_value_to_plain_json(obj, text):
    assert hooks.value_to_plain_text(obj) == text


@pytest.mark.parametrize(
    "payload, text",
    [
        ({"a": (1, 2)}, '{"a":"(1, 2)"}'),
        ({"x": float("nan")}, '{"x":null}'),
        ({"t": True, "n": 1}, '{"n":1,"t":true}'),
        ({"b": b"x", "s": {1}}, '{"b":"b\'x\'","s":"{1}"}'),
        ({"d": datetime.date(2024, 1, 2)}, '{"d":"2024-01-02"}'),
        ({"l": [None, 2.5, "s"]}, '{"l":[null,2.5,"s"]}'),
    ],
)
def test_event_payload(payload, text):
    assert hooks.event_json_text(payload) == text


def test_event_payload_refusals():
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        hooks.event_json_text({1: "a"})
    with pytest.raises(OverflowError):
        hooks.event_json_text({"n": 2**63})

    class BadStr:
        def __str__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        hooks.event_json_text({"x": BadStr()})


@pytest.mark.parametrize(
    "obj, text",
    [
        (None, "Null"),
        (True, "Bool(true)"),
        (3, "Number(3)"),
        (-3, "Number(-3)"),
        (300.0, "Number(300.0)"),
        (1e16, "Number(1e16)"),
        (1.5e-5, "Number(1.5e-5)"),
        ('say "hi"\n', 'String("say \\"hi\\"\\n")'),
        ([], "Array []"),
        (["a", [1]], 'Array [String("a"), Array [Number(1)]]'),
        ({"k": None}, 'Object {"k": Null}'),
    ],
)
def test_plain_json_debug_text(obj, text):
    assert hooks.plain_debug(obj) == text


def test_plain_json_debug_text_alternate():
    assert hooks.plain_debug({"a": [1]}, True) == (
        'Object {\n    "a": Array [\n        Number(\n            1,\n        ),\n    ],\n}'
    )


def test_texts_stay_right_when_str_objects_and_buffers_are_reused():
    # Both directions remember recent texts by object or buffer address; a freed str or
    # engine text whose address is taken by a new one must never give the old text.
    for i in range(3000):
        text = f"t{i}\u00e9" if i % 2 else f"t{i}"
        assert hooks.value_debug({text: text}) == f'Object({{"{text}": String("{text}")}})'
        assert hooks.value_from_json(f'{{"{text}": ["{text}"]}}') == {text: [text]}
    long = "x" * 100
    assert hooks.value_roundtrip([long, long[:64], long[:65], "", ""]) == [long, long[:64], long[:65], "", ""]


def test_records_through_a_workflow_keep_every_value():
    rudivir = pytest.importorskip("rudivir")
    shared = ("de", "fr", "\U0001F600")
    records = [{"name": f"user{i}", "id": i, "country": shared[i % 3], "score": i / 4, "ok": i % 2 == 0,
                "tags": [shared[i % 3], f"t{i}"], "none": None} for i in range(2000)]
    registry = rudivir.NodeRegistry()
    b = rudivir.WorkflowBuilder()
    b.add_node("NoOpNode", "f")
    out = rudivir.Runtime(registry).execute(b.build(registry), {"data": records})["results"]["f"]["data"]
    assert out == records
    assert all(list(r) == sorted(records[0]) for r in out)
