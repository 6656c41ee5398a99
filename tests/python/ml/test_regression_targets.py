"""Fits with a continuous target refuse a target holding NaN or infinity, through
every road that fits (fit, cross-validation, the searches, AutoMl and the
inference server), while classifiers keep NaN as a label; fits whose scores or
embedding run away report it instead of returning NaN."""

import numpy as np
import pytest

import rudivir.ml as ml

EM = "\u2014"
TARGET_NAN = f"invalid input: target contains NaN {EM} preprocess with imputation or removal"
TARGET_INF = f"invalid input: target contains Inf {EM} scale or clip extreme values"
INPUT_NAN = f"invalid input: input contains NaN {EM} preprocess with imputation or removal"

# Every regressor class, built with settings that keep the fit small.
REGRESSORS = {
    "LinearRegression": lambda: ml.LinearRegression(),
    "Ridge": lambda: ml.Ridge(),
    "RidgeCV": lambda: ml.RidgeCV(),
    "Lasso": lambda: ml.Lasso(alpha=0.1),
    "ElasticNet": lambda: ml.ElasticNet(alpha=0.1),
    "SGDRegressor": lambda: ml.SGDRegressor(),
    "BayesianRidge": lambda: ml.BayesianRidge(),
    "ARDRegression": lambda: ml.ARDRegression(),
    "HuberRegressor": lambda: ml.HuberRegressor(),
    "RANSACRegressor": lambda: ml.RANSACRegressor(),
    "TheilSenRegressor": lambda: ml.TheilSenRegressor(),
    "TweedieRegressor": lambda: ml.TweedieRegressor(),
    "PoissonRegressor": lambda: ml.PoissonRegressor(),
    "GammaRegressor": lambda: ml.GammaRegressor(),
    "SVR": lambda: ml.SVR(),
    "NuSVR": lambda: ml.NuSVR(),
    "LinearSVR": lambda: ml.LinearSVR(),
    "DecisionTreeRegressor": lambda: ml.DecisionTreeRegressor(),
    "RandomForestRegressor": lambda: ml.RandomForestRegressor(n_estimators=5),
    "ExtraTreesRegressor": lambda: ml.ExtraTreesRegressor(n_estimators=5),
    "BaggingRegressor": lambda: ml.BaggingRegressor(),
    "VotingRegressor": lambda: ml.VotingRegressor(),
    "StackingRegressor": lambda: ml.StackingRegressor(),
    "AdaBoostRegressor": lambda: ml.AdaBoostRegressor(5),
    "GradientBoostingRegressor": lambda: ml.GradientBoostingRegressor(n_estimators=5),
    "DartRegressor": lambda: ml.DartRegressor(5),
    "HistGradientBoostingRegressor": lambda: ml.HistGradientBoostingRegressor(5),
    "GaussianProcessRegressor": lambda: ml.GaussianProcessRegressor(),
    "MLPRegressor": lambda: ml.MLPRegressor(max_iter=5),
    "IsotonicRegression": lambda: ml.IsotonicRegression(),
    "PLSRegression": lambda: ml.PLSRegression(),
    "CCA": lambda: ml.CCA(),
    "KNeighborsRegressor": lambda: ml.KNeighborsRegressor(),
    "RadiusNeighborsRegressor": lambda: ml.RadiusNeighborsRegressor(5.0),
}
ONE_COLUMN = {"IsotonicRegression"}
POSITIVE = {"PoissonRegressor", "GammaRegressor"}


def data_for(name, rows=30):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(rows, 1 if name in ONE_COLUMN else 3))
    y = x @ np.arange(1.0, x.shape[1] + 1.0) + 0.1 * rng.normal(size=rows)
    if name in POSITIVE:
        y = np.exp(0.3 * y) + 0.1
    return x, y


def with_value(y, at, value):
    y = y.copy()
    y[at] = value
    return y


def test_every_regressor_class_is_in_the_table():
    # A regressor added later must join the table (and so refuse bad targets).
    bound = {name for name in ml.__all__ if name.endswith("Regressor") or name.endswith("Regression")}
    assert bound - {"LogisticRegression"} <= set(REGRESSORS)


@pytest.mark.parametrize("name", sorted(REGRESSORS))
@pytest.mark.parametrize("bad, text", [(np.nan, TARGET_NAN), (np.inf, TARGET_INF), (-np.inf, TARGET_INF)])
def test_regressors_refuse_a_target_that_is_not_finite(name, bad, text):
    x, y = data_for(name)
    model = REGRESSORS[name]()
    with pytest.raises(RuntimeError) as info:
        model.fit(x, with_value(y, 17, bad))
    assert str(info.value) == text
    # Nothing was fitted; the same object then fits a clean target.
    with pytest.raises(RuntimeError, match="not fitted"):
        model.predict(x)
    model.fit(x, y)
    assert np.isfinite(model.predict(x)).all()


