"""OutputSchema, ResponseSchema and ResponseFormat: strict conversion, validation against the
python3-jsonschema oracle for the keywords both check, and the fixed texts."""
import json

import pytest

from rudivir import _rudivir

OutputSchema = _rudivir.OutputSchema
ResponseSchema = _rudivir.ResponseSchema
ResponseFormat = _rudivir.ResponseFormat

PERSON = {"type": "object", "required": ["name"], "properties": {"name": {"type": "string"}}}


def test_validation_messages():
    schema = OutputSchema(PERSON)
    assert schema.validate({"name": "Ada"}) is True
    cases = [
        ({"name": 42}, '.name: expected type "string", got "integer"'),
        ({}, '.name: required field "name" is missing'),
        ("x", '(root): expected type "object", got "string"'),
    ]
    for data, record in cases:
        with pytest.raises(ValueError) as info:
            schema.validate(data)
        assert str(info.value) == "schema validation failed: " + record


def test_records_are_joined_in_walk_order():
    schema = OutputSchema({"type": "object", "required": ["a", "b"],
                           "properties": {"c": {"type": "array", "items": {"type": "integer"}}}})
    with pytest.raises(ValueError) as info:
        schema.validate({"c": [1, 2.5, "x"]})
    assert str(info.value) == ('schema validation failed: .a: required field "a" is missing; '
                               '.b: required field "b" is missing; .c[1]: expected type "integer", got "number"; '
                               '.c[2]: expected type "integer", got "string"')


def test_number_and_integer_kinds():
    for data, number_ok, integer_ok in [(3, True, True), (3.0, True, True), (3.5, True, False)]:
        assert OutputSchema({"type": "number"}).validate(data) is number_ok
        if integer_ok:
            assert OutputSchema({"type": "integer"}).validate(data)
        else:
            with pytest.raises(ValueError):
                OutputSchema({"type": "integer"}).validate(data)


ORACLE_SCHEMAS = [
    PERSON,
    {"type": "array", "items": {"type": "object", "required": ["id"], "properties": {"id": {"type": "integer"}}}},
    {"type": "object", "properties": {"tags": {"type": "array", "items": {"type": "string"}},
                                      "ok": {"type": "boolean"}, "none": {"type": "null"}}},
]
ORACLE_DATA = [
    {"name": "Ada"}, {"name": None}, {}, [], [{"id": 1}, {"id": "2"}], [{"x": 1}], {"tags": ["a", 3]},
    {"ok": 1}, {"ok": True, "none": None}, {"none": 0}, "text", 7, None, {"tags": []}, [{"id": 2.0}],
]


def test_validate_agrees_with_jsonschema():
    jsonschema = pytest.importorskip("jsonschema")
    for schema in ORACLE_SCHEMAS:
        validator = jsonschema.Draft7Validator(schema)
        for data in ORACLE_DATA:
            expected = validator.is_valid(data)
            try:
                got = OutputSchema(schema).validate(data)
            except ValueError:
                got = False
            assert got == expected, (schema, data)


def test_conversion_refusals():
    with pytest.raises(TypeError) as info:
        OutputSchema({1, 2})
    assert str(info.value) == "cannot convert set to JSON value"
    with pytest.raises(TypeError) as info:
        OutputSchema({"type": ("object",)})
    assert str(info.value) == "cannot convert tuple to JSON value"
    with pytest.raises(ValueError) as info:
        OutputSchema({"x": float("nan")})
    assert str(info.value) == "float value NaN cannot be represented in JSON"
    with pytest.raises(TypeError):
        OutputSchema(PERSON).validate({"name": b"x"})


def test_null_schema_and_from_json():
    anything = OutputSchema(None)
    assert anything.to_dict() is None and anything.validate({"any": [1, "thing"]})
    assert OutputSchema.from_json("[1, 2]").to_dict() == [1, 2]
    with pytest.raises(ValueError) as info:
        OutputSchema.from_json('{"type": ')
    assert str(info.value).startswith("invalid JSON schema: ") and "line 1" in str(info.value)
    assert OutputSchema.from_json(json.dumps(PERSON)).to_dict() == PERSON


def test_repr_cut_at_sixty_bytes():
    # {"k":"…"} is 8 bytes of framing.
    exact = OutputSchema({"k": "x" * 52})
    assert repr(exact) == 'OutputSchema({"k":"' + "x" * 52 + '"})'
    longer = OutputSchema({"k": "x" * 53})
    assert repr(longer) == 'OutputSchema({"k":"' + "x" * 53 + '"...)'
    assert repr(OutputSchema({"b": 1, "a": 2})) == 'OutputSchema({"a":2,"b":1})'
    # A two-byte character straddling byte 60 is left out whole.
    split = repr(OutputSchema({"k": "x" * 53 + "é"}))
    assert split == 'OutputSchema({"k":"' + "x" * 53 + '...)'


def test_response_schema_and_format():
    person = ResponseSchema.from_schema("Person", PERSON)
    assert repr(person) == "ResponseSchema(name=Person)"
    assert repr(person.into_response_format(strict=True)) == "ResponseFormat.json_schema(name=Person, strict=true)"
    assert repr(person.into_response_format()) == "ResponseFormat.json_schema(name=Person, strict=false)"
    assert repr(ResponseFormat.json_object()) == "ResponseFormat.json_object()"
    assert repr(ResponseFormat.json_schema("Person", PERSON, True)) == "ResponseFormat.json_schema(name=Person, strict=true)"
    hint = ResponseSchema.from_schema("S", {"b": 1, "a": 2}).system_prompt_hint()
    assert hint == 'You must respond with valid JSON matching this schema:\n```json\n{\n  "a": 2,\n  "b": 1\n}\n```'
    for cls in (ResponseSchema, ResponseFormat):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        ResponseFormat.json_schema("n", PERSON, strict="yes")
