import copy
import hashlib
import json

import pytest

from rudivir import _rudivir as r


def refused(text):
    with pytest.raises(r.A2AConformanceError) as caught:
        r.a2a_conformance_validate_vectors_json(text)
    return caught.value.kind, str(caught.value)


def dumped(doc):
    return json.dumps(doc, indent=2)


@pytest.fixture
def catalogue():
    return json.loads(r.a2a_conformance_vectors_json())


def test_builtin_catalogue_validates_and_its_digest():
    text = r.a2a_conformance_vectors_json()
    assert r.a2a_conformance_validate_vectors_json(text) is None
    digest = r.a2a_conformance_vectors_sha256()
    assert digest == hashlib.sha256(text.encode()).hexdigest() and len(digest) == 64
    assert text.endswith("}\n")
    doc = json.loads(text)
    assert [c["case_id"] for c in doc["cases"]] == [
        "DM-SERIAL-004/empty-message", "DM-SERIAL-004/empty-artifact", "DM-SERIAL-004/valid-message"]
    assert len(doc["coverage"]["registry_requirement_ids"]) == 129
    assert len(doc["coverage"]["jsonrpc_requirement_ids"]) == 106
    # The cases say what the validators do.
    for case in doc["cases"]:
        (action,) = case["actions"]
        validate = {"validate_message": r.a2a_validate_message,
                    "validate_artifact": r.a2a_validate_artifact}[action["operation"]]
        if action["expected"] == "accepted":
            assert validate(action["input"]) is None
        else:
            with pytest.raises(r.A2AValidationError):
                validate(action["input"])


def test_refusals(catalogue):
    assert refused("{")[0] == "SCHEMA" and refused("{")[1].startswith("invalid vector schema: ")
    first = catalogue["cases"][0]
    changes = [
        (lambda d: d.update(schema_version="2.0"), "VERSION", "unsupported vector schema or specification version"),
        (lambda d: d["spec"].update(wire_version="0.3"), "VERSION", None),
        (lambda d: d.update(cases=[]), "EMPTY", "empty vector catalogue"),
        (lambda d: d["cases"].append(copy.deepcopy(first)), "DUPLICATE_CASE",
         "duplicate case id: DM-SERIAL-004/empty-message"),
        (lambda d: d["cases"][0].update(requirement_id="NOPE-001", case_id="NOPE-001/x"), "UNKNOWN_REQUIREMENT",
         "unknown requirement: NOPE-001"),
        (lambda d: d["coverage"]["not_exported_requirement_ids"].append("DM-SERIAL-004"), "METADATA",
         "inconsistent vector metadata"),
        (lambda d: d["coverage"].update(observation="RUN"), "METADATA", None),
        (lambda d: d["provenance"].update(probe="DM-SERIAL-005"), "METADATA", None),
    ]
    structural = [
        lambda c: c.update(case_id="DM-SERIAL-004/Empty"),
        lambda c: c.update(case_id="DM-SERIAL-004/"),
        lambda c: c.update(case_id="DM-SERIAL-005/x"),
        lambda c: c.update(section="5.8"),
        lambda c: c.update(setup=[{}]),
        lambda c: c.update(actions=c["actions"] * 2),
    ]
    for change in structural:
        changes.append((lambda d, change=change: change(d["cases"][0]), "SCHEMA",
                        "invalid vector schema: unsupported case structure or semantics"))
    for change, kind, message in changes:
        doc = copy.deepcopy(catalogue)
        change(doc)
        got_kind, got_message = refused(dumped(doc))
        assert got_kind == kind, (kind, got_message)
        if message is not None:
            assert got_message == message
    with pytest.raises(TypeError):
        r.a2a_conformance_validate_vectors_json(b"{}")
