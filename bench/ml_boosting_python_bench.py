"""Boosting from Python against scikit-learn and xgboost, in the same run.

Each side runs in a fresh interpreter with the same thread count
(RUDIVIR_ML_THREADS, OMP_NUM_THREADS, xgboost's nthread). Width 20; rows:
  - fit and predict at n = 10^3, 10^4, 10^5 (the histogram pair also 10^6) of
    GradientBoostingRegressor/Classifier (100 stages, depth 3),
    HistGradientBoostingRegressor/Classifier (100 iterations, depth 6, 255
    bins; the peer without a leaf cap and without early stopping),
    AdaBoostRegressor/Classifier (50 rounds) and DartRegressor (100 stages);
    xgboost's `hist` booster beside the histogram regressor and its `dart`
    booster beside DART. Best seconds of three runs (one run past 10^4 rows,
    but three at every size for the histogram pair, whose fits stay short, so
    that one noisy first fit does not decide its rows); targets against
    scikit-learn at least 2x from 10^4 and 5x at 10^3, within 2x of xgboost;
  - a one-row predict of each fitted model at 10^3 (microseconds, target 5x);
  - quality on a fixed split: diabetes R^2 (gradient boosting within 0.02,
    histogram within 0.03, DART within 0.03 of xgboost's dart, AdaBoost
    within 0.05), breast_cancer and digits accuracy (gradient and histogram
    classifiers within 0.02, AdaBoost within 0.03).

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_boosting_python_bench.py [--threads 8] [--quick]
"""

from ml_python_sides import options, print_table, run_sides

PROGRAM = r"""
sizes, hist_sizes = settings["sizes"], settings["hist_sizes"]
if side == "rudivir":
    from rudivir import ml
    makers = {
        "GradientBoostingRegressor": lambda: ml.GradientBoostingRegressor(100, 0.1, 3),
        "GradientBoostingClassifier": lambda: ml.GradientBoostingClassifier(100, 0.1, 3),
        "HistGradientBoostingRegressor": lambda: ml.HistGradientBoostingRegressor(100, 0.1, 6, 255),
        "HistGradientBoostingClassifier": lambda: ml.HistGradientBoostingClassifier(100, 0.1, 6, 255),
        "AdaBoostRegressor": lambda: ml.AdaBoostRegressor(50, random_state=0),
        "AdaBoostClassifier": lambda: ml.AdaBoostClassifier(50, random_state=0),
        "DartRegressor": lambda: ml.DartRegressor(100, 0.1, 3, 0.1),
    }
elif side == "sklearn":
    from sklearn import ensemble, tree
    hist = dict(max_iter=100, learning_rate=0.1, max_depth=6, max_bins=255, max_leaf_nodes=None,
                early_stopping=False)
    makers = {
        "GradientBoostingRegressor": lambda: ensemble.GradientBoostingRegressor(n_estimators=100, max_depth=3),
        "GradientBoostingClassifier": lambda: ensemble.GradientBoostingClassifier(n_estimators=100, max_depth=3),
        "HistGradientBoostingRegressor": lambda: ensemble.HistGradientBoostingRegressor(**hist),
        "HistGradientBoostingClassifier": lambda: ensemble.HistGradientBoostingClassifier(**hist),
        "AdaBoostRegressor": lambda: ensemble.AdaBoostRegressor(tree.DecisionTreeRegressor(max_depth=3),
                                                                n_estimators=50, random_state=0),
        "AdaBoostClassifier": lambda: ensemble.AdaBoostClassifier(n_estimators=50, random_state=0),
    }
else:
    import xgboost
    makers = {
        "HistGradientBoostingRegressor": lambda: xgboost.XGBRegressor(
            tree_method="hist", n_estimators=100, learning_rate=0.1, max_depth=6, max_bin=255, nthread=threads),
        "DartRegressor": lambda: xgboost.XGBRegressor(
            booster="dart", tree_method="hist", n_estimators=100, learning_rate=0.1, max_depth=3, rate_drop=0.1,
            skip_drop=0.5, nthread=threads, random_state=0),
    }

rng = np.random.default_rng(3)
for name, make in makers.items():
    for n in (hist_sizes if name.startswith("Hist") else sizes):
        x = rng.normal(size=(n, 20))
        y = 2.0 * x[:, 0] + np.sin(3.0 * x[:, 1]) + x[:, 2] * x[:, 3] + rng.normal(scale=0.1, size=n)
        if name.endswith("Classifier"):
            y = (y > 0).astype(np.float64)
        model = make()
        repeats = 3 if name.startswith("Hist") else repeats_for(n)
        out[f"{name} fit n={n}"] = best(lambda: model.fit(x, y), repeats)
        out[f"{name} predict n={n}"] = best(lambda: model.predict(x), repeats)
        if n == sizes[0]:
            out[f"{name} predict 1 row (us)"] = one_row_us(model.predict, x[:1].copy())

for name in makers:
    if name.endswith("Regressor"):
        xa, xb, ya, yb = split("diabetes")
        model = makers[name]()
        model.fit(xa, ya)
        out[f"quality {name} R2 diabetes"] = r2(model.predict(xb), yb)
    else:
        for data_set in ("breast_cancer", "digits"):
            xa, xb, ya, yb = split(data_set)
            model = makers[name]()
            model.fit(xa, ya)
            out[f"quality {name} accuracy {data_set}"] = accuracy(model.predict(xb), yb)
"""


def main():
    opts = options("sizes up to 10^4 only")
    sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000]
    settings = {"sizes": sizes, "hist_sizes": sizes if opts.quick else sizes + [1_000_000]}
    results = run_sides(PROGRAM, ["rudivir", "sklearn", "xgboost"], opts.threads, settings,
                        ["diabetes", "breast_cancer", "digits"])
    print_table(results, opts.threads)


if __name__ == "__main__":
    main()
