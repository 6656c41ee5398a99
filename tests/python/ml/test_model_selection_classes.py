"""cross_val_score, the splitter classes and the hyper-parameter searches of
rudivir.ml: folds, refusals, conversions, results and their state."""

import inspect
import threading

import numpy as np
import pytest

import rudivir.ml as ml

from thread_checks import run_with_engine_threads

RNG = np.random.default_rng(3)
X = RNG.normal(size=(60, 4))
Y = X @ np.array([1.5, -2.0, 0.5, 0.0]) + RNG.normal(scale=0.3, size=60)


@pytest.fixture
def registered():
    classes = []

    def register(cls):
        classes.append(cls)
        return ml.register_estimator(cls)

    yield register
    for cls in classes:
        ml.unregister_py_estimator(cls)


class NumpyRidge:
    """A ridge fit in NumPy, with sklearn-style parameters."""

    def __init__(self, alpha=1.0):
        self.alpha = alpha

    def get_params(self):
        return {"alpha": self.alpha}

    def set_params(self, **params):
        for key, value in params.items():
            setattr(self, key, value)
        return self

    def fit(self, X, y):
        xm, ym = X.mean(axis=0), y.mean()
        xc = X - xm
        self.coef = np.linalg.solve(xc.T @ xc + self.alpha * np.eye(X.shape[1]), xc.T @ (y - ym))
        self.intercept = ym - xm @ self.coef
        return self

    def predict(self, X):
        return X @ self.coef + self.intercept


# ---- cross_val_score ------------------------------------------------------------------


def test_cross_val_score_scores_and_repeats():
    model = ml.LinearRegression()
    scores = ml.cross_val_score(model, X, Y, cv=3, scoring="r2")
    assert scores.shape == (3,) and scores.dtype == np.float64
    assert np.array_equal(scores, ml.cross_val_score(model, X, Y, cv=3, scoring="r2"))
    assert np.all(scores > 0.9)
    # The folds are those of KFold shuffled with seed 0.
    by_hand = []
    for train, test in ml.KFold(3, shuffle=True, random_state=0).split(60):
        fold_model = ml.LinearRegression()
        fold_model.fit(X[train], Y[train])
        by_hand.append(ml.r2_score(Y[test], fold_model.predict(X[test])))
    assert np.array_equal(scores, by_hand)
    # The object's own state is untouched.
    with pytest.raises(RuntimeError, match="not fitted"):
        model.predict(X)
    assert ml.cross_val_score.__text_signature__ == '(estimator, x, y, cv=5, scoring="accuracy")'
    assert ml.cross_val_score.__doc__.splitlines()[0] == (
        "Cross-validation score: evaluate an estimator with cross-validation.")
    assert list(inspect.signature(ml.cross_val_score).parameters) == ["estimator", "x", "y", "cv", "scoring"]


def test_cross_val_score_refusals(registered):
    registered(NumpyRidge)
    text = "cross_val_score requires a supervised estimator with Mutex<SupervisedState> inner field"
    for estimator in (NumpyRidge(), ml.KMeans(), ml.RandomForestClassifier(), object()):
        with pytest.raises(TypeError) as info:
            ml.cross_val_score(estimator, X, Y, cv=3, scoring="r2")
        assert str(info.value) == text
    cases = [
        (dict(scoring="bogus"), RuntimeError, "invalid input: unknown scorer: 'bogus'"),
        (dict(cv=1), ValueError, "n_splits must be >= 2, got 1"),
        (dict(cv=61), ValueError, "n_splits (61) > n_samples (60)"),
        (dict(y=Y[:-1]), RuntimeError, "dimension mismatch: expected X has 60 samples, got y has 59 samples"),
        # The scorer is looked up before the folds are made.
        (dict(cv=1, scoring="R2"), RuntimeError, "invalid input: unknown scorer: 'R2'"),
    ]
    for overrides, error, message in cases:
        args = dict(x=X, y=Y, cv=3, scoring="r2")
        args.update(overrides)
        with pytest.raises(error) as info:
            ml.cross_val_score(ml.Ridge(), **args)
        assert str(info.value) == message
    with pytest.raises(OverflowError):
        ml.cross_val_score(ml.Ridge(), X, Y, cv=-1)
    with pytest.raises(TypeError):
        ml.cross_val_score(ml.Ridge(), X.tolist(), Y)
    with pytest.raises(TypeError):
        ml.cross_val_score(ml.Ridge(), X, Y, scoring=1)


