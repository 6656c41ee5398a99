"""Pipeline, ColumnTransformer and FeatureUnion: construction, the single-use
life cycle, column layouts, refusals, Python-defined steps and thread counts."""

import threading

import numpy as np
import pytest

import rudivir.ml as ml

from thread_checks import run_with_engine_threads

NO_FINAL = "Pipeline has no final estimator \u2014 cannot predict"

X = np.array([[1.0, 0.0], [2.0, 1.0], [3.0, 0.0], [4.0, 1.0]])
Y = 2 * X[:, 0] + 2 * X[:, 1] + 1
FIVE = np.arange(10, dtype=np.float64).reshape(2, 5) + 1


@pytest.fixture
def registered():
    classes = []

    def register(cls):
        classes.append(cls)
        return ml.register_estimator(cls)

    yield register
    for cls in classes:
        ml.unregister_py_estimator(cls)


class Doubler:
    """A transform-only Python step; notes the thread of each call."""

    calls = []

    def fit(self, X, y=None):
        Doubler.calls.append(("fit", threading.get_ident()))
        return self

    def transform(self, X):
        Doubler.calls.append(("transform", threading.get_ident()))
        return X * 2


class PredictOnly:
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.zeros(X.shape[0])


def scaler_lr():
    return ml.Pipeline([("scaler", ml.StandardScaler()), ("lr", ml.LinearRegression())])


def test_pipeline_fits_transforms_and_predicts():
    pipe = scaler_lr()
    assert repr(pipe) == 'Pipeline(steps=["scaler", "lr"], unfitted)'
    assert pipe.steps == ["scaler", "lr"]
    assert pipe.fit(X, Y) is None
    assert repr(pipe) == 'Pipeline(steps=["scaler", "lr"], fitted)'
    np.testing.assert_allclose(pipe.predict(np.array([[5.0, 0.0], [0.0, 1.0]])), [11.0, 3.0], atol=1e-10)
    scaled = pipe.transform(X)
    np.testing.assert_allclose(scaled.mean(axis=0), [0.0, 0.0], atol=1e-12)
    np.testing.assert_allclose(scaled.std(axis=0), [1.0, 1.0], atol=1e-12)
    # names are not validated; quotes are escaped in the repr
    odd = ml.Pipeline([('a"b', ml.StandardScaler()), ("", ml.StandardScaler()), ("", ml.LinearRegression())])
    assert odd.steps == ['a"b', "", ""]
    assert repr(odd) == 'Pipeline(steps=["a\\"b", "", ""], unfitted)'


def test_pipeline_without_final_estimator():
    empty = ml.Pipeline([])
    empty.fit(X)
    out = empty.transform(X)
    np.testing.assert_array_equal(out, X)
    assert out is not X
    with pytest.raises(RuntimeError, match=NO_FINAL):
        empty.predict(X)
    # a lone scaler is tried as an estimator first, then becomes a step
    lone = ml.Pipeline([("scaler", ml.StandardScaler())])
    lone.fit(X)
    assert lone.transform(X).shape == (4, 2)
    with pytest.raises(RuntimeError) as info:
        lone.predict(X)
    assert str(info.value) == "invalid input: " + NO_FINAL


def test_pipeline_is_single_use():
    pipe = scaler_lr()
    for method in (pipe.transform, pipe.predict):
        with pytest.raises(RuntimeError) as info:
            method(X)
        assert str(info.value) == "Pipeline is not fitted yet -- call fit() first"
    pipe.fit(X, Y)
    with pytest.raises(RuntimeError) as info:
        pipe.fit(X, Y)
    assert str(info.value) == "Pipeline has already been fitted -- create a new Pipeline to refit"
    assert pipe.predict(X).shape == (4,)  # the first fit stays usable
    # bad input leaves the fitted pipeline as it was
    expected = pipe.predict(X)
    with pytest.raises(RuntimeError) as info:
        pipe.predict(X[:, :1])
    assert str(info.value) == "dimension mismatch: expected 2 features, got 1 features"
    np.testing.assert_array_equal(pipe.predict(X), expected)

    # a failed first fit leaves the pipeline unusable
    broken = scaler_lr()
    with pytest.raises(RuntimeError) as info:
        broken.fit(X)
    assert str(info.value) == "invalid input: final estimator requires target y"
    with pytest.raises(RuntimeError, match="already been fitted"):
        broken.fit(X, Y)
    with pytest.raises(RuntimeError, match="not fitted yet"):
        broken.predict(X)
    assert repr(broken).endswith("unfitted)")


