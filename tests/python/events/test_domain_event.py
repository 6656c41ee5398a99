"""DomainEvent: defaults, immutable copies, UUID arguments, tenant topics, payloads."""

import math
import re

import pytest

from rudivir._rudivir import DomainEvent

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TS_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
ID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"


def test_new_event_defaults():
    e = DomainEvent("order.created", "orders", "api")
    assert UUID_RE.match(e.id)
    assert e.correlation_id == e.id
    assert e.causation_id is None
    assert e.schema_version == 1
    assert e.payload == {} and e.metadata == {}
    assert (e.event_type, e.topic, e.actor) == ("order.created", "orders", "api")
    assert TS_RE.match(e.timestamp), e.timestamp
    assert DomainEvent("", "", "").id != e.id


def test_repr_and_str():
    e = DomainEvent("order.created", "orders", "api")
    text = repr(e)
    assert text == str(e)
    assert text == f"DomainEvent(id={e.id}, type=order.created, topic=orders, actor=api)"


@pytest.mark.parametrize("given", [
    ID,
    ID.upper(),
    ID.replace("-", ""),
    "{" + ID.upper() + "}",
    "urn:uuid:" + ID,
])
def test_correlation_and_causation_accept_every_uuid_form(given):
    source = DomainEvent("t", "topic", "a")
    correlated = source.with_correlation(given)
    caused = source.with_causation(given)
    assert correlated.correlation_id == ID
    assert caused.causation_id == ID
    # Copies keep the source's identity; the source is unchanged.
    for copy in (correlated, caused):
        assert (copy.id, copy.timestamp, copy.schema_version) == (source.id, source.timestamp, 1)
    assert source.correlation_id == source.id and source.causation_id is None
    assert caused.correlation_id == source.id


@pytest.mark.parametrize("text, why", [
    ("xyz", "invalid character: found `x` at 0"),
    ("abc", "invalid length: found 3"),
    ("", "invalid length: found 0"),
    ("0" * 46, "invalid length: found 46"),
    ("0" * 36, "invalid group count: expected 5, found 1"),
    ("0" * 31, "invalid length: found 31"),
    ("1234-5678", "invalid group count: expected 5, found 2"),
    ("6ba7b810-9dad-41d1-80b4-00c04fd430c8-", "invalid group count: expected 5, found 6"),
    ("6ba7b8100-9dad-41d1-80b4-00c04fd430c", "invalid group length in group 0: expected 8, found 9"),
    ("6ba7b810-9dad-41d1-80b-400c04fd430c8", "invalid group length in group 3: expected 4, found 3"),
    ("6ba7b810-9dad-41d1-80b4-00c04fd430cg", "invalid character: found `g` at 35"),
    ("6ba7b810-9dad-41d1-é0b4-00c04fd430c8", "invalid character: found `é` at 19"),
    ("{6ba7b810-9dad-41d1-80b4-00c04fd430cz}", "invalid character: found `z` at 36"),
])
def test_invalid_uuid_texts(text, why):
    e = DomainEvent("t", "topic", "a")
    with pytest.raises(ValueError) as err:
        e.with_correlation(text)
    assert str(err.value) == "invalid UUID: " + why
    with pytest.raises(ValueError, match="^invalid UUID: "):
        e.with_causation(text)
    assert e.correlation_id == e.id


def test_with_metadata_replaces_and_leaves_source_alone():
    source = DomainEvent("t", "topic", "a")
    e = source.with_metadata("k", "1").with_metadata("k", "2").with_metadata("a", "x")
    assert e.metadata == {"a": "x", "k": "2"}
    assert list(e.metadata) == ["a", "k"]
    assert source.metadata == {}


@pytest.mark.parametrize("tenant, event_type, topic", [
    ("acme", "order.created", "acme:order.created"),
    ("a:b", "x", "a%3Ab:x"),
    ("a%3Ab", "x", "a%253Ab:x"),
    ("50%", "x", "50%25:x"),
    ("t", "a:b", "t:a:b"),
    (ID, "x", ID + ":x"),
])
def test_tenant_topic(tenant, event_type, topic):
    assert DomainEvent.tenant_topic(tenant, event_type) == topic


def test_payload_conversion():
    e = DomainEvent("t", "topic", "a", {"b": 1, "a": (1, 2), "c": math.nan,
                                        "d": [True, None, 1.5, {"z": b"x"}], "e": math.inf})
    assert list(e.payload) == ["a", "b", "c", "d", "e"]
    assert e.payload == {"a": "(1, 2)", "b": 1, "c": None, "d": [True, None, 1.5, {"z": "b'x'"}], "e": None}
    assert e.payload["d"][0] is True


def test_payload_errors():
    with pytest.raises(OverflowError):
        DomainEvent("t", "topic", "a", {"n": 2**63})
    with pytest.raises(TypeError):
        DomainEvent("t", "topic", "a", {1: "x"})
    with pytest.raises(TypeError):
        DomainEvent("t", "topic", "a", [1, 2])


def test_returned_and_given_dicts_are_copies():
    given = {"k": [1]}
    e = DomainEvent("t", "topic", "a", given).with_metadata("m", "v")
    given["k"].append(2)
    given["new"] = 1
    e.payload["k"].append(3)
    e.metadata["m"] = "changed"
    assert e.payload == {"k": [1]}
    assert e.metadata == {"m": "v"}


@pytest.mark.parametrize("call", [
    lambda: DomainEvent(1, "topic", "a"),
    lambda: DomainEvent("t", None, "a"),
    lambda: DomainEvent("t", "topic", b"a"),
    lambda: DomainEvent("t", "topic", "a").with_correlation(None),
    lambda: DomainEvent("t", "topic", "a").with_metadata("k", 1),
    lambda: DomainEvent.tenant_topic("t", 1),
])
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_str_subclasses_and_keywords():
    class S(str):
        pass

    e = DomainEvent(event_type=S("t"), topic=S("p"), actor="a", payload=None)
    assert (e.event_type, e.topic) == ("t", "p")


def test_read_only():
    e = DomainEvent("t", "topic", "a")
    with pytest.raises(AttributeError):
        e.topic = "other"