def test_cross_val_score_default_scoring_is_accuracy():
    labels = (Y > 0).astype(np.float64)
    scores = ml.cross_val_score(ml.DecisionTreeClassifier(max_depth=3), X, labels)
    assert scores.shape == (5,)
    assert np.all((scores >= 0) & (scores <= 1))


# ---- splitters ------------------------------------------------------------------------


def test_kfold_folds_and_refusals():
    folds = ml.KFold(n_splits=3).split(10)
    assert [test for _, test in folds] == [[0, 1, 2, 3], [4, 5, 6], [7, 8, 9]]
    assert folds[1][0] == [0, 1, 2, 3, 7, 8, 9]
    assert all(type(f) is tuple and type(f[0]) is list and type(f[0][0]) is int for f in folds)
    for splitter, n, message in [
        (ml.KFold(5), 4, "n_splits (5) > n_samples (4)"),
        (ml.KFold(1), 10, "n_splits must be >= 2, got 1"),
        (ml.TimeSeriesSplit(0), 10, "n_splits must be >= 1, got 0"),
        (ml.TimeSeriesSplit(5), 5, "test_size must be >= 1"),
        (ml.GroupKFold(1), 4, "n_splits must be >= 2, got 1"),
    ]:
        with pytest.raises(ValueError) as info:
            splitter.split(n) if not isinstance(splitter, ml.GroupKFold) else splitter.split(n, [1, 2, 3, 4])
        assert str(info.value) == message


def test_shuffled_folds_follow_the_seed():
    seeded = ml.KFold(4, shuffle=True, random_state=7)
    assert seeded.split(40) == seeded.split(40) == ml.KFold(4, True, 7).split(40)
    assert seeded.split(40) != ml.KFold(4, True, 8).split(40)
    tests = sorted(i for _, test in seeded.split(40) for i in test)
    assert tests == list(range(40))
    unseeded = ml.KFold(4, shuffle=True)
    assert unseeded.split(40) != unseeded.split(40)  # 40! orders: a repeat is all but impossible
    strat = ml.StratifiedKFold(2, shuffle=True, random_state=3)
    y = np.repeat([0.0, 1.0], 10)
    assert strat.split(y) == strat.split(y)


def test_time_series_and_group_folds():
    assert ml.TimeSeriesSplit(3).split(4) == [([0], [1]), ([0, 1], [2]), ([0, 1, 2], [3])]
    assert ml.TimeSeriesSplit(2, max_train_size=2, test_size=2, gap=1).split(8) == [([1, 2], [4, 5]),
                                                                                   ([3, 4], [6, 7])]
    folds = ml.GroupKFold(2).split(6, [5, 5, 5, 1, 2, 2])
    for train, test in folds:
        groups = [[5, 5, 5, 1, 2, 2][i] for i in test]
        assert not set(groups) & {[5, 5, 5, 1, 2, 2][i] for i in train}
    assert sorted(len(test) for _, test in folds) == [3, 3]


def _large_splits():
    n = 3000
    labels = np.random.default_rng(5).integers(0, 3, n).astype(np.float64)
    groups = np.random.default_rng(6).integers(0, 40, n).tolist()
    return n, [
        ml.KFold(4).split(n),
        ml.KFold(3, shuffle=True, random_state=11).split(n),
        ml.StratifiedKFold(3, shuffle=True, random_state=2).split(labels),
        ml.GroupKFold(5).split(n, groups),
        ml.TimeSeriesSplit(4).split(n),
        ml.TimeSeriesSplit(3, max_train_size=700, test_size=500, gap=40).split(n),
    ], labels, groups


