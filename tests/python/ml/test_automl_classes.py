"""AutoMl: the two static searches, their budgets, refusals and result dicts."""

import logging
import threading

import numpy as np
import pytest

import rudivir.ml as ml
from rudivir.ml import AutoMl

ALL_FAILED = "invalid input: all candidate estimators failed \u2014 check data quality and scoring metric"
NO_CANDIDATES = "invalid input: no candidate estimators available \u2014 enable the required features"
CLASSIFIERS = ["LogisticRegression", "DecisionTreeClassifier", "RandomForestClassifier", "KNeighborsClassifier",
               "GaussianNB"]
REGRESSORS = ["LinearRegression", "Ridge", "ElasticNet", "DecisionTreeRegressor", "RandomForestRegressor",
              "KNeighborsRegressor"]
LOGGER = "rudivir_ml.engine.automl"


@pytest.fixture(scope="module")
def blobs():
    rng = np.random.default_rng(5)
    y = np.repeat([0.0, 1.0], 40)
    x = rng.normal(size=(80, 4)) + y[:, None] * 1.2
    return x, y


@pytest.fixture(scope="module")
def line():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(80, 4))
    return x, x @ np.array([1.0, -2.0, 0.5, 3.0]) + rng.normal(scale=0.1, size=80)


def names(result):
    return [r["estimator_name"] for r in result["rankings"]]


def test_default_searches_rank_every_candidate(blobs, line):
    for (x, y), task, expected, scoring in [(blobs, AutoMl.classify, CLASSIFIERS, "accuracy"),
                                            (line, AutoMl.regress, REGRESSORS, "r2")]:
        result = task(x, y)
        assert list(result) == ["rankings", "best_estimator_name", "best_score", "scoring", "elapsed_secs",
                                "early_stop"]
        assert sorted(names(result)) == sorted(expected)
        assert result["scoring"] == scoring and result["early_stop"] is False
        assert isinstance(result["elapsed_secs"], float) and result["elapsed_secs"] > 0
        for i, ranking in enumerate(result["rankings"]):
            assert list(ranking) == ["estimator_name", "best_params", "best_score", "rank"]
            assert ranking["rank"] == i + 1
        scores = [r["best_score"] for r in result["rankings"]]
        assert scores == sorted(scores, reverse=True)
        assert result["best_estimator_name"] == result["rankings"][0]["estimator_name"]
        assert result["best_score"] == scores[0]
        params = {r["estimator_name"]: r["best_params"] for r in result["rankings"]}
        if task is AutoMl.classify:
            assert params["GaussianNB"] == {}
            assert params["LogisticRegression"]["C"] in (0.01, 0.1, 1.0, 10.0)
            assert type(params["DecisionTreeClassifier"]["max_depth"]) is int
            assert sorted(params["RandomForestClassifier"]) == ["max_depth", "n_estimators"]
        else:
            assert params["LinearRegression"] == {}
            assert sorted(params["ElasticNet"]) == ["alpha", "l1_ratio"]
            assert sorted(params["RandomForestRegressor"]) == ["max_depth", "n_estimators"]
            assert type(params["KNeighborsRegressor"]["n_neighbors"]) is int
            assert result["best_score"] > 0.99


@pytest.mark.parametrize("config, tried, early", [
    ({"max_estimators": 2}, CLASSIFIERS[:2], False),
    ({"max_estimators": 10}, CLASSIFIERS, False),
    ({"max_trials": 5}, CLASSIFIERS[:2], True),
    ({"max_trials": 4}, CLASSIFIERS[:1], True),
    ({"max_trials": 16}, CLASSIFIERS, False),
    ({"time_budget_secs": 3600}, CLASSIFIERS, False),
    ({"cv_folds": 3, "scoring": "accuracy", "unknown": object()}, CLASSIFIERS, False),
])
def test_limits(blobs, config, tried, early):
    result = AutoMl.classify(*blobs, dict(config, random_state=1))
    assert sorted(names(result)) == sorted(tried)
    assert result["early_stop"] is early


