"""InferenceServer: configuration, caching, batching, statistics and threads."""

import gc
import inspect
import math
import pickle
import threading
import time

import numpy as np
import pytest

import rudivir.ml as ml
from engine_support import ScaledMean, run_threads

RNG = np.random.default_rng(7)
X = RNG.normal(size=(40, 3))
Y = X @ np.array([1.0, -2.0, 0.5]) + 0.3


def loaded(config=None):
    server = ml.InferenceServer(config)
    server.load_model("m", ml.LinearRegression(), X, Y)
    return server


def test_signature_docs_config_and_empty_metrics():
    assert str(inspect.signature(ml.InferenceServer)) == "(config=None)"
    assert ml.InferenceServer.__doc__.splitlines()[0] == (
        "Classical-ML model serving with input-hash caching and latency metrics.")
    assert ml.InferenceServer.load_model.__text_signature__ == "($self, name, estimator, x, y, version=None)"
    defaults = {"batch_size": 32, "cache_ttl_secs": 300, "max_models": 10}
    for config in [None, {}, {"other": "ignored"}]:
        assert ml.InferenceServer(config).config() == defaults
    assert ml.InferenceServer({"max_models": 1}).config() == dict(defaults, max_models=1)
    s = ml.InferenceServer()
    m = s.get_metrics()
    assert list(m) == ["request_count", "cache_hits", "cache_misses", "cache_hit_rate", "p50_latency_ms",
                       "p95_latency_ms", "p99_latency_ms"]
    assert m["request_count"] == m["cache_hits"] == m["cache_misses"] == 0 and math.isnan(m["cache_hit_rate"])
    assert (m["p50_latency_ms"], m["p95_latency_ms"], m["p99_latency_ms"]) == (0.0, 0.0, 0.0)
    assert repr(s) == "InferenceServer(models=0, cache_size=0)"


@pytest.mark.parametrize("config, error, text", [
    ([], TypeError, "config must be a dict"),
    ({"batch_size": -1}, OverflowError, None),
    ({"max_models": None}, TypeError, None),
    ({"cache_ttl_secs": 2**64}, OverflowError, None),
])
def test_config_refusals(config, error, text):
    with pytest.raises(error) as info:
        ml.InferenceServer(config)
    if text:
        assert str(info.value) == text


def test_cache_hits_misses_and_ttl_zero():
    s = loaded()
    a, b = s.predict("m", X), s.predict("m", X.copy())
    np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(a, Y, atol=1e-9)
    m = s.get_metrics()
    assert (m["request_count"], m["cache_hits"], m["cache_misses"], m["cache_hit_rate"]) == (2, 1, 1, 0.5)
    assert s.cache_size() == 1 and repr(s) == "InferenceServer(models=1, cache_size=1)"
    # A strided view of the same values is the same input.
    wide = np.zeros((40, 6))
    wide[:, ::2] = X
    np.testing.assert_array_equal(s.predict("m", wide[:, ::2]), a)
    assert s.get_metrics()["cache_hits"] == 2
    # -0.0 and 0.0 are different inputs.
    z = np.zeros((2, 3))
    s.predict("m", z)
    s.predict("m", -z)
    assert s.get_metrics()["cache_misses"] == 3
    off = loaded({"cache_ttl_secs": 0})
    off.predict("m", X)
    off.predict("m", X)
    m = off.get_metrics()
    assert (m["cache_hits"], m["cache_misses"], off.cache_size(), off.cache_bytes()) == (0, 2, 0, 0)


def test_cached_answers_are_the_callers_own():
    s = loaded()
    assert ml.InferenceServer.predict.__text_signature__ == "($self, model, features)"
    assert ml.InferenceServer.predict.__doc__.splitlines()[0] == (
        "Predict values for `features` (2D float array) via the loaded `model`.")
    small, large = X[:1], RNG.normal(size=(2000, 3))
    before = s.predict("m", small)
    for x in (small, large):
        first = s.predict("m", x)
        expected = first.copy()
        second, third = s.predict("m", x.copy()), s.predict(model="m", features=x)
        for answer in (first, second, third):
            np.testing.assert_array_equal(answer, expected)
            assert answer.flags.writeable
        # Writing into one answer changes neither the cache nor the next answer.
        first[0] = second[0] = third[0] = 1e9
        np.testing.assert_array_equal(s.predict("m", x), expected)
    assert s.predict("m", small) is not s.predict("m", small)
    np.testing.assert_allclose(s.predict("m", small), Y[:1], atol=1e-9)
    m = s.get_metrics()
    assert (m["request_count"], m["cache_hits"], m["cache_misses"]) == (12, 10, 2)
    # Reloading drops the entries: the next answer is the new model's.
    s.load_model("m", ml.Ridge(alpha=1e6), X, Y)
    assert not np.allclose(s.predict("m", small), before)
    off = loaded({"cache_ttl_secs": 0})
    for answer in (off.predict("m", small), off.predict("m", small), s.predict_batch("m", small)):
        assert answer.flags.writeable
        answer[0] = 1.0
    assert off.predict("m", small) is not off.predict("m", small)


