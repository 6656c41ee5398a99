"""DriftMonitor and FeatureStore from Python; drift statistics against scipy."""

import gc
import inspect
import os

import numpy as np
import pytest

import rudivir.ml as ml
from engine_support import run_threads
from oracle import peer_eval

RNG = np.random.default_rng(5)
REF = RNG.normal(size=(200, 3))
NAMES = ["a", "b", "c"]


def test_drift_signature_config_and_reference_check():
    assert str(inspect.signature(ml.DriftMonitor)) == "(reference, feature_names, config=None)"
    assert ml.DriftMonitor.__doc__.splitlines()[0] == "Distribution-drift monitor"
    m = ml.DriftMonitor(REF, NAMES)
    assert m.config() == {"psi_threshold": 0.2, "ks_threshold": 0.05, "num_bins": 10, "window_size": 100}
    assert ml.DriftMonitor(REF, NAMES, {"num_bins": 20, "x": 1}).config() == {
        "psi_threshold": 0.2, "ks_threshold": 0.05, "num_bins": 20, "window_size": 100}
    assert m.feature_names() == NAMES and repr(m) == "DriftMonitor(features=3, history=0)"
    report = m.check(REF)
    assert list(report) == ["features", "prediction_drift", "overall_drifted"]
    assert report["prediction_drift"] is None and report["overall_drifted"] is False
    for name in NAMES:
        r = report["features"][name]
        assert list(r) == ["feature_name", "psi", "ks_statistic", "ks_p_value", "drifted"]
        assert (r["feature_name"], r["psi"], r["ks_statistic"], r["drifted"]) == (name, 0.0, 0.0, False)
    snap = m.reference_snapshot()
    assert list(snap) == ["feature_distributions", "prediction_distribution", "sample_count"]
    assert snap["sample_count"] == 200 and snap["prediction_distribution"] is None
    dist = snap["feature_distributions"]["a"]
    assert list(dist) == ["bins", "counts", "mean", "std_dev", "min", "max"]
    assert len(dist["bins"]) == 11 and sum(dist["counts"]) == 200


@pytest.mark.parametrize("args, error, text", [
    ((REF, ["a", "b"]), RuntimeError, "dimension mismatch: expected 3 features, got 2 feature names"),
    ((REF[:0], NAMES), RuntimeError, "invalid input: reference data must have at least one row"),
    ((REF, NAMES, {"ks_threshold": 1.0}), RuntimeError, "invalid input: ks_threshold must be in the range (0, 1)"),
    ((REF, NAMES, {"ks_threshold": 0}), RuntimeError, "invalid input: ks_threshold must be in the range (0, 1)"),
    ((REF, NAMES, {"psi_threshold": 0}), RuntimeError, "invalid input: psi_threshold must be a finite positive number"),
    ((REF, NAMES, {"psi_threshold": float("inf")}), RuntimeError,
     "invalid input: psi_threshold must be a finite positive number"),
    ((REF, NAMES, {"num_bins": 0}), RuntimeError, "invalid input: num_bins must be at least 1"),
    ((REF, NAMES, {"num_bins": None}), TypeError, None),
    ((REF, NAMES, {"window_size": -1}), OverflowError, None),
    ((REF, NAMES, [("num_bins", 3)]), TypeError, "config must be a dict"),
    ((REF, "abc"), TypeError, "Can't extract `str` to `Vec`"),
    ((REF[:, 0], ["a"]), TypeError, None),
    ((REF.astype(np.float32), NAMES), TypeError, None),
])
def test_drift_construction_refusals(args, error, text):
    with pytest.raises(error) as info:
        ml.DriftMonitor(*args)
    if text:
        assert str(info.value) == text


def test_drift_history_window_and_predictions():
    m = ml.DriftMonitor(REF, NAMES, {"window_size": 2})
    shifted = REF + 3.0
    m.check(REF)
    m.check(shifted)
    m.check(REF[::-1])
    assert repr(m) == "DriftMonitor(features=3, history=2)"
    assert [h["overall_drifted"] for h in m.history()] == [True, False]
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 3 columns, got 2 columns$"):
        m.check(REF[:, :2])
    with pytest.raises(RuntimeError, match="^invalid input: current data must have at least one row$"):
        m.check(REF[:0])
    with pytest.raises(TypeError):
        m.check(REF[:, 0])
    assert len(m.history()) == 2
    with pytest.raises(RuntimeError, match="^invalid input: predictions array must not be empty$"):
        m.check_predictions(np.array([]))
    with pytest.raises(RuntimeError, match="^invalid input: no reference prediction distribution set"):
        m.check_predictions(REF[:, 0])
    with pytest.raises(RuntimeError, match="^invalid input: prediction reference must have at least one value$"):
        m.set_prediction_reference(np.array([]))
    m.set_prediction_reference(REF[:, 0])
    p = m.check_predictions(REF[:, 0] + 5)
    assert p["feature_name"] == "predictions" and p["drifted"] is True and len(m.history()) == 2
    with pytest.raises(TypeError):
        m.check_predictions(REF)
    m.reset_reference(REF[:40])
    assert m.history() == [] and m.reference_snapshot()["sample_count"] == 40
    assert m.reference_snapshot()["prediction_distribution"] is None
    with pytest.raises(RuntimeError, match="no reference prediction distribution set"):
        m.check_predictions(REF[:, 0])
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 2 features, got 3 feature names$"):
        m.reset_reference(REF[:, :2])
    assert m.reference_snapshot()["sample_count"] == 40
    zero = ml.DriftMonitor(REF, NAMES, {"window_size": 0})
    zero.check(REF)
    assert repr(zero) == "DriftMonitor(features=3, history=0)"


