"""Support vector machines from Python against scikit-learn, in the same run.

Each side runs in a fresh interpreter with the same thread count
(RUDIVIR_ML_THREADS, OMP_NUM_THREADS, OPENBLAS_NUM_THREADS); the BLAS of each
side is named. Width 20, explicit gamma 0.05 on standardised normal columns;
rows:
  - the kernel machines SVC, NuSVC and OneClassSVM: fit and predict at
    n = 10^3 and 3*10^3 (10^4 is the engine's Google Benchmark,
    bench/ml_svm_bench.cpp), both sides at tol 1e-3; SVR and NuSVR, whose
    full sweeps take tens of seconds at 10^3 already, at 10^3 and one run;
  - the linear machines LinearSVC and LinearSVR: fit and predict at n = 10^3
    to 10^6;
  - a one-row predict of each model fitted at 10^3 (microseconds).
  Targets: SVC, NuSVC and one-class fits and every predict at least 5x the
  peer at 10^3 and for one row, never slower; the SVR, NuSVR and linear fits
  are reported only.
  - quality on a fixed standardised split: breast_cancer and digits SVC
    accuracy (within 0.01 of the peer's), diabetes SVR R^2 (within 0.03);
    LinearSVC, LinearSVR and NuSVR reported.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_svm_python_bench.py [--threads 8] [--quick]
"""

from ml_python_sides import options, print_table, run_sides

PROGRAM = r"""
kernel_sizes, linear_sizes = settings["kernel_sizes"], settings["linear_sizes"]
G = 0.05
if side == "rudivir":
    from rudivir import ml
    makers = {
        "SVC": lambda: ml.SVC(c=1.0, kernel="rbf", gamma=G),
        "NuSVC": lambda: ml.NuSVC(nu=0.5, kernel="rbf", gamma=G),
        "SVR": lambda: ml.SVR(c=1.0, epsilon=0.1, kernel="rbf", gamma=G),
        "NuSVR": lambda: ml.NuSVR(nu=0.5, c=1.0, kernel="rbf", gamma=G),
        "OneClassSVM": lambda: ml.OneClassSVM(nu=0.1, kernel="rbf", gamma=G),
        "LinearSVC": lambda: ml.LinearSVC(c=1.0, max_iter=1000),
        "LinearSVR": lambda: ml.LinearSVR(c=1.0, epsilon=0.0, max_iter=1000),
        "SVC quality": lambda gamma: ml.SVC(c=1.0, kernel="rbf", gamma=gamma),
        "SVR quality": lambda gamma: ml.SVR(c=10.0, epsilon=0.1, kernel="rbf", gamma=gamma),
        "NuSVR quality": lambda gamma: ml.NuSVR(nu=0.5, c=10.0, kernel="rbf", gamma=gamma),
    }
else:
    from sklearn import svm
    makers = {
        "SVC": lambda: svm.SVC(C=1.0, kernel="rbf", gamma=G, tol=1e-3),
        "NuSVC": lambda: svm.NuSVC(nu=0.5, kernel="rbf", gamma=G, tol=1e-3),
        "SVR": lambda: svm.SVR(C=1.0, epsilon=0.1, kernel="rbf", gamma=G, tol=1e-3),
        "NuSVR": lambda: svm.NuSVR(nu=0.5, C=1.0, kernel="rbf", gamma=G, tol=1e-3),
        "OneClassSVM": lambda: svm.OneClassSVM(nu=0.1, kernel="rbf", gamma=G, tol=1e-3),
        "LinearSVC": lambda: svm.LinearSVC(C=1.0, max_iter=1000),
        "LinearSVR": lambda: svm.LinearSVR(C=1.0, epsilon=0.0, max_iter=1000),
        "SVC quality": lambda gamma: svm.SVC(C=1.0, kernel="rbf", gamma=gamma, tol=1e-3),
        "SVR quality": lambda gamma: svm.SVR(C=10.0, epsilon=0.1, kernel="rbf", gamma=gamma, tol=1e-3),
        "NuSVR quality": lambda gamma: svm.NuSVR(nu=0.5, C=10.0, kernel="rbf", gamma=gamma, tol=1e-3),
    }

rng = np.random.default_rng(5)
for name in ("SVC", "NuSVC", "SVR", "NuSVR", "OneClassSVM", "LinearSVC", "LinearSVR"):
    slow = name in ("SVR", "NuSVR")
    for n in (linear_sizes if name.startswith("Linear") else kernel_sizes[:1] if slow else kernel_sizes):
        x = rng.normal(size=(n, 20))
        y = x[:, 0] + 0.5 * x[:, 1] - 0.3 * x[:, 2] ** 2 + 0.3 * rng.normal(size=n)
        if name.endswith("C"):
            y = (y > 0).astype(np.float64)
        model = makers[name]()
        fit = (lambda: model.fit(x, y)) if name != "OneClassSVM" or side == "rudivir" else (lambda: model.fit(x))
        out[f"{name} fit n={n}"] = best(fit, 1 if slow else repeats_for(n))
        out[f"{name} predict n={n}"] = best(lambda: model.predict(x), repeats_for(n))
        if n == kernel_sizes[0]:
            out[f"{name} predict 1 row (us)"] = one_row_us(model.predict, x[:1].copy())

for data_set in ("breast_cancer", "digits"):
    xa, xb, ya, yb = split(data_set)
    for name in ("SVC", "LinearSVC"):
        model = makers["SVC quality"](1.0 / xa.shape[1]) if name == "SVC" else makers[name]()
        model.fit(xa, ya)
        out[f"quality {name} accuracy {data_set}"] = accuracy(model.predict(xb), yb)
xa, xb, ya, yb = split("diabetes")
for name in ("SVR", "NuSVR", "LinearSVR"):
    model = makers[name + " quality"](1.0 / xa.shape[1]) if name != "LinearSVR" else makers[name]()
    model.fit(xa, ya)
    out[f"quality {name} R2 diabetes"] = r2(model.predict(xb), yb)
"""


def main():
    opts = options("linear machines up to 10^4 only")
    settings = {"kernel_sizes": [1_000, 3_000],
                "linear_sizes": [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000, 1_000_000]}
    results = run_sides(PROGRAM, ["rudivir", "sklearn"], opts.threads, settings,
                        ["breast_cancer", "digits", "diabetes"], standardise=True)
    print_table(results, opts.threads)


if __name__ == "__main__":
    main()
