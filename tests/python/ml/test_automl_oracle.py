"""AutoMl against scikit-learn: for every candidate, GridSearchCV over the same
grid, handed our shuffled folds as its cv, reaches the same best score (within
each family's tolerance; the forests are unseeded on both sides)."""

import numpy as np
import pytest

import rudivir.ml as ml
from rudivir.ml import AutoMl

from oracle import peer_eval

SEED = 3
FOLDS = 5

PEER_CANDIDATES = {
    "LogisticRegression": ("linear_model.LogisticRegression()", {"C": [0.01, 0.1, 1.0, 10.0]}),
    "DecisionTreeClassifier": ("tree.DecisionTreeClassifier()", {"max_depth": [3, 5, 10, 20]}),
    "RandomForestClassifier": ("ensemble.RandomForestClassifier(max_features='sqrt')",
                               {"max_depth": [5, 10], "n_estimators": [50, 100]}),
    "KNeighborsClassifier": ("neighbors.KNeighborsClassifier()", {"n_neighbors": [3, 5, 7]}),
    "GaussianNB": ("naive_bayes.GaussianNB()", {}),
    "LinearRegression": ("linear_model.LinearRegression()", {}),
    "Ridge": ("linear_model.Ridge()", {"alpha": [0.01, 0.1, 1.0, 10.0]}),
    "ElasticNet": ("linear_model.ElasticNet()", {"alpha": [0.01, 0.1, 1.0], "l1_ratio": [0.1, 0.5, 0.9]}),
    "DecisionTreeRegressor": ("tree.DecisionTreeRegressor()", {"max_depth": [3, 5, 10, 20]}),
    "RandomForestRegressor": ("ensemble.RandomForestRegressor(max_features='sqrt')",
                              {"max_depth": [5, 10], "n_estimators": [50, 100]}),
    "KNeighborsRegressor": ("neighbors.KNeighborsRegressor()", {"n_neighbors": [3, 5, 7]}),
}
# Our forests draw ceil(sqrt(columns)) candidate columns at every node, over a
# bootstrap of the rows: the peer's forests with max_features="sqrt".
# Best mean fold score, absolute. Trees break equal splits differently; the
# forests are random on both sides; LogisticRegression stops after 100 steps of
# its own solver on unscaled features. Our ElasticNet's alpha weighs the summed
# squared error, the peer's the mean: the peer gets alpha over the training
# rows of a fold (folds differ by one row, hence the looser bound).
TOLERANCE = {"RandomForestClassifier": 0.03, "RandomForestRegressor": 0.03, "DecisionTreeClassifier": 0.02,
             "DecisionTreeRegressor": 0.03, "LogisticRegression": 0.02, "ElasticNet": 2e-3}
SETUP = ["import sklearn.datasets as datasets", "from sklearn import linear_model, tree, ensemble, neighbors, naive_bayes",
         "import warnings", "warnings.filterwarnings('ignore')"]


@pytest.fixture(scope="module")
def datasets():
    got = peer_eval({name: f"datasets.load_{name}(return_X_y=True)" for name in ("breast_cancer", "diabetes", "iris")},
                    setup=SETUP[:1])
    return {k: (np.asarray(v[0], dtype=np.float64), np.asarray(v[1], dtype=np.float64)) for k, v in got.items()}


@pytest.mark.parametrize("dataset, task, scoring", [
    ("breast_cancer", AutoMl.classify, "accuracy"),
    ("iris", AutoMl.classify, "accuracy"),
    ("diabetes", AutoMl.regress, "r2"),
])
def test_best_scores_match_the_peer_on_our_folds(datasets, dataset, task, scoring):
    x, y = datasets[dataset]
    ours = task(x, y, {"random_state": SEED, "cv_folds": FOLDS})
    assert ours["scoring"] == scoring
    folds = [(list(tr), list(te)) for tr, te in ml.KFold(FOLDS, shuffle=True, random_state=SEED).split(len(y))]
    setup = SETUP + [f"folds = {folds!r}"]
    expressions = {}
    for r in ours["rankings"]:
        peer, grid = PEER_CANDIDATES[r["estimator_name"]]
        if r["estimator_name"] == "ElasticNet":
            grid = dict(grid, alpha=[a / len(folds[0][0]) for a in grid["alpha"]])
        expressions[r["estimator_name"]] = (
            f"[(lambda g: (g.best_score_, sorted(g.best_params_.items())))(model_selection.GridSearchCV("
            f"{peer}, {grid!r}, cv=folds, scoring='{scoring}').fit(x, y))]")
    want = peer_eval(expressions, setup=setup, x=x, y=y)
    for r in ours["rankings"]:
        peer_score, _ = want[r["estimator_name"]][0]
        tolerance = TOLERANCE.get(r["estimator_name"], 1e-6)
        assert r["best_score"] == pytest.approx(peer_score, abs=tolerance), r["estimator_name"]
