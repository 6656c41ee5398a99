"""The neighbour estimators and the univariate feature scores against
scikit-learn on its bundled data sets (iris, wine, breast_cancer, diabetes).

The features get a jitter of about 1e-7 of their spread so that no two distances
tie: which of equally distant rows a search keeps is not compared. The peer
searches exhaustively (algorithm="brute"); this engine uses its k-d tree up to
15 features and scans beyond, so both of its searches meet the peer. Scores and
p-values use the data as shipped."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml

SETS = ["iris", "wine", "breast_cancer", "diabetes"]
CLASSIFICATION = ["iris", "wine", "breast_cancer"]


@pytest.fixture(scope="module")
def raw():
    setup = ["from sklearn import datasets"]
    expressions = {}
    for name in SETS:
        expressions[f"{name}_x"] = f"datasets.load_{name}().data"
        expressions[f"{name}_y"] = f"datasets.load_{name}().target"
    got = peer_eval(expressions, setup=setup)
    return {name: (np.asarray(got[f"{name}_x"], dtype=np.float64), np.asarray(got[f"{name}_y"], dtype=np.float64))
            for name in SETS}


@pytest.fixture(scope="module")
def split(raw):
    """Per set: jittered train and query rows, their targets, and a radius that
    leaves no query row without a neighbour."""
    rng = np.random.default_rng(11)
    out = {}
    for name, (x, y) in raw.items():
        x = x + rng.normal(scale=1e-7, size=x.shape) * (x.std(axis=0) + 1e-12)
        order = rng.permutation(len(x))
        cut = (2 * len(x)) // 3
        train, query = order[:cut], order[cut:]
        xt, xq = x[train], x[query]
        nearest = np.sqrt(((xq[:, None, :] - xt[None, :, :]) ** 2).sum(axis=2)).min(axis=1)
        out[name] = (xt, y[train], xq, y[query], float(nearest.max() * 1.05))
    return out


@pytest.fixture(scope="module")
def peer_predictions(split):
    setup = ["from sklearn import neighbors as nb"]
    expressions, data = {}, {}
    for name, (xt, yt, xq, _, radius) in split.items():
        data.update({f"{name}_xt": xt, f"{name}_yt": yt, f"{name}_xq": xq})
        fit = f"({name}_xt, {name}_yt).predict({name}_xq)"
        for k in (1, 5, 12):
            expressions[f"{name}_kr{k}"] = f"nb.KNeighborsRegressor(n_neighbors={k}, algorithm='brute').fit{fit}"
            if name in CLASSIFICATION:
                expressions[f"{name}_kc{k}"] = f"nb.KNeighborsClassifier(n_neighbors={k}, algorithm='brute').fit{fit}"
        expressions[f"{name}_rr"] = f"nb.RadiusNeighborsRegressor(radius={radius!r}, algorithm='brute').fit{fit}"
        if name in CLASSIFICATION:
            expressions[f"{name}_rc"] = f"nb.RadiusNeighborsClassifier(radius={radius!r}, algorithm='brute').fit{fit}"
            expressions[f"{name}_nc"] = f"nb.NearestCentroid().fit{fit}"
            expressions[f"{name}_acc5"] = (f"nb.KNeighborsClassifier(algorithm='brute').fit({name}_xt, {name}_yt)"
                                           f".score({name}_xq, {name}_yq)")
            data[f"{name}_yq"] = split[name][3]
    return peer_eval(expressions, setup=setup, **data)


@pytest.mark.parametrize("name", SETS)
@pytest.mark.parametrize("k", [1, 5, 12])
def test_k_nearest_match_the_peer(split, peer_predictions, name, k):
    xt, yt, xq, _, _ = split[name]
    regressor = ml.KNeighborsRegressor(k)
    regressor.fit(xt, yt)
    np.testing.assert_allclose(regressor.predict(xq), peer_predictions[f"{name}_kr{k}"], rtol=1e-12, atol=1e-12)
    if name in CLASSIFICATION:
        classifier = ml.KNeighborsClassifier(n_neighbors=k)
        classifier.fit(xt, yt)
        assert np.array_equal(classifier.predict(xq), np.asarray(peer_predictions[f"{name}_kc{k}"], dtype=float))


@pytest.mark.parametrize("name", SETS)
def test_radius_and_centroid_match_the_peer(split, peer_predictions, name):
    xt, yt, xq, yq, radius = split[name]
    regressor = ml.RadiusNeighborsRegressor(radius)
    regressor.fit(xt, yt)
    np.testing.assert_allclose(regressor.predict(xq), peer_predictions[f"{name}_rr"], rtol=1e-12, atol=1e-12)
    if name in CLASSIFICATION:
        classifier = ml.RadiusNeighborsClassifier(radius=radius)
        classifier.fit(xt, yt)
        assert np.array_equal(classifier.predict(xq), np.asarray(peer_predictions[f"{name}_rc"], dtype=float))
        centroid = ml.NearestCentroid()
        centroid.fit(xt, yt)
        assert np.array_equal(centroid.predict(xq), np.asarray(peer_predictions[f"{name}_nc"], dtype=float))
        knn = ml.KNeighborsClassifier()
        knn.fit(xt, yt)
        assert knn.score(xq, yq) == pytest.approx(peer_predictions[f"{name}_acc5"], abs=1e-12)


@pytest.fixture(scope="module")
def peer_scores(raw):
    setup = ["from sklearn import feature_selection as fs"]
    expressions, data = {}, {}
    for name, (x, y) in raw.items():
        data.update({f"{name}_x": x, f"{name}_y": y})
        expressions[f"{name}_f_regression"] = f"fs.f_regression({name}_x, {name}_y)"
        if name in CLASSIFICATION:
            expressions[f"{name}_f_classif"] = f"fs.f_classif({name}_x, {name}_y)"
            expressions[f"{name}_chi2"] = f"fs.chi2({name}_x, {name}_y)"
            for func in ("f_classif", "chi2"):
                expressions[f"{name}_{func}_k5"] = (f"fs.SelectKBest(fs.{func}, k=min(5, {name}_x.shape[1] - 1)).fit({name}_x, {name}_y)"
                                                    ".get_support(indices=True)")
    return peer_eval(expressions, setup=setup, **data)


@pytest.mark.parametrize("name", SETS)
def test_scores_and_p_values_match_the_peer(raw, peer_scores, name):
    x, y = raw[name]
    funcs = ["f_regression"] + (["f_classif", "chi2"] if name in CLASSIFICATION else [])
    for func in funcs:
        selector = ml.SelectKBest(func, x.shape[1])
        selector.fit(x, y)
        scores, pvalues = peer_scores[f"{name}_{func}"]
        np.testing.assert_allclose(selector.scores_, scores, rtol=1e-10, err_msg=func)
        np.testing.assert_allclose(selector.pvalues_, pvalues, rtol=0, atol=1e-9, err_msg=func)
        if func != "f_regression":
            best = ml.SelectKBest(score_func=func, k=min(5, x.shape[1] - 1))
            best.fit(x, y)
            picked = [int(c) for c in peer_scores[f"{name}_{func}_k5"]]
            np.testing.assert_array_equal(best.transform(x), x[:, picked])