@pytest.mark.parametrize("name", ["LinearRegression", "SVR", "DecisionTreeRegressor", "HistGradientBoostingRegressor",
                                  "KNeighborsRegressor", "MLPRegressor", "GaussianProcessRegressor"])
def test_the_first_bad_target_value_decides_and_a_bad_x_comes_first(name):
    x, y = data_for(name)
    y = with_value(with_value(y, 3, -np.inf), 9, np.nan)
    with pytest.raises(RuntimeError) as info:
        REGRESSORS[name]().fit(x, y)
    assert str(info.value) == TARGET_INF
    # Where X's values are checked, a NaN in X is reported before the target's.
    x[20, 0] = np.nan
    checks_x = name not in ("DecisionTreeRegressor", "HistGradientBoostingRegressor")
    with pytest.raises(RuntimeError) as info:
        REGRESSORS[name]().fit(x, y)
    assert str(info.value) == (INPUT_NAN if checks_x else TARGET_INF)


def test_a_length_mismatch_is_reported_before_the_target():
    x, y = data_for("Ridge")
    with pytest.raises(RuntimeError) as info:
        ml.Ridge().fit(x, with_value(y, 0, np.nan)[:-1])
    assert str(info.value) == "dimension mismatch: expected X has 30 samples, got y has 29 samples"


def test_a_strided_target_is_read_through_its_stride():
    x, y = data_for("Ridge")
    wide = np.full(2 * len(y), np.nan)
    wide[::2] = y
    ml.Ridge().fit(x, wide[::2])  # the NaN between the values is not part of the target
    with pytest.raises(RuntimeError) as info:
        ml.Ridge().fit(x, wide[1::2])
    assert str(info.value) == TARGET_NAN


# The classifiers that share their fit's checks with a regressor, and a few more.
CLASSIFIERS = [
    lambda: ml.LogisticRegression(), lambda: ml.SVC(), lambda: ml.LinearSVC(), lambda: ml.DecisionTreeClassifier(),
    lambda: ml.RandomForestClassifier(n_estimators=5), lambda: ml.ExtraTreesClassifier(n_estimators=5),
    lambda: ml.BaggingClassifier(), lambda: ml.VotingClassifier(), lambda: ml.StackingClassifier(),
    lambda: ml.AdaBoostClassifier(5), lambda: ml.GradientBoostingClassifier(n_estimators=5),
    lambda: ml.HistGradientBoostingClassifier(max_iter=5), lambda: ml.MLPClassifier(max_iter=5),
    lambda: ml.KNeighborsClassifier(), lambda: ml.RadiusNeighborsClassifier(5.0), lambda: ml.GaussianNB(),
]


@pytest.mark.parametrize("make", CLASSIFIERS)
def test_classifiers_still_take_nan_as_a_label(make):
    rng = np.random.default_rng(8)
    labels = np.repeat([0.0, 1.0, np.nan], 20)
    x = rng.normal(size=(60, 2)) + np.nan_to_num(labels, nan=2.0)[:, None] * 4.0
    model = make()
    model.fit(x, labels)
    assert model.predict(x).shape == (60,)


# ---- the roads that fit on the caller's behalf ------------------------------------


@pytest.mark.parametrize("bad, text", [(np.nan, TARGET_NAN), (np.inf, TARGET_INF)])
@pytest.mark.parametrize(
    "run",
    [
        lambda x, y: ml.cross_val_score(ml.LinearRegression(), x, y, cv=3, scoring="r2"),
        lambda x, y: ml.cross_val_score(ml.RandomForestRegressor(n_estimators=5), x, y, cv=3,
                                        scoring="neg_mean_squared_error"),
        lambda x, y: ml.GridSearchCV(ml.Ridge(), {"alpha": [0.1, 1.0]}, cv=3).fit(x, y),
        lambda x, y: ml.RandomizedSearchCV(ml.Lasso(), {"alpha": [0.1, 1.0]}, n_iter=2, random_state=1).fit(x, y),
        lambda x, y: ml.AutoMl.regress(x, y),
        lambda x, y: ml.InferenceServer().load_model("m", ml.GradientBoostingRegressor(n_estimators=5), x, y),
    ],
    ids=["cross_val_score", "cross_val_score_forest", "GridSearchCV", "RandomizedSearchCV", "AutoMl",
         "InferenceServer"],
)
def test_fits_made_for_the_caller_refuse_the_target_too(run, bad, text):
    x, y = data_for("Ridge")
    with pytest.raises(RuntimeError) as info:
        run(x, with_value(y, 25, bad))
    assert str(info.value) == text