def test_pipeline_steps_are_copies_of_builtin_objects():
    scaler = ml.StandardScaler()
    scaler.fit(X * 100)
    before = scaler.mean_.copy()
    pipe = ml.Pipeline([("scaler", scaler), ("lr", ml.LinearRegression())])
    pipe.fit(X, Y)
    np.testing.assert_array_equal(scaler.mean_, before)  # the object's own fit is untouched
    np.testing.assert_allclose(pipe.transform(X).mean(axis=0), [0.0, 0.0], atol=1e-12)  # refitted on X
    # settings travel with the step
    pipe = ml.Pipeline([("centre", ml.StandardScaler(with_std=False))])
    pipe.fit(X)
    np.testing.assert_allclose(pipe.transform(X), X - X.mean(axis=0))


def test_pipeline_construction_refusals(registered):
    registered(PredictOnly)
    cases = [
        ((("a", ml.StandardScaler()),), TypeError, "not an instance of 'list'"),
        (["scaler"], TypeError, "Pipeline steps must be a list of (name, estimator) tuples"),
        ([("a", ml.StandardScaler(), 1)], TypeError, "Each pipeline step must be a (name, estimator) tuple"),
        ([(1, ml.StandardScaler())], TypeError, "not an instance of 'str'"),
        ([("p", PredictOnly()), ("lr", ml.LinearRegression())], TypeError,
         "Pipeline transformer steps must be a built-in transformer (e.g. StandardScaler, PCA) or a class "
         "registered via `rudivir.ml.register_estimator`. Got 'PredictOnly'. Register a custom class with: "
         "`rudivir.ml.register_estimator(PredictOnly)` \u2014 the class must define fit(self, X, y=None) and "
         "transform(self, X)."),
        ([("n", 3)], TypeError, "Got 'int'"),
    ]  # fmt: skip
    for steps, error, text in cases:
        with pytest.raises(error) as info:
            ml.Pipeline(steps)
        assert text in str(info.value), steps


def test_arrays_are_not_converted():
    pipe = ml.Pipeline([])
    for x in (X.tolist(), X.astype(np.float32), X[0]):
        with pytest.raises(TypeError):
            pipe.fit(x)
    with pytest.raises(TypeError):
        scaler_lr().fit(X, Y.astype(np.float32))


def test_column_transformer_layouts():
    cases = [
        ([("a", [2]), ("b", [0])], "passthrough", [[3, 1, 2, 4, 5], [8, 6, 7, 9, 10]]),
        ([("a", [2]), ("b", [0])], "drop", [[3, 1], [8, 6]]),
        ([("a", (4, 1, 4)), ("b", [1])], "passthrough", [[5, 2, 5, 2, 1, 3, 4], [10, 7, 10, 7, 6, 8, 9]]),
        ([("a", [0, 1, 2]), ("b", [3, 4])], "passthrough", FIVE),
        ([("a", []), ("b", [3])], "drop", [[4], [9]]),
        ([], "passthrough", FIVE),
    ]  # fmt: skip
    for entries, remainder, expected in cases:
        # scalers without centring or scaling pass their columns through
        ct = ml.ColumnTransformer(
            [(n, ml.StandardScaler(with_mean=False, with_std=False), c) for n, c in entries], remainder=remainder
        )
        out = ct.fit_transform(FIVE)
        np.testing.assert_array_equal(out, np.asarray(expected, dtype=np.float64), err_msg=str(entries))
        np.testing.assert_array_equal(ct.transform(FIVE), out)
    assert ml.ColumnTransformer([]).fit_transform(FIVE).shape == (0, 0)


def test_column_transformer_refusals(registered):
    registered(PredictOnly)
    with pytest.raises(ValueError) as info:
        ml.ColumnTransformer([("bad",)], remainder="Drop")
    assert str(info.value) == "Unknown remainder 'Drop': expected 'drop' or 'passthrough'"
    s = ml.StandardScaler()
    cases = [
        ((("a", s, [0]),), TypeError, "not an instance of 'list'"),
        ([["a", s, [0]]], TypeError, "transformers must be list of (name, transformer, columns) tuples"),
        ([("a", s)], TypeError, "Each entry must be (name, transformer, columns)"),
        ([("a", s, "ab")], TypeError, "Can't extract `str` to `Vec`"),
        ([("a", s, [-1])], OverflowError, ""),
        ([("a", s, [0.5])], TypeError, ""),
        ([("a", PredictOnly(), [0])], TypeError, "Pipeline transformer steps must be a built-in transformer"),
    ]  # fmt: skip
    for entries, error, text in cases:
        with pytest.raises(error) as info:
            ml.ColumnTransformer(entries)
        assert text in str(info.value), entries
    with pytest.raises(TypeError):
        ml.ColumnTransformer([], remainder=None)


