"""Random forests and extra trees on held-out rows: against their own single
tree, and against scikit-learn's forests drawing the same number of candidate
columns at each split (max_features="sqrt").

Two synthetic sets carry their signal in 3 of 20 columns, so a forest whose
trees each saw a few columns only would miss it; digits and breast_cancer come
from the peer's bundled copies (stratified 70/30 split, seed 0). Every score is
the mean over three seeds on both sides: R^2 for the regressors, accuracy for
the classifiers (the regressors also fit the two bundled sets' labels as
numbers)."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml

FORESTS = ("RandomForestRegressor", "RandomForestClassifier", "ExtraTreesRegressor", "ExtraTreesClassifier")
SEEDS = (0, 1, 2)
SETS = ("few_columns", "digits", "breast_cancer")

_PEER_SETUP = r"""
from sklearn import datasets, ensemble
from sklearn.model_selection import train_test_split
bundled = {}
for name in ("digits", "breast_cancer"):
    bx, by = getattr(datasets, "load_" + name)(return_X_y=True)
    bundled[name] = train_test_split(bx.astype(np.float64), by.astype(np.float64), test_size=0.3,
                                     random_state=0, stratify=by)
def rows(name, kind):
    if name == "few_columns":
        if kind.endswith("Regressor"):
            return reg_xa, reg_ya, reg_xb, reg_yb
        return cls_xa, cls_ya, cls_xb, cls_yb
    xa, xb, ya, yb = bundled[name]
    return xa, ya, xb, yb
def score(name, kind):
    xa, ya, xb, yb = rows(name, kind)
    out = []
    for seed in (0, 1, 2):
        model = getattr(ensemble, kind)(n_estimators=100, max_features="sqrt", random_state=seed, n_jobs=4)
        p = model.fit(xa, ya).predict(xb)
        if kind.endswith("Regressor"):
            out.append(1 - ((yb - p) ** 2).sum() / ((yb - yb.mean()) ** 2).sum())
        else:
            out.append(np.mean(p == yb))
    return float(np.mean(out))
"""


def _few_columns():
    rng = np.random.default_rng(0)

    def regression(n):
        x = rng.normal(size=(n, 20))
        y = 2 * np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] ** 2 + rng.normal(scale=0.3, size=n)
        return x, y

    def sphere(n):
        x = rng.normal(size=(n, 20))
        y = (x[:, 0] ** 2 + x[:, 1] ** 2 + x[:, 2] ** 2 < 2.37).astype(np.float64)
        return x, np.where(rng.random(n) < 0.1, 1.0 - y, y)

    (reg_xa, reg_ya), (reg_xb, reg_yb) = regression(4000), regression(4000)
    (cls_xa, cls_ya), (cls_xb, cls_yb) = sphere(4000), sphere(4000)
    return dict(reg_xa=reg_xa, reg_ya=reg_ya, reg_xb=reg_xb, reg_yb=reg_yb,
                cls_xa=cls_xa, cls_ya=cls_ya, cls_xb=cls_xb, cls_yb=cls_yb)


@pytest.fixture(scope="module")
def case():
    data = _few_columns()
    expressions = {f"{name} {kind}": f"score({name!r}, {kind!r})" for name in SETS for kind in FORESTS}
    expressions.update({f"{name} {part}": f"bundled[{name!r}][{i}]" for name in ("digits", "breast_cancer")
                        for i, part in enumerate(("xa", "xb", "ya", "yb"))})
    peer = peer_eval(expressions, setup=[_PEER_SETUP], **data)
    sets = {"few_columns": data}
    for name in ("digits", "breast_cancer"):
        xa, xb, ya, yb = (np.asarray(peer[f"{name} {part}"], dtype=np.float64) for part in ("xa", "xb", "ya", "yb"))
        sets[name] = dict(reg_xa=xa, reg_ya=ya, reg_xb=xb, reg_yb=yb, cls_xa=xa, cls_ya=ya, cls_xb=xb, cls_yb=yb)
    return sets, peer


def _score(model, kind, rows):
    side = "reg" if kind.endswith("Regressor") else "cls"
    xa, ya, xb, yb = (rows[f"{side}_{part}"] for part in ("xa", "ya", "xb", "yb"))
    model.fit(xa, ya)
    p = np.asarray(model.predict(xb))
    if side == "reg":
        return 1 - ((yb - p) ** 2).sum() / ((yb - yb.mean()) ** 2).sum()
    return float(np.mean(p == yb))


def _forest_score(kind, rows):
    return float(np.mean([_score(getattr(ml, kind)(n_estimators=100, random_state=seed), kind, rows)
                          for seed in SEEDS]))


@pytest.mark.parametrize("kind", FORESTS)
def test_forest_beats_its_own_tree_where_few_columns_carry_the_signal(case, kind):
    sets, _ = case
    tree = ml.DecisionTreeRegressor() if kind.endswith("Regressor") else ml.DecisionTreeClassifier()
    single = _score(tree, kind, sets["few_columns"])
    assert _forest_score(kind, sets["few_columns"]) > single + 0.05


@pytest.mark.parametrize("name", SETS)
@pytest.mark.parametrize("kind", FORESTS)
def test_forest_reaches_the_peer_on_held_out_rows(case, kind, name):
    sets, peer = case
    assert _forest_score(kind, sets[name]) >= peer[f"{name} {kind}"] - 0.02
