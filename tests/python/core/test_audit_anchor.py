"""AuditAnchor: canonical JSON reading and writing, hash verification, repr."""

import hashlib
import inspect
import json

import pytest

from rudivir._rudivir import AuditAnchor

GENESIS = "0" * 64
FIELDS = ["anchor_id", "sequence", "previous_hash", "agent_id", "action", "verification_level",
          "envelope_id", "result", "timestamp", "metadata"]


def base_input(**changes):
    fields = {
        "anchor_id": "a-1",
        "sequence": 7,
        "previous_hash": GENESIS,
        "agent_id": "agent-1",
        "action": "read",
        "verification_level": "AUTO_APPROVED",
        "envelope_id": "",
        "result": "success",
        "timestamp": "2024-01-01T00:00:00.000000+00:00",
    }
    fields.update(changes)
    return fields


def preimage(fields):
    text = ":".join(str(fields[name]) for name in FIELDS[:-1])
    metadata = fields.get("metadata")
    if metadata is not None:
        text += ":" + json.dumps(metadata, sort_keys=True, separators=(",", ":"))
    return text


def anchor_text(fields, hash_=None):
    if hash_ is None:
        hash_ = hashlib.sha256(preimage(fields).encode()).hexdigest()
    return json.dumps({"input": fields, "hash": hash_})


# Fixed vectors shared with the other SDKs.
@pytest.mark.parametrize(
    "metadata, expected",
    [
        (None, "c7459a2f02f268f0ee3e1f7d3cc7363b3a405237439557acd25f4671cca73f83"),
        ({"k": "v"}, "e002137bbb93a70d76011d5a787439003f2da2ea678eb53e41a5da08ad757eac"),
    ],
)
def test_conformance_vectors(metadata, expected):
    fields = base_input(metadata=metadata)
    assert hashlib.sha256(preimage(fields).encode()).hexdigest() == expected
    anchor = AuditAnchor.from_json(anchor_text(fields, expected))
    assert anchor.verify_hash() is True
    assert anchor.hash == expected


@pytest.mark.parametrize(
    "changes",
    [
        {},
        {"metadata": {}},
        {"metadata": {"b": [1, 2.5, None], "a": {"z": True, "y": "é"}}},
        {"sequence": 2**64 - 1, "envelope_id": "env-9", "action": "write:all"},
        {"metadata": {"max": 2**64 - 1, "min": -2**63, "n": [2**63, 1.5]}},
    ],
)
def test_verify_hash_of_computed_anchors(changes):
    fields = base_input(**changes)
    assert AuditAnchor.from_json(anchor_text(fields)).verify_hash() is True


def test_round_trip_and_canonical_form():
    fields = base_input(metadata={"k": "v"})
    text = anchor_text(fields)
    anchor = AuditAnchor.from_json(text)
    canonical = anchor.to_json()
    assert " " not in canonical
    parsed = json.loads(canonical)
    assert list(parsed) == ["input", "hash"]
    assert list(parsed["input"]) == FIELDS
    assert parsed["input"] == fields
    again = AuditAnchor.from_json(canonical)
    assert again.to_json() == canonical
    for name in FIELDS[:-1] + ["hash"]:
        assert getattr(again, name) == getattr(anchor, name)
    assert anchor.sequence == 7 and isinstance(anchor.sequence, int)
    assert anchor.metadata_json() == '{"k":"v"}'


def test_unsigned_metadata_integers_are_kept_exactly():
    fields = base_input(metadata={"big": 18446744073709551615, "nested": {"x": [2**63]}})
    anchor = AuditAnchor.from_json(anchor_text(fields))
    assert anchor.metadata_json() == '{"big":18446744073709551615,"nested":{"x":[9223372036854775808]}}'
    assert json.loads(anchor.to_json())["input"]["metadata"] == fields["metadata"]
    again = AuditAnchor.from_json(anchor.to_json())
    assert again.to_json() == anchor.to_json()
    assert again.verify_hash() is True


def test_array_forms():
    fields = base_input()
    values = [fields[name] for name in FIELDS[:-1]] + [None]
    h = hashlib.sha256(preimage(fields).encode()).hexdigest()
    anchor = AuditAnchor.from_json(json.dumps([values, h]))
    assert anchor.verify_hash() is True
    assert anchor.to_json() == AuditAnchor.from_json(anchor_text(fields, h)).to_json()


def test_absent_and_null_metadata_are_the_same_and_empty_object_differs():
    absent = AuditAnchor.from_json(anchor_text(base_input(), "h"))
    null = AuditAnchor.from_json(anchor_text(base_input(metadata=None), "h"))
    empty = AuditAnchor.from_json(anchor_text(base_input(metadata={}), "h"))
    assert absent.to_json() == null.to_json()
    assert '"metadata":null' in absent.to_json()
    assert absent.metadata_json() == "null"
    assert empty.metadata_json() == "{}"
    assert preimage(base_input(metadata={})).endswith(":{}")
    assert AuditAnchor.from_json(anchor_text(base_input(metadata={}))).verify_hash()
    with pytest.raises(ValueError):
        AuditAnchor.from_json(anchor_text(base_input(metadata={}), AuditAnchor.from_json(
            anchor_text(base_input())).hash)).verify_hash()


