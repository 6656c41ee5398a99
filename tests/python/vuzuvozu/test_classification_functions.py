"""The record classification functions, which mask as the read path does for this
thread's clearance."""

import hashlib
import re

import pytest

from rudivir import _rudivir as rv

DC = rv.DataClassification
MS = rv.MaskingStrategy


def model(key_classification=None):
    m = rv.ModelDefinition("Person", "people")
    m.field("id", rv.FieldType.text(), primary_key=True, classification=key_classification)
    m.field("name", rv.FieldType.text())
    m.field("card", rv.FieldType.text(), classification=DC.pii(), masking=MS.none_())
    m.field("phone", rv.FieldType.text(), classification=DC.sensitive(), masking=MS.last_four())
    return m


RECORD = {"phone": "5551234567", "name": "Ada", "id": "p-1", "card": "4111", "extra": 7}


@pytest.mark.parametrize(
    "clearance, expected",
    [
        (None, {"card": "[REDACTED]", "extra": 7, "id": "p-1", "name": "[REDACTED]", "phone": "******4567"}),
        (DC.internal(), {"card": "[REDACTED]", "extra": 7, "id": "p-1", "name": "[REDACTED]", "phone": "******4567"}),
        (DC.pii(), {"card": "4111", "extra": 7, "id": "p-1", "name": "[REDACTED]", "phone": "5551234567"}),
        (DC.highly_confidential(), dict(sorted(RECORD.items()))),
    ],
)
def test_apply_read_classification(clearance, expected):
    if clearance is not None:
        rv.set_caller_clearance(clearance)
    out = rv.apply_read_classification(model(), RECORD)
    assert out == expected and list(out) == sorted(RECORD)
    assert RECORD["name"] == "Ada"


@pytest.mark.parametrize(
    "value, level, strategy, clearance, expected",
    [
        (12345, DC.pii(), MS.last_four(), None, "*2345"),
        (12345, DC.pii(), MS.last_four(), DC.pii(), 12345),
        ("abc", DC.sensitive(), MS.last_four(), None, "abc"),
        ("secret", DC.pii(), MS.none_(), None, "secret"),
        ("secret", DC.pii(), None, None, "[REDACTED]"),
        # Non-text values mask their display text.
        ([1, 2], DC.gdpr(), MS.hash(), DC.internal(), hashlib.sha256(b"[1, 2]").hexdigest()),
        ("open", DC.public(), MS.redact(), None, "open"),
        # Values take the framework's conversion: a tuple is a list, a huge int its text.
        ((1, 2), DC.public(), None, None, [1, 2]),
        ((1, 2), DC.gdpr(), MS.hash(), DC.internal(), hashlib.sha256(b"[1, 2]").hexdigest()),
        (2**70, DC.public(), None, None, "1180591620717411303424"),
    ],
)
def test_mask_value(value, level, strategy, clearance, expected):
    if clearance is not None:
        rv.set_caller_clearance(clearance)
    assert rv.mask_value(value, level, strategy) == expected


def test_apply_read_classification_converts_as_the_framework_does():
    import datetime

    out = rv.apply_read_classification(model(), {"id": "p-1", "b": (1, (2, "x")), "n": 2**70,
                                                 "d": datetime.date(2024, 5, 6)})
    assert out == {"id": "p-1", "b": [1, [2, "x"]], "n": "1180591620717411303424", "d": "2024-05-06"}


def test_apply_classification_to_record():
    out = rv.apply_classification_to_record(
        {"b": "keep", "a": "4111111111111234"}, {"a": (DC.pii(), MS.last_four()), "zz": (DC.gdpr(), None)}
    )
    assert out == {"a": "************1234", "b": "keep"}
    with pytest.raises(TypeError, match=r"must be a 2-tuple of \(DataClassification, MaskingStrategy\); got a 3-tuple"):
        rv.apply_classification_to_record({}, {"a": (DC.pii(), None, None)})
    with pytest.raises(TypeError, match=r"must be a \(DataClassification, MaskingStrategy\) tuple"):
        rv.apply_classification_to_record({}, {"a": [DC.pii(), None]})
    with pytest.raises(TypeError):
        rv.apply_classification_to_record({}, {"a": (3, None)})
    with pytest.raises(TypeError):
        rv.apply_classification_to_record([], {})


def test_format_record_id_for_event():
    assert rv.format_record_id_for_event(model()) == "<missing>"
    assert rv.format_record_id_for_event(model(), 42) == "42"
    assert rv.format_record_id_for_event(model(), "p-1") == "p-1"
    hidden = rv.format_record_id_for_event(model(DC.pii()), "p-1")
    assert re.fullmatch(r"sha256:[0-9a-f]{8}", hidden)
    assert hidden == rv.format_record_id_for_event(model(DC.pii()), "p-1")
    with pytest.raises(TypeError):
        rv.format_record_id_for_event("Person", 1)
