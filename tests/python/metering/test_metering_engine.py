"""MeteringEngine: count-once recording, roll-ups per tenant and window, and the
argument conversions (granularity, timestamps, metadata)."""

import datetime as dt

import pytest

from rudivir._rudivir import MeteringEngine

UTC = dt.timezone.utc
T = "2026-01-15T10:30:00Z"


def record(engine, event_id="evt-1", quantity=1500, unit="tokens", tenant="tenant-acme",
           meter="llm.tokens", timestamp=T, **kw):
    return engine.record(tenant, event_id, meter, quantity, unit, timestamp, **kw)


def test_counts_once_and_rolls_up():
    engine = MeteringEngine()
    assert record(engine) == "counted"
    assert record(engine) == "duplicate"
    assert engine.rollup("tenant-acme", "2026-01-15T10:59:59Z") == [
        {"meter": "llm.tokens", "quantity": 1500, "unit": "tokens"}]
    # Any changed field is another event, even the quantity alone.
    assert record(engine, quantity=1501) == "counted"
    # The first counted unit stays.
    assert record(engine, event_id="evt-2", quantity=1, unit="credits") == "counted"
    row = engine.rollup("tenant-acme", T)[0]
    assert (row["quantity"], row["unit"]) == (3002, "tokens")
    assert list(row) == ["meter", "quantity", "unit"]


def test_metadata_is_part_of_the_event():
    engine = MeteringEngine()
    assert record(engine) == "counted"
    assert record(engine, metadata={"region": "eu"}) == "counted"
    assert record(engine, metadata={"region": "eu"}) == "duplicate"
    assert record(engine, metadata=None) == "duplicate"


def test_windows_and_granularity():
    hourly = MeteringEngine()
    record(hourly, event_id="a", timestamp="2026-01-15T10:59:59Z")
    record(hourly, event_id="b", timestamp="2026-01-15T11:00:00Z", quantity=7)
    assert hourly.rollup("tenant-acme", "2026-01-15T10:00:00Z")[0]["quantity"] == 1500
    assert hourly.rollup("tenant-acme", "2026-01-15T11:30:00Z")[0]["quantity"] == 7
    # A day window never matches the counters of an hour engine.
    assert hourly.rollup("tenant-acme", T, granularity="day") == []
    assert hourly.rollup("tenant-acme", T, "DAY") == []

    daily = MeteringEngine("Day")
    record(daily, event_id="a", timestamp="2026-01-15T00:00:00Z")
    record(daily, event_id="b", timestamp="2026-01-15T23:59:59.999Z", quantity=7)
    record(daily, event_id="c", timestamp="2026-01-16T00:00:00Z", quantity=100)
    assert daily.rollup("tenant-acme", "2026-01-15T12:00:00+05:00")[0]["quantity"] == 1507
    assert (daily.granularity, repr(daily)) == ("day", "MeteringEngine(granularity='day')")
    assert MeteringEngine("HOUR").granularity == "hour"
    assert repr(MeteringEngine()) == "MeteringEngine(granularity='hour')"


@pytest.mark.parametrize("name, message", [
    (" hour", 'invalid metering granularity " hour": expected \'hour\' or \'day\''),
    ("Weekly", 'invalid metering granularity "weekly": expected \'hour\' or \'day\''),
    ('a"b\n', 'invalid metering granularity "a\\"b\\n": expected \'hour\' or \'day\''),
])
def test_unknown_granularity(name, message):
    with pytest.raises(ValueError) as info:
        MeteringEngine(name)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        MeteringEngine().rollup("t", T, granularity=name)
    assert str(info.value) == message


def test_granularity_none_is_refused_by_the_constructor_only():
    with pytest.raises(TypeError):
        MeteringEngine(None)
    assert MeteringEngine().rollup("t", T, None) == []


def test_totals_saturate_and_sort():
    engine = MeteringEngine()
    for i, (meter, q) in enumerate([("b.y", 1), ("a.x", 2), ("b", 3), ("zero", -5), ("zero", 5)]):
        record(engine, event_id=f"e{i}", meter=meter, quantity=q)
    rows = engine.rollup("tenant-acme", T)
    assert [r["meter"] for r in rows] == ["a.x", "b", "b.y", "zero"]
    assert rows[-1]["quantity"] == 0
    big = 2**63 - 1
    record(engine, event_id="max", meter="m", quantity=big)
    record(engine, event_id="more", meter="m", quantity=10)
    record(engine, event_id="min1", meter="n", quantity=-2**63)
    record(engine, event_id="min2", meter="n", quantity=-1)
    by_meter = {r["meter"]: r["quantity"] for r in engine.rollup("tenant-acme", T)}
    assert by_meter["m"] == big and by_meter["n"] == -2**63
    with pytest.raises(OverflowError):
        record(engine, event_id="x", quantity=2**63)


@pytest.mark.parametrize("field, value, message", [
    ("tenant", "", "usage event rejected: tenant_id must be a non-empty, non-whitespace value"),
    ("tenant", "  \t", "usage event rejected: tenant_id must be a non-empty, non-whitespace value"),
    ("tenant", "a:b", "usage event rejected: tenant_id must not contain ':' or control characters"),
    ("event_id", " ", "usage event rejected: event_id must be a non-empty, non-whitespace value"),
    ("meter", "m\x01", "usage event rejected: meter must not contain ':' or control characters"),
    ("unit", "", "usage event rejected: unit must be a non-empty, non-whitespace value"),
])
def test_invalid_events_count_nothing(field, value, message):
    engine = MeteringEngine()
    with pytest.raises(ValueError) as info:
        record(engine, **{field: value})
    assert str(info.value) == message
    assert engine.rollup("tenant-acme", T) == []


