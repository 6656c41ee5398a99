"""MlEngine, MlWorkflow and ModelVisualizer, with scikit-learn as the oracle of the
evaluations and of the grid search."""

import inspect
import math

import numpy as np
import pytest

import rudivir.ml as ml
from engine_support import ScaledMean, run_threads
from oracle import peer_eval

RNG = np.random.default_rng(11)
X = RNG.normal(size=(120, 4))
Y_REG = X @ np.array([1.5, -2.0, 0.0, 0.7]) + RNG.normal(scale=0.5, size=120)
Y_CLS = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(float)


def keys_ascending(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_ascending(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_ascending(v) for v in value)
    return True


def test_engine_construction_repr_and_docs(tmp_path, monkeypatch):
    assert str(inspect.signature(ml.MlEngine)) == "(model_dir=None)"
    assert ml.MlEngine.__doc__.splitlines()[0] == (
        "High-level ML environment composing a model registry + experiment tracker.")
    assert ml.MlEngine.workflow.__text_signature__ == (
        "($self, estimator, param_grid, scoring='accuracy', cv=5, cv_shuffle=True, cv_seed=None, "
        "register_as=None, track_experiment=None)")
    assert ml.MlEngine.evaluate_classification.__doc__.startswith("Full classification evaluation: ")
    e = ml.MlEngine()
    assert e.model_dir() is None and repr(e) == "MlEngine(model_dir=None, models=0, runs=0)"
    monkeypatch.chdir(tmp_path)
    d = ml.MlEngine("a/b/c")
    assert (tmp_path / "a" / "b" / "c").is_dir() and d.model_dir() == "a/b/c"
    assert repr(d) == 'MlEngine(model_dir=Some("a/b/c"), models=0, runs=0)'
    with pytest.raises(TypeError):
        ml.MlEngine(tmp_path)
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError, match="^I/O error: "):
        ml.MlEngine(str(tmp_path / "file" / "sub"))
    with pytest.raises(TypeError):
        ml.MlWorkflow()


def test_workflow_runs_registers_and_tracks():
    e = ml.MlEngine()
    wf = e.workflow(ml.Ridge(), {"alpha": [0.01, 1.0, 100.0]}, scoring="r2", cv=4, cv_shuffle=False,
                    register_as="ridge", track_experiment="search")
    assert repr(wf) == "MlWorkflow(scoring='r2', cv=4, register=Some(\"ridge\"), track=Some(\"search\"), not-run)"
    with pytest.raises(RuntimeError) as info:
        wf.predict(X)
    assert str(info.value) == "MlWorkflow has not been run yet -- call run(x, y, engine) first"
    first = wf.run(X, Y_REG, e)
    assert list(first) == ["best_params", "best_score", "scoring", "registered_model_name", "registered_version",
                           "tracker_run_id"]
    assert first["scoring"] == "r2" and first["registered_model_name"] == "ridge"
    assert first["registered_version"] == 1 and isinstance(first["tracker_run_id"], str)
    assert repr(wf).endswith(", run)")
    assert wf.run(X, Y_REG, e)["registered_version"] == 2
    assert repr(e) == "MlEngine(model_dir=None, models=1, runs=2)"
    best = ml.Ridge(**first["best_params"])
    best.fit(X, Y_REG)
    np.testing.assert_allclose(wf.predict(X[:9]), best.predict(X[:9]), rtol=1e-10)
    plain = e.workflow(ml.Ridge(), {}, scoring="r2").run(X, Y_REG, e)
    assert plain["best_params"] == {} or set(plain["best_params"]) <= {"alpha", "fit_intercept"}
    assert plain["registered_version"] is None and plain["tracker_run_id"] is None


def test_workflow_defaults_and_param_values():
    e = ml.MlEngine()
    wf = e.workflow(ml.LinearRegression(), {})
    assert repr(wf) == "MlWorkflow(scoring='accuracy', cv=5, register=None, track=None, not-run)"
    out = wf.run(X, Y_REG, e)  # a regressor with the default accuracy scorer: a score near zero
    assert abs(out["best_score"]) < 0.05
    got = e.workflow(ml.LogisticRegression(), {"C": [0.1, 1], "fit_intercept": [True, False]}).run(X, Y_CLS, e)
    assert got["best_score"] > 0.8 and isinstance(got["best_params"]["fit_intercept"], bool)


