"""The preprocessing classes against scikit-learn 1.2.1, one peer process for the
module. Not compared, by design: the order of polynomial columns (matched as a
permutation here), KNN donors, power exponents, error texts and seeded splits."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml

SETUP = (
    "import sklearn.preprocessing as pre",
    "from sklearn.experimental import enable_iterative_imputer",
    "import sklearn.impute as impute",
    "from sklearn.linear_model import Ridge",
    "from sklearn.datasets import load_wine",
    "wine = load_wine().data",
)


def _iterative(max_iter):
    return (
        f"impute.IterativeImputer(estimator=Ridge(alpha=1e-8), imputation_order='roman', skip_complete=True, "
        f"tol=0, max_iter={max_iter})"
    )


def _data():
    rng = np.random.default_rng(21)
    dense = rng.normal(size=(300, 5)) * [1.0, 10.0, 0.1, 3.0, 100.0] + [0.0, 5.0, -2.0, 0.0, 1e3]
    new = rng.normal(size=(40, 5)) * [1.0, 10.0, 0.1, 3.0, 100.0]
    cats = rng.integers(-3, 6, size=(200, 3)).astype(np.float64)
    labels = rng.integers(0, 4, size=150).astype(np.float64) * 10.0
    holes = dense.copy()
    holes[rng.random(holes.shape) < 0.15] = np.nan
    holes_new = new.copy()
    holes_new[rng.random(holes_new.shape) < 0.2] = np.nan
    base = rng.normal(size=(60, 1))
    collinear = np.hstack([base, 2.0 * base, rng.normal(size=(60, 1))])
    collinear[[3, 17, 40], 1] = np.nan
    untied = rng.permutation(np.linspace(-5.0, 9.0, 600)).reshape(200, 3) + rng.normal(scale=1e-3, size=(200, 3))
    return {
        "dense": dense, "new": new, "cats": cats, "labels": labels, "holes": holes, "holes_new": holes_new,
        "collinear": collinear, "untied": untied, "poly": rng.normal(size=(30, 4)),
    }  # fmt: skip


@pytest.fixture(scope="module")
def peer():
    data = _data()
    expressions = {
        "standard": "pre.StandardScaler().fit(dense).transform(new)",
        "minmax": "pre.MinMaxScaler(feature_range=(-1, 3)).fit(dense).transform(new)",
        "maxabs": "pre.MaxAbsScaler().fit(dense).transform(new)",
        "robust": "pre.RobustScaler(quantile_range=(10.0, 80.0)).fit(dense).transform(new)",
        "robust_plain": "pre.RobustScaler(with_centering=False).fit(dense).transform(new)",
        "l1": "pre.Normalizer(norm='l1').fit(dense).transform(new)",
        "l2": "pre.Normalizer(norm='l2').fit(dense).transform(new)",
        "max": "pre.Normalizer(norm='max').fit(dense).transform(new)",
        "binarizer": "pre.Binarizer(threshold=0.25).fit(dense).transform(new)",
        "ordinal": "pre.OrdinalEncoder().fit(cats).transform(cats[::-1])",
        "onehot": "pre.OneHotEncoder(sparse_output=False).fit(cats).transform(cats[::3])",
        "label": "pre.LabelEncoder().fit(labels).transform(labels[::-1])",
        "label_inverse": "pre.LabelEncoder().fit(labels).inverse_transform(np.array([3, 0, 1, 2]))",
        "binarized": "pre.LabelBinarizer().fit(labels).transform(labels[:20])",
        "binarized2": "pre.LabelBinarizer().fit(labels[labels < 15]).transform(labels[labels < 15][:20])",
        "mean": "impute.SimpleImputer().fit(holes).transform(holes_new)",
        "median": "impute.SimpleImputer(strategy='median').fit(holes).transform(holes_new)",
        "constant": "impute.SimpleImputer(strategy='constant', fill_value=-7.5).fit(holes).transform(holes_new)",
        "quantile": "pre.QuantileTransformer(n_quantiles=150).fit(untied).transform(untied[:50] * 0.9)",
        "quantile_rows": "pre.QuantileTransformer(n_quantiles=200).fit(untied).transform(untied)",
        "quantile_normal": (
            "pre.QuantileTransformer(n_quantiles=150, output_distribution='normal').fit(untied).transform(untied)"),
        "poly": "pre.PolynomialFeatures(3).fit(poly).transform(poly)",
        "poly_inter": "pre.PolynomialFeatures(3, interaction_only=True, include_bias=False).fit(poly).transform(poly)",
        "iter1": f"{_iterative(1)}.fit(holes).transform(holes_new)",
        "iter1_self": f"{_iterative(1)}.fit(holes).transform(holes)",
        "iter_collinear": f"{_iterative(5)}.fit(collinear).transform(collinear)",
        "wine": "wine",
        "wine_scaled": "pre.StandardScaler().fit_transform(wine)",
    }
    values = peer_eval(expressions, setup=SETUP, **data)
    values["data"] = data
    return values


def close(ours, theirs, tol=1e-12):
    theirs = np.asarray(theirs, dtype=np.float64)
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(ours, theirs, rtol=tol, atol=tol)


def fit_transform(cls, x, new, **kwargs):
    obj = cls(**kwargs)
    obj.fit(x)
    return obj.transform(new)


@pytest.mark.parametrize(
    "name, cls, kwargs",
    [
        ("standard", ml.StandardScaler, {}),
        ("minmax", ml.MinMaxScaler, {"feature_range_min": -1, "feature_range_max": 3}),
        ("maxabs", ml.MaxAbsScaler, {}),
        ("robust", ml.RobustScaler, {"quantile_range_low": 10.0, "quantile_range_high": 80.0}),
        ("robust_plain", ml.RobustScaler, {"with_centering": False}),
        ("l1", ml.Normalizer, {"norm": "l1"}),
        ("l2", ml.Normalizer, {"norm": "l2"}),
        ("max", ml.Normalizer, {"norm": "max"}),
        ("binarizer", ml.Binarizer, {"threshold": 0.25}),
    ],
)
def test_scalers(peer, name, cls, kwargs):
    d = peer["data"]
    close(fit_transform(cls, d["dense"], d["new"], **kwargs), peer[name])


def test_wine_scaled(peer):
    wine = np.asarray(peer["wine"], dtype=np.float64)
    close(ml.StandardScaler().fit_transform(wine), peer["wine_scaled"])


def test_encoders(peer):
    d = peer["data"]
    cats, labels = d["cats"], d["labels"]
    close(fit_transform(ml.OrdinalEncoder, cats, cats[::-1]), peer["ordinal"])
    close(fit_transform(ml.OneHotEncoder, cats, cats[::3]), peer["onehot"])
    label = ml.LabelEncoder()
    label.fit(labels)
    close(label.transform(labels[::-1]), peer["label"])
    close(label.inverse_transform(np.array([3.0, 0.0, 1.0, 2.0])), peer["label_inverse"])
    close(fit_transform(ml.LabelBinarizer, labels, labels[:20]), peer["binarized"])
    two = labels[labels < 15]
    close(fit_transform(ml.LabelBinarizer, two, two[:20]), peer["binarized2"])


@pytest.mark.parametrize(
    "name, kwargs",
    [("mean", {}), ("median", {"strategy": "median"}), ("constant", {"strategy": "constant", "fill_value": -7.5})],
)
def test_simple_imputer(peer, name, kwargs):
    d = peer["data"]
    close(fit_transform(ml.SimpleImputer, d["holes"], d["holes_new"], **kwargs), peer[name])


def test_quantile_transformer(peer):
    u = peer["data"]["untied"]
    close(fit_transform(ml.QuantileTransformer, u, u[:50] * 0.9, n_quantiles=150), peer["quantile"], 1e-9)
    close(fit_transform(ml.QuantileTransformer, u, u, n_quantiles=200), peer["quantile_rows"], 1e-9)
    normal = fit_transform(ml.QuantileTransformer, u, u, n_quantiles=150, output_distribution="normal")
    close(normal, peer["quantile_normal"], 1e-7)


@pytest.mark.parametrize(
    "name, kwargs", [("poly", {"degree": 3}), ("poly_inter", {"degree": 3, "interaction_only": True,
                                                               "include_bias": False})]
)
def test_polynomial_features_up_to_column_order(peer, name, kwargs):
    x = peer["data"]["poly"]
    ours = fit_transform(ml.PolynomialFeatures, x, x, **kwargs)
    theirs = np.asarray(peer[name], dtype=np.float64)
    assert ours.shape == theirs.shape
    # Each of their columns is exactly one of ours.
    match = [int(np.argmin(np.abs(ours - theirs[:, [j]]).max(axis=0))) for j in range(theirs.shape[1])]
    assert sorted(match) == list(range(ours.shape[1]))
    close(ours[:, match], theirs)


def test_iterative_imputer(peer):
    d = peer["data"]
    one = ml.IterativeImputer(max_iter=1, tol=0.0)
    one.fit(d["holes"])
    close(one.transform(d["holes_new"]), peer["iter1"], 1e-6)
    close(one.transform(d["holes"]), peer["iter1_self"], 1e-6)
    close(fit_transform(ml.IterativeImputer, d["collinear"], d["collinear"], max_iter=5, tol=0.0),
          peer["iter_collinear"], 1e-6)