def test_emptiness_is_checked_before_reserved_characters():
    with pytest.raises(ValueError, match="unit must be a non-empty"):
        record(MeteringEngine(), tenant="a:b", unit="")


def test_tenants_are_separate():
    engine = MeteringEngine()
    record(engine, tenant="t1", quantity=1)
    record(engine, tenant="t2", quantity=2)
    assert engine.rollup("t1", T)[0]["quantity"] == 1
    assert engine.rollup("t2", T)[0]["quantity"] == 2
    assert engine.rollup("t3", T) == []


def test_timestamp_forms():
    engine = MeteringEngine()
    assert record(engine, event_id="naive", timestamp=dt.datetime(2026, 1, 15, 10, 30)) == "counted"
    # The same instant, as aware date-time, text with offset and text in UTC.
    plus2 = dt.timezone(dt.timedelta(hours=2))
    assert record(engine, event_id="naive", timestamp=dt.datetime(2026, 1, 15, 12, 30, tzinfo=plus2)) == "duplicate"
    assert record(engine, event_id="naive", timestamp="2026-01-15T12:30:00+02:00") == "duplicate"
    assert record(engine, event_id="naive", timestamp=dt.datetime(2026, 1, 15, 10, 30, tzinfo=UTC)) == "duplicate"
    # Fractions of a naive date-time are kept.
    assert record(engine, event_id="frac", timestamp=dt.datetime(2026, 1, 15, 10, 0, 0, 5)) == "counted"


class NoIso:
    pass


class BadIso:
    def isoformat(self):
        raise KeyError("boom")


class IntIso:
    def isoformat(self):
        return 5


@pytest.mark.parametrize("timestamp, message", [
    ("2026-01-15T10:30:00", "timestamp is not a valid RFC 3339 datetime: premature end of input"),
    ("yesterday", "timestamp is not a valid RFC 3339 datetime: input contains invalid characters"),
    # Beyond the engine's clock a window would be silently wrong; such instants are refused.
    ("9999-12-31T00:00:00Z", "timestamp is not a valid RFC 3339 datetime: input is out of range"),
    (dt.datetime(9999, 1, 1), 'datetime.isoformat() "9999-01-01T00:00:00" is not a parseable timestamp'),
    (NoIso(), "timestamp must be a datetime or an RFC 3339 string"),
    (BadIso(), "timestamp must be a datetime or an RFC 3339 string"),
    (12345, "timestamp must be a datetime or an RFC 3339 string"),
    (IntIso(), "timestamp.isoformat() did not return a string; pass a datetime or an RFC 3339 str"),
    (dt.date(2026, 1, 15), 'datetime.isoformat() "2026-01-15" is not a parseable timestamp'),
])
def test_bad_timestamps(timestamp, message):
    engine = MeteringEngine()
    with pytest.raises(ValueError) as info:
        record(engine, timestamp=timestamp)
    assert str(info.value) == message
    assert engine.rollup("tenant-acme", T) == []


@pytest.mark.parametrize("metadata, error, message", [
    ({"region": 1}, ValueError, 'metering metadata value for key "region" must be a string'),
    ({1: "x"}, ValueError, "metering metadata keys must be strings"),
    ({"ok": "x", "bad": None}, ValueError, 'metering metadata value for key "bad" must be a string'),
    (["region"], TypeError, None),
    ("region", TypeError, None),
])
def test_bad_metadata(metadata, error, message):
    engine = MeteringEngine()
    with pytest.raises(error) as info:
        record(engine, metadata=metadata)
    if message:
        assert str(info.value) == message
    else:
        assert "metadata" in "".join(getattr(info.value, "__notes__", []))
    assert engine.rollup("tenant-acme", T) == []


def test_wrong_argument_types_name_the_argument():
    engine = MeteringEngine()
    for kw in ({"tenant": 1}, {"quantity": "5"}, {"quantity": 1.5}, {"unit": b"x"}):
        with pytest.raises(TypeError) as info:
            record(engine, **kw)
        name = {"tenant": "tenant_id"}.get(next(iter(kw)), next(iter(kw)))
        assert f"'{name}'" in "".join(info.value.__notes__)


def test_keyword_arguments_and_signatures():
    import inspect
    engine = MeteringEngine(granularity="day")
    assert engine.record(tenant_id="t", event_id="e", meter="m", quantity=1, unit="u",
                         timestamp=T, metadata={"k": "v"}) == "counted"
    assert str(inspect.signature(MeteringEngine.record)) == (
        "(self, tenant_id, event_id, meter, quantity, unit, timestamp, metadata=None)")
    assert MeteringEngine.record.__doc__.startswith("Record one usage event: validate, dedup, then count-once.")
    assert MeteringEngine.rollup.__doc__.startswith(
        "Roll up every counted meter total for one ``(tenant, period)`` window.")
    assert MeteringEngine.__doc__.startswith("A tenant-dimensioned usage-metering engine (count-once + rollup).")
    with pytest.raises(AttributeError):
        engine.granularity = "hour"