def test_hash_mismatch():
    fields = base_input(anchor_id='id "q"\\')
    good = hashlib.sha256(preimage(fields).encode()).hexdigest()
    for stored in ["0" * 64, good.upper(), good[:-1]]:
        anchor = AuditAnchor.from_json(anchor_text(fields, stored))  # parsing never checks
        with pytest.raises(ValueError) as info:
            anchor.verify_hash()
        assert str(info.value) == (
            'AuditAnchor hash mismatch for anchor_id="id \\"q\\"\\\\" sequence=7 — stored hash does not '
            "match sha256(canonical_input(input))"
        )


@pytest.mark.parametrize(
    "metadata, kind",
    [([1], "array"), (True, "boolean"), (3, "number"), ("x", "string")],
)
def test_metadata_shape_rejected(metadata, kind):
    anchor = AuditAnchor.from_json(anchor_text(base_input(metadata=metadata), "h"))
    assert anchor.metadata_json() == json.dumps(metadata, separators=(",", ":"))
    with pytest.raises(ValueError) as info:
        anchor.verify_hash()
    assert str(info.value) == (
        f"AuditAnchor canonical-input shape rejected: vector a-1: metadata must be null or a JSON "
        f"object, found {kind}"
    )


def without(name):
    fields = base_input()
    del fields[name]
    return fields


@pytest.mark.parametrize(
    "text, fragment",
    [
        (anchor_text(without("timestamp"), "h"), "missing field `timestamp`"),
        (anchor_text(without("anchor_id"), "h"), "missing field `anchor_id`"),
        (json.dumps({"input": base_input()}), "missing field `hash`"),
        (json.dumps({"hash": "h"}), "missing field `input`"),
        (json.dumps({"input": base_input(), "hash": "h", "note": 1}),
         "unknown field `note`, expected `input` or `hash`"),
        ('{"input": {"anchor_id": "a", "anchor_id": "b"}, "hash": "h"}', "duplicate field `anchor_id`"),
        (anchor_text(base_input(sequence=-1), "h"), "sequence"),
        (anchor_text(base_input(sequence=1.5), "h"), "sequence"),
        (anchor_text(base_input(sequence=2**64), "h"), "sequence"),
        (anchor_text(base_input(action=3), "h"), "a string"),
        (anchor_text(base_input(), "h") + " x", "trailing characters"),
        ("", "EOF while parsing a value"),
        ("[]", "invalid length 0"),
        ("42", "invalid type"),
    ],
)
def test_from_json_errors(text, fragment):
    with pytest.raises(ValueError) as info:
        AuditAnchor.from_json(text)
    message = str(info.value)
    assert message.startswith("invalid AuditAnchor JSON: ")
    if fragment != "sequence":
        assert fragment in message
    assert " at line " in message or fragment == "invalid length 0"


def test_sequence_errors_name_the_kind():
    for value, found in [(-1, "integer `-1`"), (1.5, "floating point `1.5`")]:
        with pytest.raises(ValueError) as info:
            AuditAnchor.from_json(anchor_text(base_input(sequence=value), "h"))
        assert found in str(info.value)


def test_unknown_member_inside_input_is_ignored():
    fields = base_input()
    fields["note"] = {"nested": [1]}
    anchor = AuditAnchor.from_json(anchor_text(fields, "h"))
    assert "note" not in anchor.to_json()


def test_from_json_type_error():
    with pytest.raises(TypeError) as info:
        AuditAnchor.from_json(b"{}")
    assert info.value.__notes__ == ["while processing 'json_str'"]


@pytest.mark.parametrize(
    "hash_, shown",
    [
        ("c7459a2f02f268f0ee3e1f7d3cc7363b3a405237439557acd25f4671cca73f83", "c7459a2f…"),
        ("abc", "…"),
        ("abcdefgh", "abcdefgh…"),
        ("abcdefgéz", "…"),  # the eighth byte is inside "é"
        ("abcdefghé", "abcdefgh…"),
    ],
)
def test_repr(hash_, shown):
    anchor = AuditAnchor.from_json(anchor_text(base_input(action="write"), hash_))
    assert repr(anchor) == f"AuditAnchor(seq=7, action='write', hash='{shown}')"


def test_no_constructor_and_docs():
    with pytest.raises(TypeError):
        AuditAnchor()
    assert AuditAnchor.__doc__.startswith(
        "A canonical-anchor audit entry — the cross-SDK form of a single anchor in\nthe ZELK audit chain.")
    assert AuditAnchor.sequence.__doc__ == "Monotonic sequence number within the chain."
    assert AuditAnchor.anchor_id.__doc__ == "Anchor identifier."
    assert str(inspect.signature(AuditAnchor.from_json)) == "(json_str)"
    assert str(inspect.signature(AuditAnchor.verify_hash)) == "(self)"
    anchor = AuditAnchor.from_json(anchor_text(base_input(), "h"))
    with pytest.raises(AttributeError):
        anchor.action = "x"