def test_column_transformer_life_cycle():
    ct = ml.ColumnTransformer([("s", ml.StandardScaler(), [0]), ("t", ml.StandardScaler(), [2])])
    assert repr(ct) == 'ColumnTransformer(steps=["s", "t"], unfitted)'
    with pytest.raises(RuntimeError) as info:
        ct.transform(FIVE)
    assert str(info.value) == "ColumnTransformer is not fitted yet"
    fitted = ct.fit_transform(FIVE)
    assert repr(ct) == 'ColumnTransformer(steps=["s", "t"], fitted)'
    with pytest.raises(RuntimeError) as info:
        ct.fit_transform(FIVE)
    assert str(info.value) == "ColumnTransformer already fitted -- create a new one"
    # bad input leaves the fitted value as it was
    with pytest.raises(RuntimeError) as info:
        ct.transform(FIVE[:, :3])
    assert str(info.value) == "dimension mismatch: expected 5 features, got 3 features"
    np.testing.assert_array_equal(ct.transform(FIVE), fitted)

    out_of_range = ml.ColumnTransformer([("s", ml.StandardScaler(), [7])])
    with pytest.raises(RuntimeError) as info:
        out_of_range.fit_transform(FIVE[:, :3])
    assert str(info.value) == "invalid input: column index 7 out of range (n_features=3)"
    with pytest.raises(RuntimeError, match="already fitted"):
        out_of_range.fit_transform(FIVE)
    with pytest.raises(RuntimeError, match="not fitted yet"):
        out_of_range.transform(FIVE)


def test_feature_union():
    fu = ml.FeatureUnion([("c", ml.StandardScaler(with_std=False)), ("raw", ml.StandardScaler(with_mean=False, with_std=False))])
    assert repr(fu) == 'FeatureUnion(steps=["c", "raw"], unfitted)'
    with pytest.raises(RuntimeError) as info:
        fu.transform(X)
    assert str(info.value) == "FeatureUnion is not fitted yet"
    out = fu.fit_transform(X)
    np.testing.assert_allclose(out, np.hstack([X - X.mean(axis=0), X]))
    np.testing.assert_allclose(fu.transform(X + 1), np.hstack([X + 1 - X.mean(axis=0), X + 1]))
    with pytest.raises(RuntimeError) as info:
        fu.fit_transform(X)
    assert str(info.value) == "FeatureUnion already fitted -- create a new one"
    with pytest.raises(RuntimeError) as info:
        fu.transform(X[:, :1])
    assert str(info.value) == "dimension mismatch: expected 2 features, got 1 features"
    np.testing.assert_allclose(fu.transform(X), out)
    assert repr(fu) == 'FeatureUnion(steps=["c", "raw"], fitted)'
    for entries, text in [
        ([("a",)], "Each entry must be (name, transformer)"),
        (["a"], "transformers must be list of (name, transformer) tuples"),
    ]:
        with pytest.raises(TypeError) as info:
            ml.FeatureUnion(entries)
        assert str(info.value) == text


def test_python_steps_run_on_the_calling_thread_in_order(registered):
    registered(Doubler)
    Doubler.calls.clear()
    me = threading.get_ident()
    ct = ml.ColumnTransformer(
        [("n1", ml.StandardScaler(), [0]), ("py1", Doubler(), [1]), ("n2", ml.StandardScaler(), [2]),
         ("py2", Doubler(), [3])]
    )  # fmt: skip
    out = ct.fit_transform(FIVE)
    np.testing.assert_array_equal(out[:, [1, 3]], FIVE[:, [1, 3]] * 2)
    assert Doubler.calls == [("fit", me), ("transform", me)] * 2
    pipe = ml.Pipeline([("d", Doubler()), ("lr", ml.LinearRegression())])
    pipe.fit(X, Y)
    np.testing.assert_allclose(pipe.predict(X), Y, atol=1e-10)
    # a Python step that raises surfaces with its class name
    class Broken(Doubler):
        def transform(self, X):
            raise ValueError("no luck")

    registered(Broken)
    with pytest.raises(RuntimeError) as info:
        ml.FeatureUnion([("b", Broken())]).fit_transform(X)
    assert str(info.value) == "invalid input: Broken.transform() raised: no luck"


