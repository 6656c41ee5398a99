"""The Python boundary of a run: inputs dicts passed again and again (and changed between
runs), and the strs a result is made of."""

import copy
import json
import math
import threading

import pytest

from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder, WorkflowRegistry


@pytest.fixture(scope="module")
def nodes():
    return NodeRegistry()


@pytest.fixture(scope="module")
def runtime(nodes):
    return Runtime(nodes)


@pytest.fixture(scope="module")
def echo(nodes):
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "n")
    return b.build(nodes)


@pytest.fixture(scope="module")
def registry(echo):
    reg = WorkflowRegistry()
    reg.register("echo", echo)
    return reg


def exact(value):
    # A form that tells True from 1, 1.0 from 1 and -0.0 from 0.0, and sorts keys (results
    # hold them in byte order).
    return json.dumps(value, sort_keys=True, allow_nan=True)


def outcome(call):
    try:
        return ("ok", exact(call()))
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return (type(error), str(error))


def base_inputs():
    return {"event": "login", "actor": "u1", "count": 3, "ratio": 0.5, "flag": False, "none": None,
            "resource": {"kind": "doc", "id": 7, "tags": ["a", "bb"]}, "scope": ["sox", {"deep": [1, 2.5]}]}


def set_in(path, value):
    def change(d):
        target = d
        for step in path[:-1]:
            target = target[step]
        target[path[-1]] = value
    return change


class StrSub(str):
    pass


class IntSub(int):
    pass


SURROGATE = "\ud800"

CHANGES = [
    ("top value", set_in(["event"], "logout")),
    ("int to bool", set_in(["count"], True)),
    ("bool to int", set_in(["flag"], 0)),
    ("int to float", set_in(["count"], 3.0)),
    ("zero sign", set_in(["ratio"], -0.0)),
    ("nan", set_in(["ratio"], math.nan)),
    ("nested value", set_in(["resource", "id"], 8)),
    ("list item", set_in(["resource", "tags", 1], "bc")),
    ("deep list item", set_in(["scope", 1, "deep", 0], 2)),
    ("str subclass", set_in(["event"], StrSub("login"))),
    ("int subclass", set_in(["count"], IntSub(3))),
    ("key added", set_in(["extra"], 1)),
    ("key removed", lambda d: d.pop("none")),
    ("nested key renamed", lambda d: d["resource"].update(ident=d["resource"].pop("id"))),
    ("list grown", lambda d: d["resource"]["tags"].append("c")),
    ("list to tuple", set_in(["resource", "tags"], ("a", "bb"))),
    ("dict to list", set_in(["resource"], ["doc"])),
    ("bytes", set_in(["event"], b"login")),
    ("big int", set_in(["count"], 2 ** 70)),
    ("non-str key", lambda d: d.update({1: 2})),
    ("lone surrogate", set_in(["actor"], SURROGATE)),
    ("lone surrogate key", lambda d: d.update({SURROGATE: 1})),
    ("object", set_in(["none"], object())),
    ("keys reordered", lambda d: d.update(dict(reversed(list(d.items()))))),
    ("non-ASCII", set_in(["actor"], "\u00fc1")),
]


@pytest.mark.parametrize("name, change", CHANGES, ids=[c[0] for c in CHANGES])
@pytest.mark.parametrize("entry", ["runtime", "registry"])
def test_inputs_changed_between_runs(runtime, echo, registry, entry, name, change):
    # The same dict run again and again and then changed in place gives what a new dict with
    # that content gives: the result, or the very error.
    run = (lambda d: runtime.execute(echo, d)["results"]["n"]) if entry == "runtime" else \
        (lambda d: registry.execute("echo", runtime, d)["results"]["n"])
    inputs = base_inputs()
    for _ in range(4):
        assert exact(run(inputs)) == exact(base_inputs())
    change(inputs)
    kept = outcome(lambda: run(inputs))
    fresh = outcome(lambda: run(copy.copy(inputs) if name == "object" else copy.deepcopy(inputs)))
    assert kept == fresh
    # And back: the changed dict, once more, then the first content again.
    assert outcome(lambda: run(inputs)) == fresh
    assert exact(run(base_inputs())) == exact(base_inputs())


