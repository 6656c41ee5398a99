"""predict, transform and score refuse a row holding NaN or an infinity wherever
the fit refuses one, with the fit's text and the row, on every road to the model
(the method, a pipeline, a search's best model, the inference server); where the
fit takes NaN as missing (trees, boosting) predict keeps answering."""

import numpy as np
import pytest

import rudivir.ml as ml

EM = "\u2014"
NAN_TEXT = f"invalid input: input contains NaN {EM} preprocess with imputation or removal (row {{}})"
INF_TEXT = f"invalid input: input contains Inf {EM} scale or clip extreme values (row {{}})"

RNG = np.random.default_rng(5)
X = np.abs(RNG.normal(size=(60, 3))) + 0.1
Y_CLASS = (X[:, 0] > np.median(X[:, 0])) * 1.0
Y_VALUE = X @ np.array([1.0, 2.0, 3.0])

# name, maker, target (None: unsupervised), the methods that read x
REFUSING = [
    ("LinearRegression", lambda: ml.LinearRegression(), Y_VALUE, ["predict", "score"]),
    ("Ridge", lambda: ml.Ridge(), Y_VALUE, ["predict", "score"]),
    ("ElasticNet", lambda: ml.ElasticNet(alpha=0.01), Y_VALUE, ["predict"]),
    ("HuberRegressor", lambda: ml.HuberRegressor(), Y_VALUE, ["predict"]),
    ("PoissonRegressor", lambda: ml.PoissonRegressor(), Y_VALUE, ["predict"]),
    ("LogisticRegression", lambda: ml.LogisticRegression(), Y_CLASS, ["predict", "score"]),
    ("SGDClassifier", lambda: ml.SGDClassifier(), Y_CLASS, ["predict"]),
    ("RidgeClassifier", lambda: ml.RidgeClassifier(), Y_CLASS, ["predict"]),
    ("SVC", lambda: ml.SVC(), Y_CLASS, ["predict", "score"]),
    ("SVR", lambda: ml.SVR(), Y_VALUE, ["predict"]),
    ("LinearSVC", lambda: ml.LinearSVC(), Y_CLASS, ["predict"]),
    ("OneClassSVM", lambda: ml.OneClassSVM(), Y_CLASS, ["predict"]),
    ("KNeighborsClassifier", lambda: ml.KNeighborsClassifier(), Y_CLASS, ["predict", "score"]),
    ("KNeighborsRegressor", lambda: ml.KNeighborsRegressor(), Y_VALUE, ["predict"]),
    ("RadiusNeighborsRegressor", lambda: ml.RadiusNeighborsRegressor(5.0), Y_VALUE, ["predict"]),
    ("NearestCentroid", lambda: ml.NearestCentroid(), Y_CLASS, ["predict"]),
    ("GaussianProcessRegressor", lambda: ml.GaussianProcessRegressor(), Y_VALUE, ["predict"]),
    ("MLPClassifier", lambda: ml.MLPClassifier(max_iter=20, random_state=0), Y_CLASS, ["predict", "score"]),
    ("MLPRegressor", lambda: ml.MLPRegressor(max_iter=20, random_state=0), Y_VALUE, ["predict"]),
    ("PLSRegression", lambda: ml.PLSRegression(), Y_VALUE, ["predict"]),
    ("KMeans", lambda: ml.KMeans(3, random_state=0), None, ["predict"]),
    ("MiniBatchKMeans", lambda: ml.MiniBatchKMeans(3, random_state=0), None, ["predict"]),
    ("GaussianMixture", lambda: ml.GaussianMixture(2, random_state=0), None, ["predict"]),
    ("IsolationForest", lambda: ml.IsolationForest(random_state=0), None,
     ["predict", "decision_function", "score_samples"]),
    ("PCA", lambda: ml.PCA(2), None, ["transform"]),
    ("TruncatedSVD", lambda: ml.TruncatedSVD(2), None, ["transform"]),
    ("KernelPCA", lambda: ml.KernelPCA(2), None, ["transform"]),
    ("FactorAnalysis", lambda: ml.FactorAnalysis(2), None, ["transform"]),
    ("NMF", lambda: ml.NMF(2, random_state=0), None, ["transform"]),
    ("RBFSampler", lambda: ml.RBFSampler(random_state=0), None, ["transform"]),
    ("Nystroem", lambda: ml.Nystroem(random_state=0), None, ["transform"]),
    ("BernoulliRBM", lambda: ml.BernoulliRBM(random_state=0), None, ["transform"]),
    ("StandardScaler", lambda: ml.StandardScaler(), None, ["transform"]),
    ("MinMaxScaler", lambda: ml.MinMaxScaler(), None, ["transform"]),
    ("RobustScaler", lambda: ml.RobustScaler(), None, ["transform"]),
    ("QuantileTransformer", lambda: ml.QuantileTransformer(), None, ["transform"]),
    ("PowerTransformer", lambda: ml.PowerTransformer(), None, ["transform"]),
]