def test_python_step_in_a_union_while_other_threads_run(registered):
    registered(Doubler)
    stop = threading.Event()
    spins = []

    def busy():
        n = 0
        while not stop.is_set():
            n += sum(range(100))
        spins.append(n)

    others = [threading.Thread(target=busy) for _ in range(3)]
    for t in others:
        t.start()
    try:
        results = []
        for _ in range(20):
            fu = ml.FeatureUnion([("s", ml.StandardScaler()), ("d", Doubler()), ("t", ml.StandardScaler())])
            results.append(fu.fit_transform(X))
    finally:
        stop.set()
        for t in others:
            t.join(timeout=30)
    assert all(np.array_equal(r, results[0]) for r in results)
    np.testing.assert_array_equal(results[0][:, 2:4], X * 2)
    assert len(spins) == 3


_THREAD_PROGRAM = r"""
import hashlib
import numpy as np
import rudivir.ml as ml

rng = np.random.default_rng(5)
x = rng.normal(size=(4000, 20)) * 7 + 3
ct = ml.ColumnTransformer([(f"s{k}", ml.StandardScaler(), [4 * k, 4 * k + 1, 4 * k + 2]) for k in range(4)],
                          remainder="passthrough")
out = ct.fit_transform(x)
fu = ml.FeatureUnion([("a", ml.StandardScaler()), ("b", ml.StandardScaler(with_std=False))])
pipe = ml.Pipeline([("s", ml.StandardScaler()), ("lr", ml.LinearRegression())])
pipe.fit(x, x @ np.arange(20.0))
for array in (out, ct.transform(x), fu.fit_transform(x), pipe.predict(x)):
    print(hashlib.sha256(array.tobytes()).hexdigest())

# the earlier of two failing entries, whichever finishes first
bad = x[:50].copy()
bad[3, 0] = np.nan
bad[4, 1] = np.inf
for order in ([0], [1]), ([1], [0]):
    ct = ml.ColumnTransformer([("a", ml.StandardScaler(), order[0]), ("b", ml.StandardScaler(), order[1])])
    try:
        ct.fit_transform(bad)
    except RuntimeError as exc:
        print(exc)
"""


def test_same_results_on_one_and_eight_engine_threads():
    one = run_with_engine_threads(_THREAD_PROGRAM, 1)
    eight = run_with_engine_threads(_THREAD_PROGRAM, 8)
    assert one == eight
    assert one[-2:] == [
        "invalid input: input contains NaN \u2014 preprocess with imputation or removal",
        "invalid input: input contains Inf \u2014 scale or clip extreme values",
    ]


def test_one_fitted_column_transformer_on_eight_threads():
    rng = np.random.default_rng(9)
    x = rng.normal(size=(500, 8))
    ct = ml.ColumnTransformer([("a", ml.StandardScaler(), [0, 1, 2]), ("b", ml.StandardScaler(), [5, 6])],
                              remainder="passthrough")
    expected = ct.fit_transform(x)
    failures = []

    def work():
        try:
            for _ in range(30):
                if not np.array_equal(ct.transform(x), expected):
                    failures.append("different output")
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_pca_steps_take_the_settings_and_not_the_fit():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(40, 5))
    y = x @ np.array([1.0, -2.0, 0.5, 0.0, 3.0])
    fitted_elsewhere = ml.PCA(n_components=2)
    fitted_elsewhere.fit(x[:10] * 100.0)
    pipe = ml.Pipeline([("pca", fitted_elsewhere), ("lr", ml.LinearRegression())])
    pipe.fit(x, y)
    alone = ml.PCA(n_components=2)
    reduced = alone.fit_transform(x)
    np.testing.assert_allclose(pipe.transform(x), reduced, atol=1e-12)
    lr = ml.LinearRegression()
    lr.fit(reduced, y)
    np.testing.assert_allclose(pipe.predict(x), lr.predict(reduced), atol=1e-9)
    union = ml.FeatureUnion([("pca", ml.PCA(n_components=1)), ("scale", ml.StandardScaler())])
    assert union.fit_transform(x).shape == (40, 6)