def test_a_server_keeps_nothing_of_a_refused_model():
    x, y = data_for("Ridge")
    server = ml.InferenceServer()
    server.load_model("m", ml.Ridge(), x, y)
    before = server.predict("m", x[:2])
    with pytest.raises(RuntimeError) as info:
        server.load_model("m", ml.LinearRegression(), x, with_value(y, 0, np.nan))
    assert str(info.value) == TARGET_NAN
    assert server.model_count() == 1
    np.testing.assert_array_equal(server.predict("m", x[:2]), before)


# ---- fits whose numbers run away ---------------------------------------------------


SCORES = rf"^numerical error: boosting scores are not finite after \d+ iterations {EM} "
REGRESSOR_REMEDY = "lower learning_rate or scale the target$"
CLASSIFIER_REMEDY = "lower learning_rate$"


@pytest.mark.parametrize(
    "make, labels, remedy",
    [
        (lambda rate: ml.HistGradientBoostingRegressor(20, learning_rate=rate), None, REGRESSOR_REMEDY),
        (lambda rate: ml.HistGradientBoostingClassifier(max_iter=20, learning_rate=rate), 2, CLASSIFIER_REMEDY),
        (lambda rate: ml.HistGradientBoostingClassifier(max_iter=20, learning_rate=rate), 3, CLASSIFIER_REMEDY),
        (lambda rate: ml.GradientBoostingRegressor(n_estimators=20, learning_rate=rate), None, REGRESSOR_REMEDY),
        (lambda rate: ml.DartRegressor(20, learning_rate=rate), None, REGRESSOR_REMEDY),
    ],
    ids=["hist_regressor", "hist_two_classes", "hist_three_classes", "gradient_regressor", "dart"],
)
def test_boosting_with_a_runaway_learning_rate_fails(make, labels, remedy):
    x, y = data_for("HistGradientBoostingRegressor", rows=200)
    if labels is not None:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, labels + 1)[1:-1])).astype(np.float64)
    with pytest.raises(RuntimeError, match=SCORES + remedy):
        make(1e300).fit(x, y)
    # A rate whose scores stay finite still fits.
    model = make(1.0)
    model.fit(x, y)
    assert np.isfinite(model.predict(x)).all()


def test_gradient_boosting_classifier_with_a_runaway_learning_rate_fails():
    # Three classes that no tree separates: the softmax scores overflow within a few stages.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 4))
    y = rng.integers(0, 3, 300).astype(np.float64)
    model = ml.GradientBoostingClassifier(n_estimators=50, learning_rate=1e308)
    with pytest.raises(RuntimeError, match=SCORES + CLASSIFIER_REMEDY):
        model.fit(x, y)
    assert "unfitted" in repr(model)
    model = ml.GradientBoostingClassifier(n_estimators=50, learning_rate=1e300)
    model.fit(x, y)
    assert set(np.unique(model.predict(x))) == {0.0, 1.0, 2.0}


@pytest.mark.parametrize("make, y_of", [
    (lambda rate: ml.MLPRegressor(learning_rate_init=rate, max_iter=20, random_state=0), lambda y: y),
    (lambda rate: ml.MLPClassifier(learning_rate_init=rate, max_iter=20, random_state=0), lambda y: (y > 0) * 1.0),
])
def test_mlp_with_a_runaway_learning_rate_fails(make, y_of):
    x, y = data_for("MLPRegressor", rows=100)
    with pytest.raises(RuntimeError, match=rf"^numerical error: MLP weights are not finite after \d+ epochs "
                                           rf"{EM} lower learning_rate_init$"):
        make(1e300).fit(x, y_of(y))
    model = make(1e-3)
    model.fit(x, y_of(y))
    assert np.isfinite(model.predict(x)).all()


def test_tsne_with_a_runaway_learning_rate_fails():
    x = np.random.default_rng(2).normal(size=(40, 3))
    with pytest.raises(RuntimeError, match=rf"^numerical error: t-SNE embedding is not finite after \d+ iterations "
                                           rf"{EM} lower learning_rate$"):
        ml.TSNE(perplexity=5.0, learning_rate=1e308, n_iter=50, random_state=0).fit_transform(x)
    embedding = ml.TSNE(perplexity=5.0, n_iter=50, random_state=0).fit_transform(x)
    assert embedding.shape == (40, 2) and np.isfinite(embedding).all()