def fitted(make, y):
    model = make()
    model.fit(X) if y is None else model.fit(X, y)
    return model


def call(model, method, rows, y):
    if method == "score":
        return model.score(rows, y[: len(rows)])
    return getattr(model, method)(rows)


@pytest.mark.parametrize("name, make, y, methods", REFUSING, ids=[r[0] for r in REFUSING])
def test_a_non_finite_row_is_refused_with_the_fits_text(name, make, y, methods):
    model = fitted(make, y)
    # The fit refuses it too, with the same words.
    holes = X.copy()
    holes[7, 1] = np.nan
    with pytest.raises(RuntimeError, match="^invalid input: input contains NaN"):
        make().fit(holes) if y is None else make().fit(holes, y)
    for method in methods:
        before = call(model, method, X[:6], y)
        for value, text in ((np.nan, NAN_TEXT), (np.inf, INF_TEXT), (-np.inf, INF_TEXT)):
            rows = X[:6].copy()
            rows[4, 2] = value
            with pytest.raises(RuntimeError) as refused:
                call(model, method, rows, y)
            assert str(refused.value) == text.format(4), (name, method)
            # One row, and a strided view: the row is the view's.
            with pytest.raises(RuntimeError) as one:
                call(model, method, rows[4:5], y)
            assert str(one.value) == text.format(0)
            with pytest.raises(RuntimeError) as strided:
                call(model, method, rows[::2], y)
            assert str(strided.value) == text.format(2)
        again = call(model, method, X[:6], y)
        np.testing.assert_array_equal(again, before)


@pytest.mark.parametrize("make, y", [
    (lambda: ml.DecisionTreeRegressor(max_depth=3), Y_VALUE),
    (lambda: ml.HistGradientBoostingRegressor(10), Y_VALUE),
    (lambda: ml.HistGradientBoostingClassifier(max_iter=10), Y_CLASS),
], ids=["tree", "hist_regressor", "hist_classifier"])
def test_missing_values_keep_their_rule_where_the_fit_takes_them(make, y):
    holes = X.copy()
    holes[::5, 0] = np.nan
    model = make()
    model.fit(holes, y)
    rows = X[:4].copy()
    rows[1, 0] = np.nan
    assert np.isfinite(model.predict(rows)).all()


def test_every_road_to_a_refusing_model_refuses():
    rows = X[:5].copy()
    rows[3, 0] = np.nan
    text = NAN_TEXT.format(3)
    pipe = ml.Pipeline([("scaler", ml.StandardScaler()), ("lr", ml.Ridge())])
    pipe.fit(X, Y_VALUE)
    search = ml.GridSearchCV(ml.Ridge(), {"alpha": [0.1, 1.0]}, cv=3)
    search.fit(X, Y_VALUE)
    server = ml.InferenceServer()
    server.load_model("m", ml.Ridge(), X, Y_VALUE)
    for predict in (pipe.predict, search.predict, lambda r: server.predict("m", r)):
        with pytest.raises(RuntimeError) as refused:
            predict(rows)
        assert str(refused.value) == text
    # The server still answers finite rows, as the model does.
    ridge = ml.Ridge()
    ridge.fit(X, Y_VALUE)
    np.testing.assert_array_equal(server.predict("m", X[:5]), ridge.predict(X[:5]))


@pytest.mark.parametrize("make, nan_is_missing, bad, text", [
    (lambda: ml.IterativeImputer(), True, np.inf, INF_TEXT.format(1)),
    (lambda: ml.OneHotEncoder(), False, np.nan, "invalid input: OneHotEncoder does not support NaN or Inf values (row 1)"),
], ids=["iterative_imputer", "one_hot"])
def test_transformers_with_their_own_rule(make, nan_is_missing, bad, text):
    codes = np.floor(X * 3)
    model = make()
    model.fit(codes)
    rows = codes[:3].copy()
    rows[1, 2] = bad
    with pytest.raises(RuntimeError) as refused:
        model.transform(rows)
    assert str(refused.value) == text
    if nan_is_missing:
        # NaN stays missing for the imputer, as in its fit.
        rows[1, 2] = np.nan
        assert np.isfinite(model.transform(rows)).all()