def test_workflow_refuses_a_grid_value_the_estimator_does_not_apply():
    e = ml.MlEngine()
    with pytest.raises(ValueError) as info:
        e.workflow(ml.SVC(), {"C": [1.0], "gamma": [0.1, 1.0]}, scoring="accuracy").run(X, Y_CLS, e)
    assert str(info.value) == ("cannot search gamma=0.1 on SVC: SVC has no parameter 'gamma'; "
                               "SVC takes C, coef0, degree, max_iter, tol")
    # An int for a float is widened, as in the searches.
    got = e.workflow(ml.Ridge(), {"alpha": [1, 100]}, scoring="r2", cv=3).run(X, Y_REG, e)
    assert got["best_params"] == {"alpha": 1.0} and type(got["best_params"]["alpha"]) is float


@pytest.mark.parametrize("grid, error, text", [
    ({"alpha": 0.1}, TypeError, "param_grid values must be lists, got float for key 'alpha'"),
    ({"alpha": (0.1,)}, TypeError, "param_grid values must be lists, got tuple for key 'alpha'"),
    ({"alpha": [object()]}, TypeError, "unsupported parameter value type: object"),
    ([("alpha", [1.0])], TypeError, None),
    ({1: [1.0]}, TypeError, None),
])
def test_workflow_grid_refusals(grid, error, text):
    with pytest.raises(error) as info:
        ml.MlEngine().workflow(ml.Ridge(), grid)
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("kwargs, text", [
    ({"param_grid": {"alpha": []}, "scoring": "r2"}, "invalid input: param_grid is empty"),
    ({"param_grid": {}, "scoring": "r2", "register_as": ""}, "invalid input: model name must not be empty"),
    ({"param_grid": {}, "scoring": "r2", "track_experiment": ""}, "invalid input: run name must not be empty"),
])
def test_workflow_run_refusals(kwargs, text):
    e = ml.MlEngine()
    wf = e.workflow(ml.Ridge(), **kwargs)
    with pytest.raises(RuntimeError) as info:
        wf.run(X, Y_REG, e)
    assert str(info.value) == text
    assert repr(e) == "MlEngine(model_dir=None, models=0, runs=0)"
    assert repr(wf).endswith("not-run)")
    with pytest.raises(TypeError):
        wf.run(X, Y_REG, "engine")
    with pytest.raises(RuntimeError):
        e.workflow(ml.Ridge(), {}, scoring="r2").run(X, Y_REG[:10], e)


def test_grid_search_agrees_with_sklearn_on_both_fold_kinds():
    alphas = [0.001, 0.01, 0.1, 1.0, 10.0, 30.0, 100.0, 1000.0]
    e = ml.MlEngine()
    x, y = X[:60], Y_REG[:60]
    unshuffled = e.workflow(ml.Ridge(), {"alpha": alphas}, scoring="r2", cv=5, cv_shuffle=False).run(x, y, e)
    shuffled = e.workflow(ml.Ridge(), {"alpha": alphas}, scoring="r2", cv=5, cv_seed=3).run(x, y, e)
    folds = [[list(map(int, tr)), list(map(int, te))]
             for tr, te in ml.KFold(5, shuffle=True, random_state=3).split(len(y))]
    setup = ["import sklearn.linear_model as lm",
             f"g1 = model_selection.GridSearchCV(lm.Ridge(), {{'alpha': {alphas!r}}}, cv=5, scoring='r2').fit(x, y)",
             f"g2 = model_selection.GridSearchCV(lm.Ridge(), {{'alpha': {alphas!r}}}, cv={folds!r}, "
             "scoring='r2').fit(x, y)"]
    want = peer_eval({"a1": "g1.best_params_['alpha']", "s1": "g1.best_score_",
                      "a2": "g2.best_params_['alpha']", "s2": "g2.best_score_"}, setup=setup, x=x, y=y)
    assert unshuffled["best_params"]["alpha"] == want["a1"]
    assert unshuffled["best_score"] == pytest.approx(want["s1"], rel=1e-9)
    assert shuffled["best_params"]["alpha"] == want["a2"]
    assert shuffled["best_score"] == pytest.approx(want["s2"], rel=1e-9)