def test_large_splits_are_sound_lists():
    # Past the small-int range every index is an int object of its own call;
    # its reference count must match the lists holding it, and the lists must
    # be ordinary lists the cycle collector sees.
    import gc
    import sys

    n, results, labels, groups = _large_splits()
    for folds in results:
        holders = {}
        for train, test in folds:
            assert type(train) is list and type(test) is list
            assert gc.is_tracked(train) and gc.is_tracked(test)
            assert not set(train) & set(test)
            for lst in (train, test):
                for item in lst:
                    assert type(item) is int
                    if item > 256:
                        holders.setdefault(id(item), [item, 0])[1] += 1
        for item, count in holders.values():
            # the lists, the entry in `holders`, `item` and getrefcount's argument
            assert sys.getrefcount(item) == count + 3
        del holders, item
    gc.collect()

    kfold, shuffled, stratified, grouped, series, windows = results
    everyone = list(range(n))
    for train, test in kfold + shuffled + stratified + grouped:
        assert sorted(train + test) == everyone
    assert [t for _, t in kfold] == [everyone[k * 750:(k + 1) * 750] for k in range(4)]
    assert sorted(i for _, t in shuffled for i in t) == everyone
    for train, test in grouped:
        assert train == sorted(train) and test == sorted(test)
        assert not {groups[i] for i in train} & {groups[i] for i in test}
    for train, test in stratified:
        assert train == sorted(train)
        for c in range(3):
            share = sum(labels[i] == c for i in test) / len(test)
            assert abs(share - np.mean(labels == c)) < 0.01
    assert [(tr[0], tr[-1], te[0], te[-1]) for tr, te in series] == [
        (0, 599, 600, 1199), (0, 1199, 1200, 1799), (0, 1799, 1800, 2399), (0, 2399, 2400, 2999)]
    assert [(tr[0], len(tr), te[0], len(te)) for tr, te in windows] == [
        (760, 700, 1500, 500), (1260, 700, 2000, 500), (1760, 700, 2500, 500)]


