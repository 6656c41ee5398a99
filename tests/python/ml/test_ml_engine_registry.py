"""ModelRegistry (in memory and in a directory) and the ONNX bridge."""

import inspect
import json
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import rudivir.ml as ml
from engine_support import run_threads

ARTIFACT = {"algorithm_name": "LinearRegression", "version": 4,
            "metadata": {"n_samples": 10, "n_features": 3, "fit_time_secs": 0.25},
            "model_bytes": b"\x00\x07\xff"}


@pytest.fixture(params=["memory", "dir"])
def registry(request, tmp_path):
    if request.param == "memory":
        return ml.ModelRegistry()
    return ml.ModelRegistry(str(tmp_path / "a" / "b"))


def test_signatures_docs_and_empty_registry():
    assert str(inspect.signature(ml.ModelRegistry)) == "(dir=None)"
    assert ml.ModelRegistry.__doc__.splitlines()[0] == "Version-controlled model registry."
    assert ml.ModelRegistry.export_to_onnx.__text_signature__ == (
        "($self, name, output_path, allowed_roots, version=None, opset_version=17)")
    assert ml.ModelRegistry.get.__doc__.splitlines()[0] == (
        "Get a model entry as a dict. `version=None` (or 0) selects the latest.")
    r = ml.ModelRegistry()
    assert r.list() == [] and repr(r) == "ModelRegistry(models=0)"
    with pytest.raises(RuntimeError, match=r"^invalid input: model 'm' not found in registry$"):
        r.get("m")


def test_versions_entries_and_newest_version(registry):
    assert registry.register("m", ARTIFACT) == 1
    assert registry.register("m", dict(ARTIFACT, model_bytes=[1, 2])) == 2
    assert registry.list() == [("m", 2)] and repr(registry) == "ModelRegistry(models=1)"
    assert [registry.get("m")["version"], registry.get("m", None)["version"], registry.get("m", 0)["version"],
            registry.get("m", 1)["version"]] == [2, 2, 2, 1]
    assert registry.list_versions("m") == [1, 2]
    entry = registry.get("m", 1)
    assert entry == {"version": 1, "stage": "Development", "tags": [], "artifact": {
        "algorithm_name": "LinearRegression",
        "metadata": {"feature_importances": None, "feature_names": None, "fit_time_secs": 0.25, "n_features": 3,
                     "n_iterations": None, "n_samples": 10},
        "model_bytes": [0, 7, 255], "version": 4}}
    assert list(entry) == ["version", "stage", "tags", "artifact"]
    assert [e["version"] for e in registry.compare_versions("m")] == [1, 2]


def test_delete_and_the_next_number_per_store(tmp_path):
    memory, disk = ml.ModelRegistry(), ml.ModelRegistry(str(tmp_path / "models"))
    for r, after in [(memory, 3), (disk, 2)]:
        r.register("m", ARTIFACT)
        r.register("m", ARTIFACT)
        r.delete("m", 2)
        assert r.get("m")["version"] == 1 and r.list() == [("m", 1)]
        assert r.register("m", ARTIFACT) == after
    memory.delete("m", 1)
    memory.delete("m", 3)
    assert memory.list() == [] and memory.list_versions("m") == []
    with pytest.raises(RuntimeError, match=r"^invalid input: model 'm' has no versions$"):
        memory.get("m")
    with pytest.raises(RuntimeError, match=r"^invalid input: model 'm' version 2 not found$"):
        memory.get("m", 2)


@pytest.mark.parametrize("artifact, error, text", [
    ({k: v for k, v in ARTIFACT.items() if k != "model_bytes"}, ValueError,
     "invalid model artifact: missing field `model_bytes`"),
    (dict(ARTIFACT, metadata=dict(ARTIFACT["metadata"], fit_time_secs=float("nan"))), ValueError,
     "non-finite float cannot be JSON-encoded"),
    (dict(ARTIFACT, extra={1, 2}), TypeError, "unsupported value type for JSON conversion: set"),
    (dict(ARTIFACT, version=-1), ValueError, "invalid model artifact: "),
    (dict(ARTIFACT, model_bytes=[256]), ValueError, "invalid model artifact: "),
])
def test_bad_artifacts_store_nothing(registry, artifact, error, text):
    with pytest.raises(error) as info:
        registry.register("m", artifact)
    assert str(info.value).startswith(text)
    assert registry.list() == []


def test_artifact_forms_accepted(registry):
    as_list = ["Ridge", 1, [5, 2, 0.0, None, None, None], bytearray(b"\x01")]
    assert registry.register("m", as_list) == 1
    got = registry.get("m")["artifact"]
    assert got["algorithm_name"] == "Ridge" and got["model_bytes"] == [1]
    assert registry.register("m", dict(ARTIFACT, model_bytes=b"", ignored=(1, "x"), flag=np.bool_(True))) == 2
    assert registry.get("m")["artifact"]["model_bytes"] == []


