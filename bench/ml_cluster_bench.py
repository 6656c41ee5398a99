"""Clustering from Python against scikit-learn, in the same run.

Each side runs in a fresh interpreter with the same thread count
(RUDIVIR_ML_THREADS, OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, the peer's n_jobs);
the BLAS of each side is named. Data: 8 Gaussian groups at width 20. Rows,
best seconds of a few runs:
  - KMeans (k 8, n_init 10; the peer's iteration count shown, ours is not
    reported) and MiniBatchKMeans (k 8, batch 100, 3 starts on both sides) fit
    at n = 10^3 to 10^6, predict of 1 row (microseconds) and of 10^5 rows;
  - DBSCAN at 10^3 to 3*10^4; OPTICS at 10^3 and 10^4; BIRCH at 10^3 to 10^5;
  - Ward, affinity propagation, spectral clustering and mean shift at 10^3
    and at the largest size that fits in a few minutes (2*10^3 to 5*10^3);
  - HDBSCAN (no peer in scikit-learn 1.2): time and growth of the peak RSS.
  Targets: at least 2x from 10^4, 5x at 10^3 and for a one-row predict, never
  slower.
  - quality on iris, standardised wine and digits: KMeans with k = the class
    count, ARI against the true classes on each side, ARI of our labels
    against the peer's (within 0.02 of each other) and the inertia ratio
    ours / peer (at most 1.01).

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_cluster_bench.py [--threads 8] [--quick] [--only Ward,DBSCAN]

--only times the named classes alone (the quality rows go with KMeans); every
row's data is drawn as in a whole run, so the figures compare with one.
"""

import argparse
import sys

import numpy as np

from ml_python_sides import options, print_table, run_sides

PROGRAM = r"""
import resource
sizes = settings["sizes"]
only = set(settings["only"])
wanted = lambda name: not only or name in only  # noqa: E731
rng = np.random.default_rng(9)
centres = rng.uniform(-6.0, 6.0, size=(8, 20))

def groups(n):
    which = rng.integers(0, 8, size=n)
    return centres[which] + rng.normal(size=(n, 20)), which.astype(np.float64)

if side == "rudivir":
    from rudivir import ml
    makers = {
        "KMeans": lambda k=8: ml.KMeans(n_clusters=k, n_init=10, random_state=0),
        "MiniBatchKMeans": lambda: ml.MiniBatchKMeans(n_clusters=8, batch_size=100, random_state=0),
        "DBSCAN": lambda: ml.DBSCAN(eps=5.0, min_samples=5),
        "OPTICS": lambda: ml.OPTICS(min_samples=5),
        "Birch": lambda: ml.Birch(threshold=5.0, branching_factor=50),
        "Ward": lambda: ml.AgglomerativeClustering(n_clusters=8),
        "AffinityPropagation": lambda: ml.AffinityPropagation(damping=0.5),
        "SpectralClustering": lambda: ml.SpectralClustering(n_clusters=8, gamma=0.01, random_state=0),
        "MeanShift": lambda: ml.MeanShift(bandwidth=6.0),
        "HDBSCAN": lambda: ml.HDBSCAN(min_cluster_size=5),
    }
else:
    from sklearn import cluster
    j = threads
    makers = {
        "KMeans": lambda k=8: cluster.KMeans(n_clusters=k, n_init=10, random_state=0),
        "MiniBatchKMeans": lambda: cluster.MiniBatchKMeans(n_clusters=8, batch_size=100, n_init=3, random_state=0),
        "DBSCAN": lambda: cluster.DBSCAN(eps=5.0, min_samples=5, n_jobs=j),
        "OPTICS": lambda: cluster.OPTICS(min_samples=5, n_jobs=j),
        "Birch": lambda: cluster.Birch(threshold=5.0, branching_factor=50, n_clusters=None),
        "Ward": lambda: cluster.AgglomerativeClustering(n_clusters=8, linkage="ward"),
        "AffinityPropagation": lambda: cluster.AffinityPropagation(damping=0.5, random_state=0),
        "SpectralClustering": lambda: cluster.SpectralClustering(n_clusters=8, affinity="rbf", gamma=0.01,
                                                                 random_state=0, n_jobs=j),
        "MeanShift": lambda: OneThreadWorkersMeanShift(),
    }

    class OneThreadWorkersMeanShift:
        # The peer's n_jobs starts worker processes; each would start a thread per
        # CPU for its BLAS and OpenMP loops, so they get one each and together use
        # the bench's thread count.
        def fit(self, x):
            import joblib
            with joblib.parallel_backend("loky", inner_max_num_threads=1):
                return cluster.MeanShift(bandwidth=6.0, n_jobs=j).fit(x)

if "HDBSCAN" in makers:  # first, so that the peak RSS it adds is its own
    for n in settings["hdbscan_sizes"]:
        x, _ = groups(n)
        if not wanted("HDBSCAN"):
            continue
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out[f"HDBSCAN fit n={n}"] = best(lambda: makers["HDBSCAN"]().fit(x), 1)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        out[f"HDBSCAN peak RSS growth n={n} MiB (count)"] = grown / 1024.0

probe, _ = groups(100_000)
for name in ("KMeans", "MiniBatchKMeans"):
    for n in sizes:
        x, _ = groups(n)
        if not wanted(name):
            continue
        model = makers[name]()
        out[f"{name} fit n={n}"] = best(lambda: model.fit(x), repeats_for(n))
        if name == "KMeans":
            out[f"KMeans iterations n={n} (count)"] = float(model.n_iter_) if side != "rudivir" else float("nan")
        if n == sizes[0]:
            one = probe[:1].copy()
            out[f"{name} predict 1 row (us)"] = one_row_us(model.predict, one)
            out[f"{name} predict 10^5 rows"] = best(lambda: model.predict(probe))

for name, name_sizes in (("DBSCAN", settings["dbscan_sizes"]), ("OPTICS", settings["optics_sizes"]),
                         ("Birch", settings["birch_sizes"]), ("Ward", settings["dense_sizes"]),
                         ("AffinityPropagation", settings["affinity_sizes"]),
                         ("SpectralClustering", settings["affinity_sizes"]), ("MeanShift", settings["dense_sizes"])):
    for n in name_sizes:
        x, _ = groups(n)
        if not wanted(name):
            continue
        out[f"{name} fit n={n}"] = best(lambda: makers[name]().fit(x), repeats_for(n) if n <= 1000 else 1)

for data_set in ("iris", "wine", "digits") if wanted("KMeans") else ():
    x, y = data[data_set + "_x"], data[data_set + "_y"]
    if data_set == "wine":
        x = (x - x.mean(0)) / x.std(0)
    model = makers["KMeans"](len(np.unique(y)))
    model.fit(x)
    labels = np.asarray(model.labels_, dtype=np.float64)
    out[f"labels {data_set}"] = labels.tolist()
    out[f"truth {data_set}"] = y.tolist()
    out[f"inertia {data_set}"] = float(model.inertia_)
"""


