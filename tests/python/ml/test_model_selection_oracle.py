"""The splitter classes, cross_val_score and GridSearchCV against scikit-learn:
unshuffled folds compared as they are, scores compared with scikit-learn
handed our folds as its cv."""

import numpy as np
import pytest

import rudivir.ml as ml

from oracle import peer_eval

LINEAR = ["import sklearn.linear_model as lm"]


def folds_literal(folds):
    return repr([(list(train), list(test)) for train, test in folds])


def test_unshuffled_splitters_match():
    kfold_cases = [(10, 3), (7, 7), (23, 5), (101, 4)]
    series_cases = [(10, 3, None, None), (10, 3, 3, None), (10, 4, None, 2), (50, 4, 7, 5), (13, 12, None, 1)]
    expressions = {}
    for n, k in kfold_cases:
        expressions[f"kfold {n} {k}"] = (
            f"[(tr.tolist(), te.tolist()) for tr, te in model_selection.KFold({k}).split(np.zeros({n}))]")
    for n, k, max_train, test_size in series_cases:
        expressions[f"series {n} {k} {max_train} {test_size}"] = (
            f"[(tr.tolist(), te.tolist()) for tr, te in model_selection.TimeSeriesSplit({k}, "
            f"max_train_size={max_train}, test_size={test_size}).split(np.zeros({n}))]")
    want = peer_eval(expressions)
    for n, k in kfold_cases:
        assert [list(f) for f in ml.KFold(k).split(n)] == want[f"kfold {n} {k}"]
    for n, k, max_train, test_size in series_cases:
        ours = ml.TimeSeriesSplit(k, max_train_size=max_train, test_size=test_size).split(n)
        assert [list(f) for f in ours] == want[f"series {n} {k} {max_train} {test_size}"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    x = rng.normal(size=(120, 5))
    y = x @ np.array([2.0, -1.0, 0.5, 0.0, 3.0]) + rng.normal(scale=1.5, size=120)
    return x, y


def test_cross_val_score_matches_on_our_folds(data):
    x, y = data
    cases = [("LinearRegression()", ml.LinearRegression(), "r2", "r2", 5),
             ("Ridge(alpha=3.0)", ml.Ridge(alpha=3.0), "neg_mean_squared_error", "neg_mean_squared_error", 4),
             ("Ridge(alpha=0.5)", ml.Ridge(alpha=0.5), "neg_mean_absolute_error", "neg_mean_absolute_error", 6),
             ("Ridge()", ml.Ridge(), "explained_variance", "explained_variance", 3)]
    setup = list(LINEAR)
    expressions = {}
    for i, (peer, _, _, peer_scoring, cv) in enumerate(cases):
        folds = ml.KFold(cv, shuffle=True, random_state=0).split(len(y))
        setup.append(f"folds{i} = {folds_literal(folds)}")
        expressions[str(i)] = f"model_selection.cross_val_score(lm.{peer}, x, y, cv=folds{i}, scoring='{peer_scoring}')"
    want = peer_eval(expressions, setup=setup, x=x, y=y)
    for i, (_, ours, scoring, _, cv) in enumerate(cases):
        scores = ml.cross_val_score(ours, x, y, cv=cv, scoring=scoring)
        np.testing.assert_allclose(scores, want[str(i)], rtol=1e-10, atol=1e-10)


def test_grid_search_matches_on_our_folds(data):
    x, y = data
    alphas = [0.01, 0.3, 3.0, 30.0, 300.0]
    grid = {"alpha": alphas, "fit_intercept": [True, False]}
    setup = LINEAR + [f"folds = {folds_literal(ml.KFold(5).split(len(y)))}",
                      f"g = model_selection.GridSearchCV(lm.Ridge(), {grid!r}, cv=folds, scoring='r2').fit(x, y)"]
    want = peer_eval({
        "mean": "g.cv_results_['mean_test_score']",
        "std": "g.cv_results_['std_test_score']",
        "params": "[sorted(p.items()) for p in g.cv_results_['params']]",
        "best": "sorted(g.best_params_.items())",
        "score": "g.best_score_",
        "predict": "g.predict(x[:7])",
    }, setup=setup, x=x, y=y)
    ours = ml.GridSearchCV(ml.Ridge(), grid, scoring="r2", cv=5)
    ours.fit(x, y)
    # Both order candidates by name, the first name slowest.
    assert [sorted(r["params"].items()) for r in ours.cv_results_] == [[tuple(kv) for kv in p]
                                                                       for p in want["params"]]
    np.testing.assert_allclose([r["mean_test_score"] for r in ours.cv_results_], want["mean"], rtol=1e-10)
    np.testing.assert_allclose([r["std_test_score"] for r in ours.cv_results_], want["std"], rtol=1e-8, atol=1e-12)
    assert sorted(ours.best_params_.items()) == [tuple(kv) for kv in want["best"]]
    assert ours.best_score_ == pytest.approx(want["score"], rel=1e-10)
    np.testing.assert_allclose(ours.predict(x[:7]), want["predict"], rtol=1e-10)


def test_grid_search_of_ints_for_a_float_matches(data):
    # Ints widen to the float alpha: three different models, as the peer fits them.
    x, y = data
    grid = {"alpha": [1, 30, 900]}
    setup = LINEAR + [f"folds = {folds_literal(ml.KFold(4).split(len(y)))}",
                      f"g = model_selection.GridSearchCV(lm.Ridge(), {grid!r}, cv=folds, scoring='r2').fit(x, y)"]
    want = peer_eval({"mean": "g.cv_results_['mean_test_score']", "best": "g.best_params_['alpha']"},
                     setup=setup, x=x, y=y)
    ours = ml.GridSearchCV(ml.Ridge(), grid, scoring="r2", cv=4)
    ours.fit(x, y)
    means = [r["mean_test_score"] for r in ours.cv_results_]
    np.testing.assert_allclose(means, want["mean"], rtol=1e-10)
    assert len(set(means)) == 3
    assert ours.best_params_ == {"alpha": float(want["best"])}