@pytest.mark.parametrize("rows", [1, 7, 1500])
@pytest.mark.parametrize("config", [None, {"cache_ttl_secs": 0}])
def test_answers_are_plain_arrays_that_outlive_the_server(rows, config):
    s = loaded(config)
    x = RNG.normal(size=(rows, 3))
    expected = x @ np.array([1.0, -2.0, 0.5]) + 0.3
    answers = [s.predict("m", x), s.predict("m", x), s.predict_batch("m", x)]
    del s
    gc.collect()
    for answer in answers:
        assert type(answer) is np.ndarray and answer.dtype == np.float64 and answer.shape == (rows,)
        assert answer.flags.c_contiguous and answer.flags.aligned and answer.flags.writeable
        assert answer.ctypes.data % 16 == 0
        np.testing.assert_allclose(answer, expected, atol=1e-9)
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(answer)), answer)
    # No two answers share memory.
    answers[0][:] = 1.0
    assert not np.shares_memory(answers[0], answers[1]) and not np.any(answers[1] == 1.0)


@pytest.mark.parametrize("batch, requests", [(2, 3), (0, 1), (5, 1), (32, 1)])
def test_predict_batch_chunks(batch, requests):
    s = loaded({"batch_size": batch})
    rows = X[:5]
    np.testing.assert_allclose(s.predict_batch("m", rows), Y[:5], atol=1e-9)
    assert s.get_metrics()["request_count"] == requests
    np.testing.assert_array_equal(s.predict("m", rows), s.predict_batch("m", rows))


def test_models_load_replace_unload():
    s = ml.InferenceServer({"max_models": 1})
    s.load_model("a", ml.Ridge(alpha=1.0), X, Y, version=3)
    s.predict("a", X)
    with pytest.raises(RuntimeError) as info:
        s.load_model("b", ml.Ridge(), X, Y)
    assert str(info.value) == "invalid input: cannot load model 'b': server already has 1 models loaded (max 1)"
    s.load_model("a", ml.LinearRegression(), X, Y)
    assert s.cache_size() == 0 and s.model_count() == 1
    (info,) = s.list_models()
    assert info["name"] == "a" and info["version"] is None and info["uptime_secs"] >= 0
    with pytest.raises(RuntimeError) as err:
        s.predict("m", X)
    assert str(err.value) == "invalid input: model 'm' is not loaded \u2014 call load_model() first"
    with pytest.raises(RuntimeError) as err:
        s.unload_model("m")
    assert str(err.value) == "invalid input: model 'm' is not loaded"
    s.unload_model("a")
    assert s.model_count() == 0 and s.list_models() == []


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.load_model("n", ml.Ridge(), X.astype(np.float32), Y), TypeError, None),
    (lambda s: s.load_model("n", ml.Ridge(), X[:, 0], Y), TypeError, None),
    (lambda s: s.load_model("n", ml.Ridge(), X.astype(int), Y), TypeError, None),
    (lambda s: s.load_model("n", ml.Ridge(), X, Y[:5]), RuntimeError, None),
    (lambda s: s.load_model("", ml.Ridge(), X, Y), RuntimeError, "invalid input: model name must not be empty"),
    (lambda s: s.load_model("n", object(), X, Y), TypeError, None),
    (lambda s: s.predict("m", X.astype(">f8")), TypeError, ">f8"),
    (lambda s: s.predict("m", X[:, :2]), RuntimeError, None),
    (lambda s: s.predict("m", [[1.0, 2.0, 3.0]]), TypeError, None),
])
def test_bad_input_changes_nothing(call, error, text):
    s = loaded()
    s.predict("m", X)
    before = (s.get_metrics()["request_count"], s.model_count(), s.cache_size())
    with pytest.raises(error) as info:
        call(s)
    if text:
        assert text in str(info.value)
    assert (s.get_metrics()["request_count"], s.model_count(), s.cache_size()) == before


def test_the_callers_estimator_stays_unfitted():
    est = ml.Ridge()
    s = ml.InferenceServer()
    s.load_model("m", est, X, Y)
    with pytest.raises(RuntimeError):
        est.predict(X)


def test_eight_threads_keep_counts_consistent():
    s = loaded()
    inputs = [RNG.normal(size=(16, 3)) for _ in range(4)]
    expected = [s.predict("m", x) for x in inputs]

    def work(i):
        for k in range(50):
            j = (i + k) % 4
            np.testing.assert_array_equal(s.predict("m", inputs[j]), expected[j])
    assert run_threads(work) == []
    m = s.get_metrics()
    assert m["request_count"] == 404 == m["cache_hits"] + m["cache_misses"]
    assert m["cache_misses"] == 4 and s.cache_size() == 4