def test_evaluate_classification_shape_and_values():
    e = ml.MlEngine()
    yt = np.array([0.0, 1, 1, 0, 1])
    yp = np.array([0.0, 1, 0, 0, 1])
    scores = np.array([0.1, 0.9, 0.4, 0.3, 0.8])
    out = e.evaluate_classification(yt, yp, [0.0, 1.0], y_scores=scores,
                                    feature_importances=([0.2, 0.5], ["f0", "f1"]))
    assert keys_ascending(out)
    assert list(out) == ["auc", "classification_report", "confusion_matrix", "feature_importance", "roc_curve"]
    assert out["confusion_matrix"] == {"labels": [0.0, 1.0], "matrix": {"data": [2, 0, 1, 2], "dim": [2, 2], "v": 1}}
    assert out["roc_curve"]["thresholds"]["data"][0] is None
    fpr, tpr = out["roc_curve"]["fpr"]["data"], out["roc_curve"]["tpr"]["data"]
    area = sum((fpr[i] - fpr[i - 1]) * (tpr[i] + tpr[i - 1]) * 0.5 for i in range(1, len(fpr)))
    assert out["auc"] == pytest.approx(area) == 1.0
    assert out["feature_importance"] == [{"importance": 0.5, "name": "f1", "rank": 1},
                                         {"importance": 0.2, "name": "f0", "rank": 2}]
    report = out["classification_report"]
    assert report["total_support"] == 5 and [c["support"] for c in report["classes"]] == [2, 3]
    for bad_scores in [np.array([0.1, 0.2]), None]:
        one = e.evaluate_classification(np.ones(3), np.ones(3), [1.0], y_scores=bad_scores)
        assert one["roc_curve"] is None and one["auc"] is None
    with pytest.raises(RuntimeError):
        e.evaluate_classification(yt, yp, [0.0, 1.0], tracker_run_id="run-404")
    with pytest.raises(ValueError):
        e.evaluate_classification(yt, yp, [0.0, 1.0], feature_importances=([0.1], ["a"], "x"))
    with pytest.raises(TypeError):
        e.evaluate_classification(yt, yp, [0.0, 1.0], feature_importances=[[0.1], ["a"]])
    with pytest.raises(TypeError):
        e.evaluate_classification(list(yt), yp, [0.0, 1.0])
    with pytest.raises(RuntimeError, match="^invalid input: labels array is empty$"):
        e.evaluate_classification(yt, yp, [])


def test_evaluate_regression_shape_and_nan_as_none():
    e = ml.MlEngine()
    yt = np.array([1.0, 2.0, 3.0, 4.0])
    out = e.evaluate_regression(yt, yt - 0.5, n_bins=3)
    assert keys_ascending(out)
    assert list(out["prediction_scatter"]) == ["r_squared", "rmse", "y_pred", "y_true"]
    assert out["prediction_scatter"]["y_true"] == {"data": [1.0, 2.0, 3.0, 4.0], "dim": [4], "v": 1}
    assert out["residual_distribution"]["bins"] == [{"count": 4, "left": 0.5, "right": 0.5}]
    nan = e.evaluate_regression(np.array([1.0, float("nan")]), np.array([1.0, 2.0]))
    assert nan["prediction_scatter"]["r_squared"] is None and nan["prediction_scatter"]["y_true"]["data"][1] is None
    with pytest.raises(RuntimeError, match="^invalid input: n_bins must be > 0$"):
        e.evaluate_regression(yt, yt, n_bins=0)
    with pytest.raises(RuntimeError, match="^dimension mismatch: "):
        e.evaluate_regression(yt, yt[:2])


def test_evaluators_log_to_the_engines_tracker():
    e = ml.MlEngine()
    wf = e.workflow(ml.Ridge(), {}, scoring="r2", track_experiment="t")
    run_id = wf.run(X, Y_REG, e)["tracker_run_id"]
    e.evaluate_regression(Y_REG, Y_REG * 0.9, tracker_run_id=run_id)
    e.evaluate_classification(Y_CLS, Y_CLS, [0.0, 1.0], y_scores=Y_CLS, tracker_run_id=run_id)
    assert repr(e) == "MlEngine(model_dir=None, models=0, runs=1)"