@pytest.mark.parametrize("size", [1, 7, 8, 9, 16, 1003, 1 << 17, (1 << 20) + 5])
def test_model_bytes_come_back_as_ints_and_hold_their_references(registry, size):
    # Lengths on and off whole words, every byte value, and runs of one value (the
    # repeated exponent bytes of doubles), up to a list whose slots take huge pages;
    # the ints' reference counts are the same once the entry is gone.
    data = bytes(np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8))
    data = (data + bytes(range(256)) + b"\x3f" * 40)[:size + 300]
    v = registry.register("m", dict(ARTIFACT, model_bytes=data))
    registry.get("m", v)
    before = [sys.getrefcount(i) for i in range(256)]
    entry = registry.get("m", v)
    got = entry["artifact"]["model_bytes"]
    assert type(got) is list and got == list(data)
    assert [sys.getrefcount(i) for i in range(256)] != before
    del entry, got
    assert [sys.getrefcount(i) for i in range(256)] == before


@pytest.mark.parametrize("call, error, text", [
    (lambda r: r.register("", ARTIFACT), RuntimeError, "invalid input: model name must not be empty"),
    (lambda r: r.set_stage("m", 1, "PROD"), RuntimeError,
     'invalid input: invalid stage transition: Development -> Production (valid: ["Staging", "Archived"])'),
    (lambda r: r.set_stage("m", 1, "live"), RuntimeError,
     "invalid input: unknown model stage: expected development|staging|production|archived"),
    (lambda r: r.add_tag("m", 1, ""), RuntimeError, "invalid input: tag must not be empty"),
    (lambda r: r.get("m", -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda r: r.delete("m", 2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda r: r.get("m", "1"), TypeError, None),
    (lambda r: r.export_to_onnx("m", "/tmp/x.onnx", "/tmp"), TypeError, "Can't extract `str` to `Vec`"),
])
def test_refusals_change_nothing(registry, call, error, text):
    registry.register("m", ARTIFACT)
    before = registry.get("m")
    with pytest.raises(error) as info:
        call(registry)
    if text is not None:
        assert str(info.value).startswith(text)
    assert registry.get("m") == before and registry.list() == [("m", 1)]


def test_stages_and_tags_survive_reopening(tmp_path):
    root = str(tmp_path / "reg")
    r = ml.ModelRegistry(root)
    r.register("m", ARTIFACT)
    r.register("m", ARTIFACT)
    r.set_stage("m", 1, "Staging")
    r.set_stage("m", 2, "staging")
    assert r.get_by_stage("m", "staging")["version"] == 2 and r.get_by_stage("m", "archived") is None
    r.set_stage("m", 2, "prod")
    assert r.get_by_stage("m", "production")["version"] == 2
    for tag in ["z", "a", "a"]:
        r.add_tag("m", 1, tag)
    assert r.remove_tag("m", 1, "missing") is None
    again = ml.ModelRegistry(root)
    assert again.list() == [("m", 2)]
    assert [(e["stage"], e["tags"]) for e in again.compare_versions("m")] == [("Staging", ["a", "z"]),
                                                                          ("Production", [])]
    with pytest.raises(TypeError):
        ml.ModelRegistry(tmp_path)  # a path object
    with pytest.raises(RuntimeError, match="^invalid input: "):
        r.register("../escape", ARTIFACT)


def check_onnx_document(path, n_features):
    text = open(path, encoding="utf-8").read()
    doc = json.loads(text)
    assert json.dumps(doc, indent=2) == text
    assert list(doc["graph"]) == ["nodes", "inputs", "outputs", "initializers"]

    def info(v):
        return helper.make_tensor_value_info(v["name"], getattr(TensorProto, v["elem_type"]),
                                             [None if d < 0 else d for d in v["shape"]])
    graph = helper.make_graph([], "g", [info(v) for v in doc["graph"]["inputs"]],
                              [info(v) for v in doc["graph"]["outputs"]])
    meta = doc["metadata"]
    model = helper.make_model(graph, producer_name=meta["producer"],
                              opset_imports=[helper.make_opsetid("", meta["opset_version"])])
    model.model_version = meta["model_version"]
    onnx.checker.check_model(model)
    assert model.graph.input[0].type.tensor_type.shape.dim[1].dim_value == n_features
    return doc


def test_registry_export_uses_the_newest_version(registry, tmp_path):
    registry.register("m", ARTIFACT)
    registry.register("m", dict(ARTIFACT, algorithm_name="Ridge",
                                metadata=dict(ARTIFACT["metadata"], n_features=5)))
    registry.delete("m", 2)
    out = tmp_path / "out" / "m.onnx"
    meta = registry.export_to_onnx("m", str(out), [str(tmp_path)], version=0, opset_version=13)
    assert meta == {"model_name": "LinearRegression", "model_version": 1, "opset_version": 13,
                    "producer": "rudivir-ml"}
    assert list(meta) == ["model_name", "model_version", "opset_version", "producer"]
    check_onnx_document(out, 3)
    with pytest.raises(RuntimeError, match="allowed_roots must contain at least one path"):
        registry.export_to_onnx("m", str(out), [])


def test_bridge_exports_and_metadata(tmp_path):
    assert str(inspect.signature(ml.OnnxBridge.export_to_onnx_metadata)) == (
        "(model_name, n_features, opset_version, output_path, allowed_roots)")
    assert ml.OnnxBridge.__doc__.splitlines()[0] == "Cross-language ONNX export bridge."
    out = tmp_path / "sub" / "model.ONNX"
    m = ml.OnnxBridge.export_to_onnx_metadata("LinearRegression", 4, 17, str(out), [str(tmp_path / "nope"),
                                                                                   str(tmp_path)])
    assert repr(m) == ('OnnxMetadata(model_name="LinearRegression", model_version=1, producer="rudivir-ml", '
                       'opset_version=17)')
    assert (m.model_name, m.model_version, m.producer, m.opset_version) == ("LinearRegression", 1, "rudivir-ml", 17)
    assert list(m.to_dict()) == ["model_name", "model_version", "producer", "opset_version"]
    check_onnx_document(out, 4)
    art = {"algorithm_name": "Ridge", "n_samples": 3, "n_features": 0, "version": 9, "model_bytes": [1]}
    m2 = ml.OnnxBridge.export_from_artifact_dict(art, 11, str(tmp_path / "r.tmlx"), (str(tmp_path),))
    assert m2.to_dict() == {"model_name": "Ridge", "model_version": 1, "producer": "rudivir-ml", "opset_version": 11}
    assert json.loads((tmp_path / "r.tmlx").read_text())["graph"]["inputs"][0]["shape"] == [-1, 0]
    with pytest.raises(TypeError):
        ml.OnnxMetadata()


@pytest.mark.parametrize("call, error, text", [
    (lambda d: ml.OnnxBridge.export_from_artifact_dict({"algorithm_name": "a", "n_samples": 1}, 17,
                                                       f"{d}/a.onnx", [d]), KeyError, "artifact missing 'n_features'"),
    (lambda d: ml.OnnxBridge.export_from_artifact_dict({"n_samples": 1}, 17, f"{d}/a.onnx", [d]), KeyError,
     "artifact missing 'algorithm_name'"),
    (lambda d: ml.OnnxBridge.export_from_artifact_dict(
        {"algorithm_name": "a", "n_samples": 1, "n_features": 2, "fit_time_secs": None}, 17, f"{d}/a.onnx", [d]),
     TypeError, None),
    (lambda d: ml.OnnxBridge.export_from_artifact_dict([], 17, f"{d}/a.onnx", [d]), TypeError, None),
    (lambda d: ml.OnnxBridge.export_to_onnx_metadata("a", 1, 0, f"{d}/a.onnx", [d]), ValueError,
     "onnx export: invalid input: onnx export: opset_version must be > 0, got 0"),
    (lambda d: ml.OnnxBridge.export_to_onnx_metadata("a", 1, 17, f"{d}/a.onnx", []), ValueError,
     "onnx export: invalid input: onnx export: allowed_roots must contain at least one path"),
    (lambda d: ml.OnnxBridge.export_to_onnx_metadata("a", 1, 17, f"{d}/a.json", [d]), ValueError,
     "onnx export: invalid input: onnx export: output_path must end in .tmlx or .onnx"),
    (lambda d: ml.OnnxBridge.export_to_onnx_metadata("a", 1, 17, f"{d}/../out/a.onnx", [d]), ValueError,
     "onnx export: invalid input: onnx export: output_path resolves outside the allowlist (path traversal blocked)"),
    (lambda d: ml.OnnxBridge.export_to_onnx_metadata("a", 1, 17, f"{d}/a.onnx", [f"{d}/missing"]), ValueError,
     "onnx export: invalid input: onnx export: none of the allowed_roots could be canonicalized (do they exist?)"),
    (lambda d: ml.OnnxBridge.export_to_onnx_metadata("a", -1, 17, f"{d}/a.onnx", [d]), OverflowError, None),
    (lambda d: ml.OnnxBridge.export_to_onnx_metadata("a", 1, 17, f"{d}/a.onnx", d), TypeError,
     "Can't extract `str` to `Vec`"),
])
def test_bridge_refusals_write_nothing(tmp_path, call, error, text):
    root = tmp_path / "root"
    root.mkdir()
    with pytest.raises(error) as info:
        call(str(root))
    if text is not None:
        assert text in str(info.value)
    assert list(root.iterdir()) == [] and sorted(p.name for p in tmp_path.iterdir()) == ["root"]


def test_eight_threads_on_one_directory_registry(tmp_path):
    r = ml.ModelRegistry(str(tmp_path / "reg"))
    versions = []

    def work(i):
        for _ in range(10):
            versions.append(r.register(f"m{i % 2}", ARTIFACT))
            r.get(f"m{i % 2}")
    assert run_threads(work) == []
    assert sorted(versions) == sorted(list(range(1, 41)) * 2)
    assert r.list() == [("m0", 40), ("m1", 40)]
    assert sorted(os.listdir(tmp_path / "reg")) == ["m0", "m1"]