def test_a_python_estimator_from_eight_threads():
    ml.register_estimator(ScaledMean)
    try:
        s = ml.InferenceServer({"cache_ttl_secs": 0})

        def work(i):
            s.load_model(f"p{i}", ScaledMean(scale=float(i)), X, Y)
            for _ in range(20):
                out = s.predict_batch(f"p{i}", X)
                assert np.allclose(out, Y.mean() * i)
        assert run_threads(work) == []
        assert s.model_count() == 8
    finally:
        ml.unregister_py_estimator(ScaledMean)


def test_a_large_miss_lets_other_threads_run():
    # A forest answering many rows keeps the call busy for a good while (about half a second
    # on 15 threads, longer on fewer), so a ticker that needs the interpreter lock gets many
    # turns during the one call even on a loaded machine. A call holding the lock would let
    # it in at most twice, on the way in and on the way out.
    big = RNG.normal(size=(200_000, 20))
    s = ml.InferenceServer()
    s.load_model("m", ml.RandomForestRegressor(n_estimators=100, random_state=0), big[:2000], big[:2000, 0])
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.0005)
    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    before = len(ticks)
    started = time.perf_counter()
    out = s.predict("m", big)  # one native call: the ticker runs only if the lock is released
    elapsed = time.perf_counter() - started
    during = len(ticks) - before
    done.set()
    t.join()
    assert s.get_metrics()["cache_misses"] == 1
    np.testing.assert_array_equal(out[:100], s.predict("m", big[:100]))
    assert during >= 3 or elapsed < 0.01, (during, elapsed)


# The cache's two bounds come from the config: the entries split over 32 shards
# (so at most the bound), the bytes likewise, and answers of many distinct inputs
# stay within them. Each 5,000-row answer is charged at least its 40,000 bytes.
@pytest.mark.parametrize("config, most", [
    ({"max_cache_entries": 64}, 64),
    ({"max_cache_bytes": 4 << 20}, (4 << 20) // 40_000),
    ({"max_cache_entries": 2**64 - 1, "max_cache_bytes": 3 << 20}, (3 << 20) // 40_000),
])
def test_the_cache_bounds_are_read_from_the_config(config, most):
    s = loaded(config)
    x = RNG.normal(size=(5000, 3))
    for i in range(400):
        x[0, 0] = i
        s.predict("m", x)
    assert 0 < s.cache_size() <= most
    # The bytes charged: every kept answer at least its 40,000 bytes, within the byte bound.
    assert s.cache_size() * 40_000 <= s.cache_bytes() <= config.get("max_cache_bytes", 64 << 20)
    assert s.config() == {"batch_size": 32, "cache_ttl_secs": 300, "max_models": 10}
    # The newest answer stays cached and is the model's.
    hits = s.get_metrics()["cache_hits"]
    np.testing.assert_allclose(s.predict("m", x), x @ np.array([1.0, -2.0, 0.5]) + 0.3, rtol=1e-9, atol=1e-9)
    assert s.get_metrics()["cache_hits"] == hits + 1


@pytest.mark.parametrize("key", ["max_cache_entries", "max_cache_bytes"])
@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**64, OverflowError), ("10", TypeError),
                                          (None, TypeError)])
def test_cache_bound_refusals(key, value, error):
    with pytest.raises(error):
        ml.InferenceServer({key: value})


# Distinct large batches against the default budget, in a child whose data size
# is capped a little above what it uses once warm: without a byte bound, the entry bound alone lets 100,000-row answers
# fill it. The cache stays within its 64 MiB, so the child finishes.
_LARGE_BATCHES_SCRIPT = r"""
import resource, sys
import numpy as np
import rudivir.ml as ml
rng = np.random.default_rng(0)
server = ml.InferenceServer({"max_models": 1})
server.load_model("m", ml.LinearRegression(), rng.normal(size=(50, 1)), rng.normal(size=50))
x = rng.normal(size=(100_000, 1))
server.predict("m", x)
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmData:"))
cap = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_DATA, (used + cap, used + cap))
for i in range(int(sys.argv[2])):
    x[0, 0] = i
    server.predict("m", x)
print(server.cache_size())
"""


def test_distinct_large_batches_stay_within_the_byte_budget():
    import subprocess
    import sys
    # 600 distinct answers of 800,000 bytes would take 480 MB; 256 MiB of room
    # leaves the 64 MiB cache plenty.
    child = subprocess.run([sys.executable, "-c", _LARGE_BATCHES_SCRIPT, str(256 << 20), "600"],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert 0 < int(child.stdout) <= (64 << 20) // 800_000