def test_visualizer_cases():
    V = ml.ModelVisualizer
    assert V.__module__ == "rudivir._rudivir" and V.__doc__.startswith("Pure-data model evaluation visualizer.")
    assert str(inspect.signature(V.residual_distribution)) == "(y_true, y_pred, n_bins)"
    assert V().roc_curve is V.roc_curve
    cm = V.confusion_matrix(np.array([0.0, 1, 1]), np.array([0.0, 1, 0]), [0, 1])
    assert cm == {"matrix": [[1, 0], [1, 1]], "labels": [0.0, 1.0]}
    roc = V.roc_curve(np.array([0.0, 1.0]), np.array([0.2, 0.8]))
    assert roc == {"fpr": [0.0, 0.0, 1.0], "tpr": [0.0, 1.0, 1.0], "thresholds": [math.inf, 0.8, 0.2], "auc": 1.0}
    flat = V.roc_curve(np.array([0.0, 1.0, 0.0]), np.array([0.5, 0.5, 0.5]))
    assert len(flat["fpr"]) == 2 and flat["auc"] == 0.5
    assert [d["feature"] for d in V.feature_importance([0.1, 0.5, 0.5], ["a", "b", "c"])] == ["b", "c", "a"]
    assert list(V.feature_importance(np.array([1.0]), ("z",))[0]) == ["feature", "importance", "rank"]
    assert V.prediction_scatter(np.array([2.0, 2.0]), np.array([1.0, 3.0]))["r_squared"] == 0.0
    same = V.residual_distribution(np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0]), 7)
    assert same["bins"] == [{"left": 0.0, "right": 0.0, "count": 3}]
    spread = V.residual_distribution(np.array([0.0, 1.0, 2.0]), np.zeros(3), 2)
    assert [b["count"] for b in spread["bins"]] == [1, 2]
    report = V.classification_report(np.array([0.0, 1.0]), np.array([0.0, 5.0]), [0.0, 1.0])
    assert list(report) == ["classes", "macro_precision", "macro_recall", "macro_f1", "weighted_precision",
                            "weighted_recall", "weighted_f1", "accuracy", "total_support"]
    assert report["classes"][1]["recall"] == 0.0


@pytest.mark.parametrize("call, error, text", [
    (lambda V: V.roc_curve(np.ones(3), np.array([0.1, 0.2, 0.3])), RuntimeError,
     "invalid input: ROC curve requires both positive and negative samples"),
    (lambda V: V.roc_curve(np.ones(3), np.ones(2)), RuntimeError,
     "dimension mismatch: expected y_true has 3 elements, got y_scores has 2 elements"),
    (lambda V: V.feature_importance([1.0], ["a", "b"]), RuntimeError,
     "dimension mismatch: expected 1 importances, got 2 feature names"),
    (lambda V: V.residual_distribution(np.ones(2), np.ones(2), 0), RuntimeError, "invalid input: n_bins must be > 0"),
    (lambda V: V.residual_distribution(np.ones(2), np.ones(2), -1), OverflowError, None),
    (lambda V: V.confusion_matrix(np.array([], dtype=float), np.array([], dtype=float), [0.0]), RuntimeError,
     "invalid input: input arrays are empty"),
    (lambda V: V.confusion_matrix(np.ones(2), np.ones(2), "01"), TypeError, None),
    (lambda V: V.confusion_matrix(np.ones((2, 1)), np.ones(2), [1.0]), TypeError, None),
])
def test_visualizer_refusals(call, error, text):
    with pytest.raises(error) as info:
        call(ml.ModelVisualizer)
    if text:
        assert str(info.value) == text