def test_trial_limit_event(blobs, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        AutoMl.classify(*blobs, {"max_trials": 5, "random_state": 0})
    events = [r for r in caplog.records if r.name == LOGGER]
    assert [r.getMessage() for r in events] == ["AutoML: trial limit reached, stopping"]
    assert events[0].levelno == logging.INFO
    assert (events[0].total_trials, events[0].max_trials) == (8, 5)


@pytest.mark.parametrize("task, config, event, count", [
    (AutoMl.classify, {"scoring": "no_such_scorer"}, "AutoML: estimator failed, skipping", 5),
    (AutoMl.regress, {"scoring": "no_such_scorer"}, "AutoML: estimator failed, skipping", 6),
    (AutoMl.classify, {"cv_folds": 1}, "AutoML: estimator failed, skipping", 5),
    (AutoMl.regress, {"cv_folds": 81}, "AutoML: estimator failed, skipping", 6),
    (AutoMl.classify, {"time_budget_secs": 0}, "AutoML: time budget exceeded, stopping", 1),
    (AutoMl.regress, {"time_budget_secs": 0.0}, "AutoML: time budget exceeded, stopping", 1),
])
def test_all_failed(blobs, caplog, task, config, event, count):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(RuntimeError) as info:
            task(*blobs, config)
    assert str(info.value) == ALL_FAILED
    events = [r for r in caplog.records if r.name == LOGGER]
    assert [r.getMessage() for r in events] == [event] * count
    if count > 1:
        assert [r.estimator for r in events] == (CLASSIFIERS if task is AutoMl.classify else REGRESSORS)
        assert all(r.levelno == logging.WARNING for r in events)
        if "scoring" in config:
            assert events[0].error == "invalid input: unknown scorer: 'no_such_scorer'"
        else:
            assert events[0].error.startswith("invalid input: n_splits")


def test_engine_refusals(blobs):
    x, y = blobs
    x10, y10 = x[:10], y[:10]
    cases = [
        (lambda: AutoMl.classify(x10, y10[:9]), "dimension mismatch: expected X has 10 samples, got y has 9 samples"),
        (lambda: AutoMl.regress(np.zeros((0, 3)), np.zeros(0)), "invalid input: X has 0 samples"),
        (lambda: AutoMl.classify(x, y, {"max_estimators": 0}), NO_CANDIDATES),
        (lambda: AutoMl.regress(x, y, {"max_estimators": 0}), NO_CANDIDATES),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("x, y, config, exc, name", [
    ("f32", "ok", None, TypeError, "x"),
    ("ok", "list", None, TypeError, "y"),
    ("ok", "2d", None, TypeError, "y"),
    ("ok", "ok", [("cv_folds", 3)], TypeError, "config"),
    ("ok", "ok", {"cv_folds": -1}, OverflowError, "cv_folds"),
    ("ok", "ok", {"max_trials": 2 ** 64}, OverflowError, "max_trials"),
    ("ok", "ok", {"max_estimators": None}, TypeError, "max_estimators"),
    ("ok", "ok", {"random_state": 1.5}, TypeError, "random_state"),
    ("ok", "ok", {"scoring": None}, TypeError, "scoring"),
    ("ok", "ok", {"time_budget_secs": None}, TypeError, "time_budget_secs"),
    ("ok", "ok", {"time_budget_secs": "1"}, TypeError, "time_budget_secs"),
])
def test_argument_conversion(blobs, x, y, config, exc, name):
    bx, by = blobs
    xs = {"ok": bx, "f32": bx.astype(np.float32)}[x]
    ys = {"ok": by, "list": list(by), "2d": by[:, None]}[y]
    with pytest.raises(exc) as info:
        AutoMl.classify(xs, ys, config)
    assert f"while processing '{name}'" in info.value.__notes__


def test_class_frame():
    assert AutoMl.__module__ == "rudivir.ml" and ml.AutoMl is AutoMl
    with pytest.raises(TypeError):
        AutoMl()
    assert AutoMl.__doc__.startswith("Automated model selection \u2014 evaluate a curated set of estimators with")
    assert "GridSearchCV" in AutoMl.__doc__
    assert AutoMl.classify.__text_signature__ == "(x, y, config=None)"
    assert AutoMl.regress.__text_signature__ == "(x, y, config=None)"
    assert AutoMl.classify.__doc__ == "Auto-select a classifier; returns the ranked-results dict."
    assert AutoMl.regress.__doc__ == "Auto-select a regressor; returns the ranked-results dict."


class Config(dict):
    pass


def deterministic(result):
    return [(r["estimator_name"], r["best_params"], r["best_score"]) for r in result["rankings"]
            if "Forest" not in r["estimator_name"]]


def test_seeded_searches_repeat_and_run_side_by_side(blobs, line):
    config = Config(random_state=9)  # a dict subclass is accepted
    first = (deterministic(AutoMl.classify(*blobs, config)), deterministic(AutoMl.regress(*line, config)))
    assert len(first[0]) == 4 and len(first[1]) == 5
    results = {}

    def run(key, task, data):
        results[key] = deterministic(task(*data, config))

    threads = [threading.Thread(target=run, args=(k, t, d))
               for k, t, d in [("c", AutoMl.classify, blobs), ("r", AutoMl.regress, line)]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (results["c"], results["r"]) == first


def test_the_search_runs_without_the_interpreter_lock():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(1500, 8))
    y = (x[:, 0] + rng.normal(size=1500) > 0).astype(np.float64)
    worker = threading.Thread(target=AutoMl.classify, args=(x, y, {"random_state": 0}))
    ticks = 0
    worker.start()
    while worker.is_alive():  # with the lock held for the search this loop could not run
        ticks += 1
        threading.Event().wait(0.001)
    worker.join()
    assert ticks > 20