def test_inputs_of_every_size_and_alternating_dicts(runtime, echo):
    # Dicts alternating, small and large ones, and one rebuilt for every run (its address
    # is often the last one's): every run echoes its own inputs.
    small = {"a": 1, "b": [1, 2]}
    other = {"a": 2, "c": {"d": "e"}}
    large = {f"k{i}": i for i in range(100)}
    long_texts = {"t": "x" * 5000}
    for i in range(40):
        for d in (small, other, large, long_texts, {"i": i, "s": str(i)}, {}):
            assert runtime.execute(echo, d)["results"]["n"] == d
        small["a"] = i
        other["c"]["d"] = str(i)
        large[f"k{i}"] = -i


def test_threads_passing_shared_and_own_dicts(runtime, echo):
    shared = {"who": "all", "items": [1, 2, 3]}
    failures = []

    def work(k):
        own = {"who": f"t{k}", "n": 0}
        for i in range(300):
            own["n"] = i
            for d in (own, shared):
                got = runtime.execute(echo, d)["results"]["n"]
                if got != d:
                    failures.append((k, i, got, dict(d)))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# Texts at the edges of word and vector widths, with bytes beyond ASCII at the start, the middle
# and the end, of two, three and four bytes, and NUL.
TEXTS = ["", "a", "\u00e9", "ab", "\u00e9a", "a\u00e9", "abcdefg", "abcdefgh", "abcdefghi", "x" * 15, "x" * 16,
         "x" * 17, "x" * 15 + "\u00e9", "\u00e9" + "x" * 15, "x" * 31, "x" * 32 + "\u20ac", "\U0001f600" * 9,
         "y" * 64, "y" * 63 + "\u00ff", "z" * 65, "a\x00b", "\x00" * 20, "\x7f" * 16, "x" * 40 + "\u0800" + "y" * 40]


def test_texts_come_back_as_they_went_in(nodes, runtime):
    # As config texts (kept by the workflow), as inputs (shared by every node of the run), as keys,
    # and as texts made anew for every run by a Python node: each comes back as an exact str
    # equal to what went in.
    reg = NodeRegistry()
    reg.register_callback("Make", lambda inputs: {t: "".join(["", t]) for t in TEXTS}, [], [])
    made = WorkflowBuilder()
    made.add_node("Make", "m")
    made = made.build(reg)
    wide = WorkflowBuilder()
    config = {f"c{i}": t for i, t in enumerate(TEXTS)}
    for i in range(3):
        wide.add_node("NoOpNode", f"n{i}", config)
    wide = wide.build(nodes)
    inputs = {t: t for t in TEXTS}
    for _ in range(3):
        results = runtime.execute(wide, inputs)["results"]
        for i in range(3):
            assert results[f"n{i}"] == {**config, **inputs}
        got = Runtime(reg).execute(made)["results"]["m"]
        assert got == {t: t for t in TEXTS}
        for out in (results["n0"], got):
            assert all(type(k) is str and type(v) is str for k, v in out.items())


def test_texts_made_for_each_run_stay_distinct_and_intact(nodes, runtime):
    # Ids, signatures and instants made anew by every node of every run: their buffers are freed
    # with each result and their addresses handed out again, yet no str of an earlier text comes
    # back for a later one, and results kept from earlier runs keep their texts.
    b = WorkflowBuilder()
    for i in range(20):
        b.add_node("EnterpriseAuditLoggerNode", f"a{i}", {"signing_key": "k"})
    wf = b.build(nodes)
    fields = {"event_type": "login", "actor_id": "u1", "action": "read", "resource": {"kind": "doc"}}
    kept = []
    for _ in range(30):
        results = runtime.execute(wf, fields)["results"]
        kept.append((results, exact(results)))
    ids = [out["audit_id"] for results, _ in kept for out in results.values()]
    signatures = [out["signature"] for results, _ in kept for out in results.values()]
    assert len(set(ids)) == len(ids) == 600 and len(set(signatures)) == 600
    for results, first_seen in kept:
        assert exact(results) == first_seen
        for out in results.values():
            assert all(type(out[k]) is str for k in ("audit_id", "signature", "timestamp"))
            assert len(out["audit_id"]) == 36 and len(out["signature"]) == 64 and out["stored"] is True