def test_splits_over_many_fill_pieces():
    # Lists of more than 2^17 entries are filled in pieces on several threads:
    # every entry lands where a plain walk would put it, and each int is held
    # once per fold.
    import sys

    n = 200_003
    labels = np.random.default_rng(8).integers(0, 3, n).astype(np.float64)
    groups = np.random.default_rng(9).integers(0, 50, n)
    everyone = np.arange(n)
    for folds in (ml.StratifiedKFold(4).split(labels), ml.GroupKFold(4).split(n, groups.tolist())):
        for k, (train, test) in enumerate(folds):
            in_test = np.zeros(n, dtype=bool)
            in_test[test] = True
            assert train == everyone[~in_test].tolist()
        held = folds[0][0][-1] if folds[0][0][-1] == n - 1 else folds[0][1][-1]
        assert sys.getrefcount(held) == len(folds) + 2  # the lists, `held`, the argument
    stratified = ml.StratifiedKFold(4).split(labels)
    for k, (_, test) in enumerate(stratified):
        # Per class, in ascending label order, the k-th run of its members.
        want = []
        for c in range(3):
            members = np.flatnonzero(labels == c)
            sizes = [len(members) // 4 + (r < len(members) % 4) for r in range(4)]
            want += members[sum(sizes[:k]):sum(sizes[:k + 1])].tolist()
        assert test == want
    for k, (train, test) in enumerate(ml.KFold(3).split(n)):
        bounds = [0, 66_668, 133_336, n]
        assert test == list(range(bounds[k], bounds[k + 1]))
        assert train == list(range(bounds[k])) + list(range(bounds[k + 1], n))
    # Test windows of n // 3 = 66_667 at the end, training up to 3 before each.
    series = ml.TimeSeriesSplit(2, gap=3).split(n)
    assert [(tr[0], len(tr), te[0], te[-1]) for tr, te in series] == [
        (0, 66_666, 66_669, 133_335), (0, 133_333, 133_336, n - 1)]
    assert all(tr == list(range(len(tr))) and te == list(range(te[0], te[-1] + 1)) for tr, te in series)


def test_stratified_folds_truncate_labels():
    folds = ml.StratifiedKFold(n_splits=2).split(np.array([0.0, 0.5, 1.0, 1.0]))
    # 0.0 and 0.5 are one class: each fold tests one of them and one of the 1.0s.
    assert folds == [([1, 3], [0, 2]), ([0, 2], [1, 3])]
    with pytest.raises(ValueError, match=r"^n_splits \(3\) > smallest class size \(2\)$"):
        ml.StratifiedKFold(3).split(np.array([0.0, 0.0, 1.0, 1.0, 1.0, 1.0]))
    # Strided and reversed label views fold as their contiguous copies do.
    labels = np.random.default_rng(4).integers(0, 3, 600).astype(np.float64)
    for view in (labels[::2], labels[::-1], labels[1::3]):
        for cv in (ml.StratifiedKFold(3), ml.StratifiedKFold(3, shuffle=True, random_state=5)):
            assert cv.split(view) == cv.split(np.ascontiguousarray(view))


def test_splitter_argument_conversion():
    cases = [
        (lambda: ml.StratifiedKFold(2).split(np.array([0, 1, 0, 1])), TypeError, "y"),
        (lambda: ml.StratifiedKFold(2).split([0.0, 1.0]), TypeError, "y"),
        (lambda: ml.GroupKFold(2).split(3, "abc"), TypeError, "groups"),
        (lambda: ml.GroupKFold(2).split(2, [1.0, 2.0]), TypeError, "groups"),
        (lambda: ml.GroupKFold(2).split(2, 5), TypeError, "groups"),
        (lambda: ml.GroupKFold(2).split(2, [1, 2**70]), OverflowError, "groups"),
        (lambda: ml.KFold(shuffle=1), TypeError, "shuffle"),
        (lambda: ml.KFold(-1), OverflowError, "n_splits"),
        (lambda: ml.KFold(2.0), TypeError, "n_splits"),
        (lambda: ml.KFold(2, random_state=-3), OverflowError, "random_state"),
        (lambda: ml.KFold(2).split(-4), OverflowError, "n_samples"),
        (lambda: ml.TimeSeriesSplit(gap=None), TypeError, "gap"),
    ]
    for call, error, argument in cases:
        with pytest.raises(error) as info:
            call()
        assert f"while processing '{argument}'" in getattr(info.value, "__notes__", []), argument
    with pytest.raises(TypeError) as info:
        ml.GroupKFold(2).split(3, "abc")
    assert str(info.value).endswith("Can't extract `str` to `Vec`")
    # Tuples, ranges and NumPy integer arrays are sequences of ints.
    assert ml.GroupKFold(2).split(4, (1, 1, 2, 2)) == ml.GroupKFold(2).split(4, np.array([1, 1, 2, 2]))
    with pytest.raises(ValueError, match="n_samples != groups.len()"):
        ml.GroupKFold(2).split(5, range(4))


def test_splitter_reprs_and_docs():
    assert repr(ml.KFold(shuffle=True)) == "KFold(n_splits=5, shuffle=true)"
    assert repr(ml.KFold(3, random_state=1)) == "KFold(n_splits=3, shuffle=false)"
    assert repr(ml.StratifiedKFold(4, True)) == "StratifiedKFold(n_splits=4, shuffle=true)"
    assert repr(ml.GroupKFold()) == "GroupKFold(n_splits=5)"
    assert repr(ml.TimeSeriesSplit(test_size=3)) == "TimeSeriesSplit(n_splits=5)"
    docs = {
        ml.KFold: ("(n_splits=5, shuffle=False, random_state=None)", "K-Fold cross-validation splitter."),
        ml.StratifiedKFold: ("(n_splits=5, shuffle=False, random_state=None)",
                             "Stratified K-Fold: preserves class proportions."),
        ml.GroupKFold: ("(n_splits=5)", "Group K-Fold: no group appears in both train and test."),
        ml.TimeSeriesSplit: ("(n_splits=5, max_train_size=None, test_size=None, gap=0)",
                             "Time-series cross-validation with expanding training window."),
    }
    for cls, (signature, first) in docs.items():
        assert cls.__module__ == "rudivir.ml"
        assert cls.__text_signature__ == signature
        assert cls.__doc__.splitlines()[0] == first
    assert ml.GroupKFold.split.__doc__.splitlines()[-1] == "Generate (train, test) splits based on group labels."


# ---- searches -------------------------------------------------------------------------


def test_grid_candidates_order_types_and_ranks():
    class Recorder:
        def __init__(self, a=True, b=0):
            self.a, self.b = a, b

        def get_params(self):
            return {"a": self.a, "b": self.b}

        def set_params(self, **params):
            for key, value in params.items():
                setattr(self, key, value)
            return self

        def fit(self, X, y):
            self.seen = (self.a, self.b)
            return self

        def predict(self, X):
            # Better for b = 2, and a False beats a True.
            return np.full(X.shape[0], (0.0 if self.seen[0] else 1.0) + self.seen[1])

    ml.register_estimator(Recorder)
    try:
        search = ml.GridSearchCV(Recorder(), {"b": [1, 2], "a": [True, False]}, scoring="neg_mean_absolute_error",
                                 cv=2)
        search.fit(X[:8], np.full(8, 3.0))
    finally:
        ml.unregister_py_estimator(Recorder)
    results = search.cv_results_
    assert [r["params"] for r in results] == [{"a": True, "b": 1}, {"a": True, "b": 2}, {"a": False, "b": 1},
                                              {"a": False, "b": 2}]
    assert [list(r) for r in results] == [["params", "mean_test_score", "std_test_score", "rank"]] * 4
    assert [r["mean_test_score"] for r in results] == [-2.0, -1.0, -1.0, 0.0]
    # Equal means keep candidate order.
    assert [r["rank"] for r in results] == [4, 2, 3, 1]
    assert search.best_params_ == {"a": False, "b": 2} and search.best_score_ == 0.0
    assert type(search.best_params_["a"]) is bool and type(search.best_params_["b"]) is int


def test_grid_value_conversion():
    class Echo:
        def __init__(self, v=None):
            self.v = v

        def get_params(self):
            return {"v": self.v}

        def set_params(self, **params):
            self.v = params["v"]
            return self

        def fit(self, X, y):
            return self

        def predict(self, X):
            return np.zeros(X.shape[0])

    ml.register_estimator(Echo)
    try:
        values = [True, 1, 1.0, "l1", None, np.int64(7), np.float64(0.5), 2**70]
        search = ml.GridSearchCV(Echo(), {"v": values}, cv=2)
        search.fit(X[:6], Y[:6])
        got = [r["params"]["v"] for r in search.cv_results_]
        assert got == [True, 1, 1.0, "l1", None, 7, 0.5, float(2**70)]
        assert [type(v) for v in got] == [bool, int, float, str, type(None), int, float, float]
        bad = [
            ({"alpha": (1.0, 2.0)}, "param_grid values must be lists, got tuple for key 'alpha'"),
            ({"alpha": [1.0, {1}]}, "unsupported parameter value type: set"),
            ({"alpha": [[1.0]]}, "unsupported parameter value type: list"),
        ]
        for grid, message in bad:
            for make in (lambda g: ml.GridSearchCV(Echo(), g), lambda g: ml.RandomizedSearchCV(Echo(), g)):
                with pytest.raises(TypeError) as info:
                    make(grid)
                assert str(info.value) == message
        with pytest.raises(TypeError):
            ml.GridSearchCV(Echo(), {1: [1.0]})
    finally:
        ml.unregister_py_estimator(Echo)
    with pytest.raises(TypeError) as info:
        ml.GridSearchCV(ml.Ridge(), [("alpha", [1.0])])
    assert "while processing 'param_grid'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        ml.RandomizedSearchCV(ml.Ridge(), None)
    assert "while processing 'param_distributions'" in info.value.__notes__
    with pytest.raises(TypeError, match="Pipeline final estimator must be"):
        ml.GridSearchCV(object(), {"alpha": [1.0]})
    with pytest.raises(OverflowError):
        ml.GridSearchCV(ml.Ridge(), {}, cv=-5)


def test_search_state_and_texts():
    grid = ml.GridSearchCV(ml.Ridge(), {"alpha": [0.1, 1.0, 10.0]})
    rand = ml.RandomizedSearchCV(ml.Ridge(), {"alpha": [0.1, 1.0, 10.0]}, n_iter=4, random_state=2)
    assert repr(grid) == "GridSearchCV(scoring='r2', cv=5, unfitted)"
    assert repr(rand) == "RandomizedSearchCV(n_iter=4, scoring='r2', cv=5, unfitted)"
    for search, prop_text in ((grid, "GridSearchCV is not fitted yet"), (rand, "Not fitted yet")):
        for name in ("best_params_", "best_score_"):
            with pytest.raises(RuntimeError) as info:
                getattr(search, name)
            assert str(info.value) == prop_text
        with pytest.raises(RuntimeError) as info:
            search.predict(X)
        assert str(info.value) == f"{type(search).__name__} is not fitted yet -- call fit() first"
    with pytest.raises(RuntimeError, match="^GridSearchCV is not fitted yet$"):
        grid.cv_results_
    assert not hasattr(rand, "cv_results_")

    grid.fit(X, Y)
    rand.fit(X, Y)
    assert repr(grid) == "GridSearchCV(scoring='r2', cv=5, fitted)"
    assert repr(rand).endswith(", fitted)")
    first = (grid.best_params_, grid.best_score_, grid.predict(X))
    assert first[0] == {"alpha": 0.1}
    best = ml.Ridge(alpha=0.1)
    best.fit(X, Y)
    assert np.array_equal(first[2], best.predict(X))
    # A failing fit keeps the earlier result; a good one replaces it.
    for bad in (dict(x=X[:3], y=Y[:3]), dict(x=X, y=Y[:-1]), dict(x=X[:0], y=Y[:0])):
        with pytest.raises((RuntimeError, ValueError)):
            grid.fit(**bad)
        assert grid.best_params_ == first[0] and np.array_equal(grid.predict(X), first[2])
    grid.fit(X[:30], -Y[:30])
    assert grid.best_score_ != first[1]


def test_search_fit_errors_in_order():
    x, y = X[:10], Y[:10]
    cases = [
        (ml.GridSearchCV(ml.Ridge(), {"alpha": [1.0]}, scoring="R2", cv=1), dict(x=x, y=y[:9]), RuntimeError,
         "dimension mismatch: expected X has 10 samples, got y has 9 samples"),
        (ml.GridSearchCV(ml.Ridge(), {"alpha": [1.0]}, cv=2), dict(x=x[:0], y=y[:0]), RuntimeError,
         "invalid input: X has 0 samples"),
        (ml.GridSearchCV(ml.Ridge(), {"alpha": []}, scoring="R2", cv=1), dict(x=x, y=y), RuntimeError,
         "invalid input: unknown scorer: 'R2'"),
        (ml.GridSearchCV(ml.Ridge(), {"alpha": [], "fit_intercept": [True]}, cv=1), dict(x=x, y=y), RuntimeError,
         "invalid input: param_grid is empty"),
        (ml.RandomizedSearchCV(ml.Ridge(), {"alpha": [1.0]}, n_iter=0, cv=1), dict(x=x, y=y), RuntimeError,
         "invalid input: param_distributions produced no samples"),
        (ml.GridSearchCV(ml.Ridge(), {"alpha": [1.0]}, cv=1), dict(x=x, y=y), ValueError,
         "n_splits must be >= 2, got 1"),
        (ml.RandomizedSearchCV(ml.Ridge(), {"alpha": [1.0]}, cv=11), dict(x=x, y=y), ValueError,
         "n_splits (11) > n_samples (10)"),
        (ml.GridSearchCV(ml.Ridge(), {"alpha": [1.0, -1.0]}, cv=2), dict(x=x, y=y), RuntimeError,
         "invalid parameter `alpha`: must be >= 0, got -1"),
    ]
    for search, data, error, message in cases:
        with pytest.raises(error) as info:
            search.fit(**data)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        ml.GridSearchCV(ml.Ridge(), {}).fit(x.tolist(), y)


class Counting:
    """Takes `alpha` but skips `depth` in set_params, as a careless class might."""

    fits = 0

    def __init__(self, alpha=1.0, depth=3):
        self.alpha, self.depth = alpha, depth

    def get_params(self):
        return {"alpha": self.alpha, "depth": self.depth}

    def set_params(self, **params):
        if "alpha" in params:
            self.alpha = params["alpha"]
        return self

    def fit(self, X, y):
        Counting.fits += 1
        return self

    def predict(self, X):
        return np.zeros(X.shape[0])


@pytest.mark.parametrize("make, grid, message", [
    (lambda: ml.SVC(), {"C": [1.0], "gamma": [0.1, 1.0]},
     "cannot search gamma=0.1 on SVC: SVC has no parameter 'gamma'; SVC takes C, coef0, degree, max_iter, tol"),
    (lambda: ml.SVC(), {"kernel": ["linear"]},
     "cannot search kernel='linear' on SVC: SVC has no parameter 'kernel'; SVC takes C, coef0, degree, max_iter, tol"),
    (lambda: ml.Ridge(), {"alpah": [1.0]},
     "cannot search alpah=1.0 on Ridge: Ridge has no parameter 'alpah'; Ridge takes alpha, fit_intercept"),
    (lambda: ml.Ridge(), {"alpha": [1.0, None]},
     "cannot search alpha=None on Ridge: get_params() reads alpha back as 1.0; Ridge takes alpha, fit_intercept"),
    (lambda: ml.Ridge(), {"alpha": ["big"]},
     "cannot search alpha='big' on Ridge: get_params() reads alpha back as 1.0; Ridge takes alpha, fit_intercept"),
    (lambda: ml.Ridge(), {"fit_intercept": [1]},
     "cannot search fit_intercept=1 on Ridge: get_params() reads fit_intercept back as True; "
     "Ridge takes alpha, fit_intercept"),
    (lambda: ml.GradientBoostingRegressor(n_estimators=5), {"max_depth": [2]},
     "cannot search max_depth=2 on GradientBoostingRegressor: get_params() reads max_depth back as 3; "
     "GradientBoostingRegressor takes learning_rate, max_depth, n_estimators"),
    (lambda: ml.RandomForestRegressor(n_estimators=5), {"max_depth": [2]},
     "cannot search max_depth=2 on RandomForestRegressor: RandomForestRegressor has no parameter 'max_depth'; "
     "RandomForestRegressor takes n_estimators, oob_score"),
    (lambda: ml.DecisionTreeRegressor(), {"max_depth": [2.0]},
     "cannot search max_depth=2.0 on DecisionTreeRegressor: get_params() reads max_depth back as None; "
     "DecisionTreeRegressor takes max_depth, min_samples_split"),
    (lambda: Counting(), {"alpha": [0.5], "depth": [5]},
     "cannot search depth=5 on Counting: get_params() reads depth back as 3; Counting takes alpha, depth"),
], ids=["svc-gamma", "svc-kernel", "misspelt", "none-for-float", "str-for-float", "int-for-bool", "skipped-by-set_params",
        "forest-depth", "float-for-int", "python-class"])
def test_searches_refuse_a_candidate_the_estimator_does_not_apply(registered, make, grid, message):
    registered(Counting)
    for search in (ml.GridSearchCV(make(), grid, cv=3), ml.RandomizedSearchCV(make(), grid, n_iter=4, random_state=0,
                                                                            cv=3)):
        Counting.fits = 0
        with pytest.raises(ValueError) as info:
            search.fit(X, Y)
        assert str(info.value) == message
        # Refused before any candidate ran: nothing fitted, nothing kept.
        assert Counting.fits == 0
        assert repr(search).endswith(", unfitted)")


def test_searches_widen_ints_where_the_estimator_takes_a_float(registered):
    ints = ml.GridSearchCV(ml.Ridge(), {"alpha": [1, 100]}, cv=3)
    floats = ml.GridSearchCV(ml.Ridge(), {"alpha": [1.0, 100.0]}, cv=3)
    ints.fit(X, Y)
    floats.fit(X, Y)
    assert [r["params"] for r in ints.cv_results_] == [{"alpha": 1.0}, {"alpha": 100.0}]
    assert all(type(r["params"]["alpha"]) is float for r in ints.cv_results_)
    assert ints.cv_results_ == floats.cv_results_ and type(ints.best_params_["alpha"]) is float
    # The candidates are different models.
    assert ints.cv_results_[0]["mean_test_score"] != ints.cv_results_[1]["mean_test_score"]
    drawn = ml.RandomizedSearchCV(ml.ElasticNet(), {"alpha": [1, 2], "l1_ratio": [0.5]}, n_iter=3, random_state=1,
                                  cv=3)
    drawn.fit(X, Y)
    assert type(drawn.best_params_["alpha"]) is float
    # An int stays an int where the estimator reports an int or None; a Python class widens as well.
    tree = ml.GridSearchCV(ml.DecisionTreeRegressor(), {"max_depth": [2, None], "min_samples_split": [4]}, cv=3)
    tree.fit(X, Y)
    assert [r["params"] for r in tree.cv_results_] == [{"max_depth": 2, "min_samples_split": 4},
                                                       {"max_depth": None, "min_samples_split": 4}]
    registered(Counting)
    mine = ml.GridSearchCV(Counting(), {"alpha": [2]}, cv=2)
    mine.fit(X, Y)
    assert mine.best_params_ == {"alpha": 2.0} and type(mine.best_params_["alpha"]) is float


def test_random_search_draws_follow_the_seed_and_skip_empty_lists():
    space = {"alpha": [0.01, 0.1, 1.0, 10.0, 100.0], "fit_intercept": [], "l1_ratio": [0.2, 0.8]}
    a = ml.RandomizedSearchCV(ml.ElasticNet(), space, n_iter=6, random_state=11, cv=3)
    b = ml.RandomizedSearchCV(ml.ElasticNet(), space, n_iter=6, random_state=11, cv=3)
    a.fit(X, Y)
    b.fit(X, Y)
    assert a.best_params_ == b.best_params_ and a.best_score_ == b.best_score_
    assert set(a.best_params_) == {"alpha", "l1_ratio"}
    empty = ml.GridSearchCV(ml.Ridge(), {}, cv=3)
    empty.fit(X, Y)
    assert empty.cv_results_[0]["params"] == {} and empty.best_params_ == {}


def test_python_estimator_search_beside_another_thread(registered):
    registered(NumpyRidge)
    grid = {"alpha": [0.01, 1.0, 30.0]}
    reference = ml.GridSearchCV(NumpyRidge(), grid, cv=4)
    reference.fit(X, Y)
    stop = threading.Event()
    ticks = []

    def busy():
        while not stop.is_set():
            ticks.append(float(np.sum(np.ones(50))))

    other = threading.Thread(target=busy)
    other.start()
    results = []
    errors = []

    def search():
        try:
            s = ml.GridSearchCV(NumpyRidge(), grid, cv=4)
            s.fit(X, Y)
            results.append([r["mean_test_score"] for r in s.cv_results_])
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    workers = [threading.Thread(target=search) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=120)
    stop.set()
    other.join(timeout=30)
    assert not errors and not any(w.is_alive() for w in workers)
    want = [r["mean_test_score"] for r in reference.cv_results_]
    assert results == [want] * 3
    assert ticks
    # The same search in NumPy by hand, on the same unshuffled folds.
    by_hand = []
    for alpha in grid["alpha"]:
        scores = []
        for train, test in ml.KFold(4).split(60):
            m = NumpyRidge(alpha).fit(X[train], Y[train])
            scores.append(ml.r2_score(Y[test], m.predict(X[test])))
        by_hand.append(np.mean(scores))
    assert np.allclose(want, by_hand, rtol=1e-12)


def test_native_search_bits_do_not_depend_on_threads():
    program = """
import numpy as np, rudivir.ml as ml
rng = np.random.default_rng(1)
x = rng.normal(size=(400, 6)); y = x @ rng.normal(size=6) + rng.normal(size=400)
g = ml.GridSearchCV(ml.Ridge(), {"alpha": [0.01, 0.3, 3.0, 30.0], "fit_intercept": [True, False]}, cv=5)
g.fit(x, y)
print([r["mean_test_score"].hex() for r in g.cv_results_], g.predict(x[:5]).tobytes().hex())
labels = (y > 0).astype(float)
print(ml.cross_val_score(ml.DecisionTreeClassifier(max_depth=4), x, labels, cv=7).tobytes().hex())
"""
    outputs = [run_with_engine_threads(program, threads) for threads in (1, 2, 8)]
    assert outputs[0] == outputs[1] == outputs[2]


def test_search_docs():
    assert ml.GridSearchCV.__text_signature__ == '(estimator, param_grid, scoring="r2", cv=5)'
    assert ml.RandomizedSearchCV.__text_signature__ == (
        '(estimator, param_distributions, n_iter=10, scoring="r2", cv=5, random_state=None)')
    assert ml.GridSearchCV.__doc__.splitlines()[0] == "Exhaustive grid search with cross-validation."
    assert ml.RandomizedSearchCV.__doc__.splitlines()[0] == "Randomized hyperparameter search with cross-validation."
    assert ml.GridSearchCV.fit.__doc__.splitlines()[-1] == "Run the grid search."
    assert ml.GridSearchCV.best_params_.__doc__ == "Best hyperparameters found."
    assert ml.GridSearchCV.best_score_.__doc__ == "Best mean cross-validation score."
    assert ml.GridSearchCV.cv_results_.__doc__ == "Cross-validation results as a list of dicts."
    assert ml.GridSearchCV.__module__ == ml.RandomizedSearchCV.__module__ == "rudivir.ml"