def test_drift_statistics_against_scipy():
    ref = RNG.normal(size=(500, 2))
    cur = np.column_stack([RNG.normal(0.3, 1.0, size=400), RNG.normal(size=400)])
    m = ml.DriftMonitor(ref, ["x", "y"], {"num_bins": 10})
    report = m.check(cur)
    want = peer_eval({"x": "scipy.stats.ks_2samp(r[:, 0], c[:, 0], method='asymp')[0]",
                      "y": "scipy.stats.ks_2samp(r[:, 1], c[:, 1], method='asymp')[0]"},
                     setup=["import scipy.stats"], r=ref, c=cur)
    assert report["features"]["x"]["ks_statistic"] == pytest.approx(want["x"], rel=1e-12)
    assert report["features"]["y"]["ks_statistic"] == pytest.approx(want["y"], rel=1e-12)
    # The PSI over the reference's bins, as NumPy computes it.
    edges = np.linspace(ref[:, 0].min(), ref[:, 0].max(), 11)
    edges[-1] += 2.220446049250313e-15
    r = np.histogram(np.clip(ref[:, 0], edges[0], edges[-1]), edges)[0] / 500
    c = np.histogram(np.clip(cur[:, 0], edges[0], edges[-1]), edges)[0] / 400
    r, c = np.maximum(r, 1e-10), np.maximum(c, 1e-10)
    assert report["features"]["x"]["psi"] == pytest.approx(float(np.sum((c - r) * np.log(c / r))), rel=1e-6)


@pytest.fixture(params=["memory", "dir"])
def store(request, tmp_path):
    if request.param == "memory":
        return ml.FeatureStore()
    return ml.FeatureStore(str(tmp_path / "features"))


def test_feature_store_versions_and_metadata(store):
    assert str(inspect.signature(ml.FeatureStore)) == "(dir=None)"
    assert ml.FeatureStore.__doc__.splitlines()[0] == "Versioned feature persistence for ML pipelines."
    assert store.list() == [] and repr(store) == "FeatureStore(feature_sets=0)" and store.latest_version("x") is None
    first, second = RNG.normal(size=(10, 3)), RNG.normal(size=(4, 3))
    assert store.save("b", first, NAMES) == 1
    assert store.save("b", second[:, ::-1], NAMES, source="etl", pipeline_hash="abc") == 2
    assert store.save("a", first[::2], NAMES) == 1
    assert store.latest_version("b") == 2
    got, meta = store.load("b")
    np.testing.assert_array_equal(got, second[:, ::-1])
    assert got.dtype == np.float64 and got.flags.writeable
    assert list(meta) == ["feature_names", "created_at", "row_count", "col_count", "source", "pipeline_hash"]
    assert (meta["row_count"], meta["col_count"], meta["source"], meta["pipeline_hash"]) == (4, 3, "etl", "abc")
    assert list(meta["created_at"]) == ["secs_since_epoch", "nanos_since_epoch"]
    old, old_meta = store.load("b", version=1)
    np.testing.assert_array_equal(old, first)
    assert old_meta["source"] is None and old_meta["pipeline_hash"] is None
    listed = store.list()
    assert [(e["name"], e["version"]) for e in listed] == [("a", 1), ("b", 1), ("b", 2)]
    assert list(listed[0]) == ["name", "version", "metadata"] and repr(store) == "FeatureStore(feature_sets=3)"
    assert store.save("q", first, NAMES, version=7) == 7 and store.save("q", first, NAMES) == 8
    store.delete("b")
    assert store.latest_version("b") is None
    with pytest.raises(RuntimeError, match="^invalid input: feature set 'b' does not exist$"):
        store.load("b")
    store.delete("q", 7)
    with pytest.raises(RuntimeError, match="^invalid input: feature set 'q' version 7 does not exist$"):
        store.load("q", 7)