# Extreme but finite inputs whose fitted numbers overflow: the fit fails as a
# numerical error with a hint, where it returned a model that predicts NaN or
# infinities; the same classes on ordinary data still fit.
COEF = rf"^numerical error: coefficients are not finite {EM} scale the features or the target$"
DUAL = rf"^numerical error: dual coefficients are not finite {EM} scale the target$"
LEAF = rf"^numerical error: leaf values are not finite {EM} scale the target$"


def extreme(kind, positive=False):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(40, 3))
    y = x @ np.array([1.0, 2.0, 3.0]) + 0.1 * rng.normal(size=40)
    if positive:
        y = np.abs(y) + 0.1
    if kind == "huge x":
        return x * 1e154, y
    if kind == "huge y":
        return x, y * 1e307
    return x, y


@pytest.mark.parametrize("make, kind, text", [
    (lambda: ml.LinearRegression(), "huge x", COEF),
    (lambda: ml.LinearRegression(), "huge y", COEF),
    (lambda: ml.Ridge(), "huge x", COEF),
    (lambda: ml.RidgeCV(), "huge y", COEF),
    (lambda: ml.Lasso(alpha=0.1), "huge y", COEF),
    (lambda: ml.ElasticNet(alpha=0.1), "huge y", COEF),
    (lambda: ml.BayesianRidge(), "huge y", COEF),
    (lambda: ml.ARDRegression(), "huge y", COEF),
    (lambda: ml.RANSACRegressor(), "huge x", COEF),
    (lambda: ml.TweedieRegressor(), "huge x", COEF),
    (lambda: ml.PoissonRegressor(), "huge y", COEF),
    (lambda: ml.SGDRegressor(), "huge x", rf"^numerical error: coefficients are not finite {EM} "
                                          "lower alpha or scale the features or the target$"),
    (lambda: ml.SGDRegressor(alpha=1e300), "plain", rf"^numerical error: coefficients are not finite {EM} "
                                                    "lower alpha or scale the features or the target$"),
    (lambda: ml.SVR(), "huge y", DUAL),
    (lambda: ml.NuSVR(), "huge y", DUAL),
    (lambda: ml.GaussianProcessRegressor(), "huge y", DUAL),
    (lambda: ml.PLSRegression(), "huge y", rf"^numerical error: target statistics are not finite {EM} scale the target$"),
    (lambda: ml.AdaBoostRegressor(5, learning_rate=1e308), "plain",
     rf"^numerical error: estimator weights are not finite after \d+ iterations {EM} lower learning_rate or scale the "
     "target$"),
    (lambda: ml.DecisionTreeRegressor(), "huge y", LEAF),
    (lambda: ml.BaggingRegressor(), "huge y", r"^invalid input: bagged tree \d+ failed: numerical error: leaf values"),
    (lambda: ml.StackingRegressor(), "huge y", LEAF),
    (lambda: ml.VotingRegressor(), "huge y", LEAF),
    (lambda: ml.RandomForestRegressor(n_estimators=10, random_state=0), "huge y", LEAF),
    (lambda: ml.ExtraTreesRegressor(n_estimators=10, random_state=0), "huge y", LEAF),
], ids=["ols-x", "ols-y", "ridge-x", "ridgecv-y", "lasso-y", "enet-y", "bayes-y", "ard-y", "ransac-x", "tweedie-x",
        "poisson-y", "sgd-x", "sgd-alpha", "svr-y", "nusvr-y", "gp-y", "pls-y", "adaboost-rate", "tree-y", "bagging-y",
        "stacking-y", "voting-y", "forest-y", "extra-trees-y"])
def test_fits_whose_numbers_overflow_fail(make, kind, text):
    positive = "Poisson" in repr(make())
    x, y = extreme(kind, positive)
    assert np.isfinite(x).all() and np.isfinite(y).all()
    model = make()
    with pytest.raises(RuntimeError, match=text):
        model.fit(x, y)
    assert "unfitted" in repr(model) or not hasattr(model, "coef_")
    # Ordinary data still fits, with finite predictions (the SGD and AdaBoost
    # cases with their ordinary settings).
    x, y = extreme("plain", positive)
    plain = type(model)()
    plain.fit(x, y)
    assert np.isfinite(plain.predict(x)).all()