# Outputs maps of many shapes: keys shared at some places and not at others, a map past the
# first places, empty, non-ASCII and long keys, equal keys from separate texts, nested and
# large values.
LAYOUTS = [
    {"a": 1, "b": "x", "c": True},
    {"a": 2, "c": None, "d": 2.5},
    {"b": [1, "two", {"z": b"\x00\xff"}], "c": {"a": {"b": "c"}}},
    {},
    {f"k{i:02}": i for i in range(12)},
    {f"k{i:02}": -i for i in range(0, 12, 3)},
    {"": "empty key", "\u00e9": "\u00e9", "x" * 40: "long key", "\U0001f600": 0},
    {"a": 1, "b": "x", "c": True},
    {"big": list(range(300)), "map": {f"q{i:03}": i for i in range(300)}},
]


def same(got, want):
    # Equal, of the very same types all the way down, dict keys in byte order.
    if type(got) is not type(want):
        return False
    if isinstance(want, dict):
        return list(got) == sorted(want, key=lambda key: key.encode()) and all(
            type(key) is str and same(got[key], want[key]) for key in got)
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    return got == want


@pytest.mark.parametrize("entry", ["runtime", "registry"])
def test_outputs_of_many_shapes_in_one_result(nodes, runtime, entry):
    # Each node's dict holds its own keys with their own values, whatever the nodes before it
    # held at the same places, in every order of the shapes.
    orders = [list(range(len(LAYOUTS))), list(reversed(range(len(LAYOUTS)))), [4, 0, 5, 8, 1, 6, 3, 7, 2]]
    for order in orders:
        b = WorkflowBuilder()
        for place, layout in enumerate(order):
            b.add_node("NoOpNode", f"n{place}", LAYOUTS[layout])
        wf = b.build(nodes)
        reg = WorkflowRegistry()
        reg.register("w", wf)
        for _ in range(3):
            out = runtime.execute(wf) if entry == "runtime" else reg.execute("w", runtime)
            assert same(out["results"], {f"n{place}": LAYOUTS[layout] for place, layout in enumerate(order)})


class DistinctStr(str):
    # Equal texts that a dict keeps as separate keys.
    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def key_orders(keys):
    return {"given": list(keys), "sorted": sorted(keys), "reversed": sorted(keys, reverse=True),
            "interleaved": sorted(keys)[::2] + sorted(keys)[1::2]}


# Keys that sort apart only by their bytes: a prefix first, upper case before lower case, bytes
# beyond ASCII last, the empty key before all.
ODD_KEYS = ["", "a", "ab", "B", "b", "\u00e9", "a\u00e9", "aa", "Z", "z0", "z", "\U0001f600", "ba", "a b", "_", "0"]


@pytest.mark.parametrize("size", [0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 40])
def test_dicts_of_any_size_and_key_order_come_back_in_byte_order(runtime, echo, size):
    keys = (ODD_KEYS + [f"k{i:02}" for i in range(size)])[:size]
    for order_name, ordered in key_orders(keys).items():
        inputs = {key: {"at": i, "nested": {k: k for k in reversed(ordered[: i % 7])}} for i, key in enumerate(ordered)}
        got = runtime.execute(echo, inputs)["results"]["n"]
        assert got == inputs, order_name
        by_bytes = sorted(inputs, key=lambda k: k.encode())
        assert list(got) == by_bytes, order_name
        assert [list(got[k]["nested"]) for k in by_bytes] == \
            [sorted(inputs[k]["nested"], key=lambda t: t.encode()) for k in by_bytes], order_name


@pytest.mark.parametrize("size", [2, 6, 7, 8, 15, 16, 30])
@pytest.mark.parametrize("entry", ["runtime", "registry"])
def test_keys_with_equal_texts_keep_the_later_value(runtime, echo, registry, entry, size):
    # A str subclass can make a dict hold one text twice; the run sees one key with the value
    # that came later in the dict, whatever the size of the dict.
    run = (lambda d: runtime.execute(echo, d)["results"]["n"]) if entry == "runtime" else \
        (lambda d: registry.execute("echo", runtime, d)["results"]["n"])
    inputs = {f"k{i:02}": i for i in range(size - 2)}
    inputs[DistinctStr("dup")] = "first"
    inputs[DistinctStr("dup")] = "second"
    assert len(inputs) == size
    expected = {f"k{i:02}": i for i in range(size - 2)} | {"dup": "second"}
    assert run(inputs) == expected
    assert run({"outer": inputs})["outer"] == expected

