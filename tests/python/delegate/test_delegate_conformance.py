import hashlib
import json

import pytest

from rudivir import _rudivir as r

IDS = ["DV-5-001", "DV-5-002", "DV-10-001", "DV-12-001"]


def vector(**changes):
    base = {"id": "DV-7-001", "spec_anchor": "7.3", "given": "g", "behaviour": "b", "expected": "Accept"}
    return {**base, **changes}


def test_published_set():
    vectors = r.delegate_spec_vectors()
    assert [v.id for v in vectors] == IDS
    assert [v.expected for v in vectors] == ["Reject", "Reject", "Reject", "EscalateToHuman"]
    assert [v.spec_anchor for v in vectors] == ["5", "5", "10", "12"]
    text = r.delegate_conformance_vectors_json()
    assert text == "[" + ",".join(v.to_json() for v in vectors) + "]"
    assert len(text.encode()) == 2034
    assert hashlib.sha256(text.encode()).hexdigest().startswith("45298ff9")
    assert [v["id"] for v in json.loads(text)] == IDS
    for v in vectors:
        assert r.DelegateConformanceVector.from_json(v.to_json()).to_json() == v.to_json()
        assert r.DelegateConformanceVector.from_dict(v.to_dict()).to_json() == v.to_json()
    assert r.delegate_validate_vector_set(vectors) is None
    assert r.delegate_validate_vector_set(()) is None
    assert repr(vectors[0]).startswith(
        'DelegateConformanceVector(ConformanceVector { id: "DV-5-001", spec_anchor: SpecAnchor { section: "5" }, '
        'given: "Genesis Record G authorizes'
    )
    assert repr(vectors[3]).endswith(", expected: EscalateToHuman })")


def test_duplicate_ids_and_argument_refusals():
    vectors = r.delegate_spec_vectors()
    with pytest.raises(r.DelegateConformanceError) as e:
        r.delegate_validate_vector_set(vectors + [vectors[1]])
    assert str(e.value).startswith("duplicate conformance vector id `DV-5-002`")
    assert isinstance(e.value, ValueError) and not isinstance(e.value, r.DelegateError)
    with pytest.raises(TypeError) as e:
        r.delegate_validate_vector_set("DV")
    assert "while processing 'vectors'" in e.value.__notes__
    with pytest.raises(TypeError, match="is not an instance of 'DelegateConformanceVector'"):
        r.delegate_validate_vector_set([vectors[0], "x"])
    with pytest.raises(TypeError):
        r.DelegateConformanceVector()


@pytest.mark.parametrize("anchor", ["§12", "1..2", ".5", "5.", "", "a.b"])
def test_bad_anchors(anchor):
    with pytest.raises(r.DelegateConformanceError, match=r"^invalid DelegateConformanceVector json: invalid section anchor: "):
        r.DelegateConformanceVector.from_json(json.dumps(vector(spec_anchor=anchor)))


@pytest.mark.parametrize(
    "changes, fragment",
    [
        ({"given": "   "}, "conformance vector field `given` is empty"),
        ({"id": ""}, "conformance vector field `id` is empty"),
        ({"expected": "Accepted"}, "unknown variant `Accepted`, expected one of `Accept`, `Reject`, `EscalateToHuman`"),
    ],
)
def test_bad_fields(changes, fragment):
    with pytest.raises(r.DelegateConformanceError) as e:
        r.DelegateConformanceVector.from_dict(vector(**changes))
    assert str(e.value).startswith("invalid DelegateConformanceVector dict: ")
    assert fragment in str(e.value)


def test_good_vector_reads():
    for anchor in ["7.3", "12"]:
        v = r.DelegateConformanceVector.from_dict(vector(spec_anchor=anchor))
        assert v.spec_anchor == anchor and v.given == "g" and v.behaviour == "b" and v.expected == "Accept"
    with pytest.raises(AttributeError):
        v.id = "x"