def test_visualizer_and_evaluator_agree_with_sklearn():
    yt = RNG.integers(0, 3, size=200).astype(float)
    yp = np.where(RNG.random(200) < 0.7, yt, RNG.integers(0, 3, size=200)).astype(float)
    yb = (yt == 1).astype(float)
    scores = np.round(RNG.random(200), 2)  # ties included
    reg_t, reg_p = Y_REG, Y_REG + RNG.normal(size=120)
    want = peer_eval({
        "cm": "metrics.confusion_matrix(t, p, labels=[0.0, 1.0, 2.0])",
        "prf": "metrics.precision_recall_fscore_support(t, p, labels=[0.0, 1.0, 2.0], zero_division=0)",
        "macro": "metrics.precision_recall_fscore_support(t, p, average='macro', zero_division=0)[:3]",
        "weighted": "metrics.precision_recall_fscore_support(t, p, average='weighted', zero_division=0)[:3]",
        "acc": "metrics.accuracy_score(t, p)",
        "roc": "metrics.roc_curve(b, s, drop_intermediate=False)",
        "auc": "metrics.roc_auc_score(b, s)",
        "r2": "metrics.r2_score(rt, rp)",
        "rmse": "metrics.mean_squared_error(rt, rp) ** 0.5",
    }, t=yt, p=yp, b=yb, s=scores, rt=reg_t, rp=reg_p)
    V = ml.ModelVisualizer
    labels = [0.0, 1.0, 2.0]
    assert V.confusion_matrix(yt, yp, labels)["matrix"] == want["cm"]
    r = V.classification_report(yt, yp, labels)
    for i, c in enumerate(r["classes"]):
        assert [c["precision"], c["recall"], c["f1_score"], c["support"]] == pytest.approx(
            [want["prf"][k][i] for k in range(4)], rel=1e-12)
    assert [r["macro_precision"], r["macro_recall"], r["macro_f1"]] == pytest.approx(want["macro"], rel=1e-12)
    assert [r["weighted_precision"], r["weighted_recall"], r["weighted_f1"]] == pytest.approx(want["weighted"],
                                                                                              rel=1e-12)
    assert r["accuracy"] == pytest.approx(want["acc"], rel=1e-12)
    roc = V.roc_curve(yb, scores)
    fpr, tpr, thr = want["roc"]
    # scikit-learn 1.2 writes max + 1 as the first threshold where we write +inf.
    assert roc["fpr"] == pytest.approx(fpr) and roc["tpr"] == pytest.approx(tpr)
    assert roc["thresholds"][1:] == pytest.approx(thr[1:]) and roc["thresholds"][0] == math.inf
    assert roc["auc"] == pytest.approx(want["auc"], rel=1e-12)
    s = V.prediction_scatter(reg_t, reg_p)
    assert s["r_squared"] == pytest.approx(want["r2"], rel=1e-12) and s["rmse"] == pytest.approx(want["rmse"])
    ev = ml.MlEngine().evaluate_classification(yb, (scores > 0.5).astype(float), [0.0, 1.0], y_scores=scores)
    assert ev["auc"] == pytest.approx(want["auc"], rel=1e-12)


def test_workflow_predict_from_threads_while_another_runs():
    e = ml.MlEngine()
    wf = e.workflow(ml.Ridge(), {"alpha": [0.1, 1.0]}, scoring="r2", cv_seed=0, register_as="r")
    wf.run(X, Y_REG, e)
    expected = wf.predict(X)

    def work(i):
        for _ in range(10):
            if i == 0:
                wf.run(X, Y_REG, e)
            else:
                np.testing.assert_allclose(wf.predict(X), expected, rtol=1e-12)
    assert run_threads(work) == []
    assert repr(e) == "MlEngine(model_dir=None, models=1, runs=0)"


def test_a_python_estimator_workflow_from_four_threads():
    ml.register_estimator(ScaledMean)
    try:
        e = ml.MlEngine()
        results = []

        def work(_):
            wf = e.workflow(ScaledMean(), {"scale": [0.5, 1.0]}, scoring="r2", cv=3, register_as="mean")
            results.append(wf.run(X, Y_REG + 10, e)["best_params"])
            np.testing.assert_allclose(wf.predict(X[:2]), [Y_REG.mean() + 10] * 2)
        assert run_threads(work, 4) == []
        assert results == [{"scale": 1.0}] * 4
        assert sorted(e.workflow(ScaledMean(), {}, scoring="r2").run(X, Y_REG, e)) == sorted(
            ["best_params", "best_score", "scoring", "registered_model_name", "registered_version",
             "tracker_run_id"])
        assert repr(e) == "MlEngine(model_dir=None, models=1, runs=0)"
    finally:
        ml.unregister_py_estimator(ScaledMean)