@pytest.mark.parametrize("where", ["memory", "dir"])
def test_large_matrices_come_back_bit_for_bit_and_outlive_their_store(where, tmp_path):
    # 96 MB a matrix: past the size whose freed buffers stay hot, so loads run on
    # buffers kept apart and reused. Every bit pattern, NaN payloads and -0.0 too.
    store = ml.FeatureStore() if where == "memory" else ml.FeatureStore(str(tmp_path / "big"))
    rows, names = 600_000, [f"f{j}" for j in range(20)]
    bits = np.random.default_rng(11).integers(0, 2**64, size=(rows, 20), dtype=np.uint64)
    x = bits.view(np.float64)
    y = x[::-1].copy()
    y[0, :3] = [-0.0, np.inf, np.nan]
    assert store.save("big", x, names) == 1 and store.save("big", y, names) == 2
    # Other layouts of the same values: reversed rows, column-major, every other
    # column of a wider array; each comes back in row order.
    wide = np.empty((rows // 2, 40))
    wide[:, ::2] = x[: rows // 2]
    for layout in [x[::-1], np.asfortranarray(x), wide[:, ::2]]:
        v = store.save("layout", layout, names)
        got, _ = store.load("layout", v)
        assert got.flags.c_contiguous and got.view(np.uint64).tobytes() == layout.view(np.uint64).tobytes()
        del got
    store.delete("layout")
    first, _ = store.load("big", 1)
    second, _ = store.load("big", 2)  # while the first is alive: its own memory
    assert not np.shares_memory(first, second)
    assert first.view(np.uint64).tobytes() == bits.tobytes()
    assert second.view(np.uint64).tobytes() == y.view(np.uint64).tobytes()
    del first
    again, meta = store.load("big", 1)  # may take the buffer just freed
    assert meta["row_count"] == rows and again.view(np.uint64).tobytes() == bits.tobytes()
    assert second.view(np.uint64).tobytes() == y.view(np.uint64).tobytes()
    store.delete("big")
    del store
    gc.collect()
    again[-1, -1] = 1.5
    assert again.view(np.uint64)[:-1].tobytes() == bits[:-1].tobytes() and again[-1, -1] == 1.5
    assert second.view(np.uint64).tobytes() == y.view(np.uint64).tobytes()


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.save("q", np.ones((2, 3)), NAMES, version=7), RuntimeError,
     "invalid input: feature set 'q' version 7 already exists"),
    (lambda s: s.save("z", np.zeros((10, 5)), list("abcd")), RuntimeError,
     "dimension mismatch: expected 5 feature names, got 4 feature names"),
    (lambda s: s.save("", np.ones((2, 3)), NAMES), RuntimeError, "invalid input: feature set name must not be empty"),
    (lambda s: s.save("z", np.ones((2, 3), dtype=np.float32), NAMES), TypeError, None),
    (lambda s: s.save("z", np.ones((2, 3), dtype=int), NAMES), TypeError, None),
    (lambda s: s.save("z", [[1.0, 2.0, 3.0]], NAMES), TypeError, None),
    (lambda s: s.save("z", np.ones(3), NAMES), TypeError, None),
    (lambda s: s.save("z", np.ones((2, 3)), "abc"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda s: s.save("z", np.ones((2, 3)), NAMES, version=-1), OverflowError, None),
    (lambda s: s.load("q", 8), RuntimeError, "invalid input: feature set 'q' version 8 does not exist"),
    (lambda s: s.delete("nope"), RuntimeError, "invalid input: feature set 'nope' does not exist"),
])
def test_feature_store_refusals_store_nothing(store, call, error, text):
    store.save("q", np.ones((2, 3)), NAMES, version=7)
    with pytest.raises(error) as info:
        call(store)
    if text:
        assert str(info.value) == text
    assert [(e["name"], e["version"]) for e in store.list()] == [("q", 7)]


def test_directory_store_scan_and_names(tmp_path):
    root = tmp_path / "fs"
    first = ml.FeatureStore(str(root))
    first.save("b", np.ones((2, 2)), ["x", "y"])
    first.save("b", np.zeros((3, 2)), ["x", "y"])
    (root / "b" / "notes.txt").write_text("n")
    (root / "b" / "v2.bak").mkdir()
    (root / "c").mkdir()
    (root / "d").write_text("d")
    again = ml.FeatureStore(str(root))
    assert [(e["name"], e["version"]) for e in again.list()] == [("b", 1), ("b", 2)]
    assert again.latest_version("c") is None and again.latest_version("d") is None
    assert again.load("b")[0].shape == (3, 2)
    for bad in ["..", "a/b", "."]:
        with pytest.raises(RuntimeError, match="^invalid input: "):
            again.save(bad, np.ones((1, 1)), ["x"])
    assert ml.FeatureStore().save("a/b", np.ones((1, 1)), ["x"]) == 1
    with pytest.raises(TypeError):
        ml.FeatureStore(root)
    with pytest.raises(RuntimeError, match="^I/O error: "):
        ml.FeatureStore(str(root / "d" / "sub"))
    assert sorted(os.listdir(root)) == ["b", "c", "d"]


@pytest.mark.parametrize("where", ["memory", "dir"])
def test_eight_threads_saving_one_name(where, tmp_path):
    store = ml.FeatureStore() if where == "memory" else ml.FeatureStore(str(tmp_path / "t"))
    versions = []

    def work(i):
        for _ in range(10):
            v = store.save("s", np.full((5, 2), float(i)), ["x", "y"])
            versions.append(v)
    assert run_threads(work) == []
    assert sorted(versions) == list(range(1, 81))
    assert len(store.list()) == 80 and store.latest_version("s") == 80
    if where == "dir":
        assert len(ml.FeatureStore(str(tmp_path / "t")).list()) == 80