def main():
    # --only is read here; the shared options take the rest of the line.
    only_parser = argparse.ArgumentParser(add_help=False)
    only_parser.add_argument("--only", default="", help="comma-separated class names to time (default: all)")
    only_options, rest = only_parser.parse_known_args()
    sys.argv = sys.argv[:1] + rest
    opts = options("sizes up to 10^4 and the 10^3 dense rows only")
    q = opts.quick
    settings = {
        "sizes": [1_000, 10_000] if q else [1_000, 10_000, 100_000, 1_000_000],
        "dbscan_sizes": [1_000, 10_000] if q else [1_000, 10_000, 30_000],
        "optics_sizes": [1_000] if q else [1_000, 10_000],
        "birch_sizes": [1_000, 10_000] if q else [1_000, 10_000, 100_000],
        "dense_sizes": [1_000] if q else [1_000, 5_000],
        "affinity_sizes": [1_000] if q else [1_000, 2_000],
        "hdbscan_sizes": [1_000, 5_000] if q else [1_000, 10_000],
        "only": [name for name in only_options.only.split(",") if name],
    }
    results = run_sides(PROGRAM, ["rudivir", "sklearn"], opts.threads, settings, ["iris", "wine", "digits"])
    ours, peer = results["rudivir"], results["sklearn"]
    for data_set in ("iris", "wine", "digits"):
        if f"truth {data_set}" not in ours:
            continue
        truth = np.asarray(ours.pop(f"truth {data_set}"))
        peer.pop(f"truth {data_set}")
        a, b = np.asarray(ours.pop(f"labels {data_set}")), np.asarray(peer.pop(f"labels {data_set}"))
        ours[f"quality KMeans ARI vs truth {data_set}"] = adjusted_rand(a, truth)
        peer[f"quality KMeans ARI vs truth {data_set}"] = adjusted_rand(b, truth)
        ours[f"quality KMeans ARI vs peer {data_set}"] = adjusted_rand(a, b)
        ours[f"quality KMeans inertia ours / peer {data_set}"] = ours.pop(f"inertia {data_set}") / peer.pop(
            f"inertia {data_set}")
    print_table(results, opts.threads)


def adjusted_rand(a, b):
    _, a = np.unique(a, return_inverse=True)
    _, b = np.unique(b, return_inverse=True)
    table = np.zeros((a.max() + 1, b.max() + 1))
    np.add.at(table, (a, b), 1)
    pairs = lambda v: (v * (v - 1) / 2).sum()  # noqa: E731
    index, rows, cols = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
    expected = rows * cols / (len(a) * (len(a) - 1) / 2)
    return float((index - expected) / (0.5 * (rows + cols) - expected))


if __name__ == "__main__":
    main()
