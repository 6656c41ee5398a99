"""FastICA, FactorAnalysis, NMF, LatentDirichletAllocation, DictionaryLearning and
TSNE of rudivir.ml against sklearn.decomposition and sklearn.manifold, in the
same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run, so
scikit-learn is never importable beside rudivir) with the same thread count
(RUDIVIR_ML_THREADS for ours; OMP/OpenBLAS threads for the peer, whose BLAS is
named), on the same seeded data. Rows (fit times, best of a few repeats for
short fits): FastICA (peer whiten="unit-variance") and FactorAnalysis (k 5) at
n x 16 for n = 10^3, 10^4, 10^5; NMF at n x 50 and at 10^3 x 20, k 5, 200 iterations on
both sides (peer solver "mu", init "random", tol 0), and the transform of the fitted data
(100 updates of W here, the peer's max_iter); LatentDirichletAllocation (10 topics,
10 passes; peer "batch") at 10^3 and 10^4 documents x 500 terms;
DictionaryLearning (k 5, 30 iterations) at 10^3 x 20; t-SNE exact at 500 rows
(three dimensions here, where the exact gradient is taken; peer method="exact")
and Barnes-Hut at 10^3, 2·10^3, 5·10^3 (peer method="barnes_hut"), perplexity 30,
learning rate 200, random start, 1000 iterations.

Quality on digits: NMF reconstruction error ‖X − WH‖ (k 10, 200 iterations)
against the peer's; t-SNE KL divergence and trustworthiness (5 neighbours) of
the whole digits set; the topic models' perplexity on digits counts, reported
for both sides with no target (different algorithms).

Targets: at least 2x from 10^4 rows, 5x at 10^3, t-SNE exact 2x and Barnes-Hut
1x (its dense P is quadratic), never slower; NMF error within 5%, t-SNE KL within
10% and trustworthiness within 0.02 of the peer's.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_decomposition2_bench.py [--sizes 1000,10000] \
        [--threads 4] [--rows FastICA,TSNE-bh] [--no-quality]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from ml_decomposition_bench import PEERS, PYTHON, run

# row, our constructor, the peer's, data kind, columns, the sizes it runs at
ROWS = [
    ("FastICA", "ml.FastICA(random_state=0)", "dec.FastICA(whiten='unit-variance', random_state=0)", "sources", 16,
     (10**3, 10**4, 10**5)),
    ("FactorAnalysis", "ml.FactorAnalysis(5)", "dec.FactorAnalysis(5)", "factors", 16, (10**3, 10**4, 10**5)),
    ("NMF", "ml.NMF(5, max_iter=200, tol=0.0, random_state=0)",
     "dec.NMF(5, solver='mu', init='random', max_iter=200, tol=0.0, random_state=0)", "positive", 50,
     (10**3, 10**4, 10**5)),
    ("NMF-narrow", "ml.NMF(5, max_iter=200, tol=0.0, random_state=0)",
     "dec.NMF(5, solver='mu', init='random', max_iter=200, tol=0.0, random_state=0)", "positive", 20, (10**3,)),
    ("LDA", "ml.LatentDirichletAllocation(10, random_state=0)",
     "dec.LatentDirichletAllocation(10, learning_method='batch', random_state=0)", "counts", 500, (10**3, 10**4)),
    ("DictionaryLearning", "ml.DictionaryLearning(5, max_iter=30, random_state=0)",
     "dec.DictionaryLearning(5, max_iter=30, random_state=0)", "factors", 20, (10**3,)),
    ("TSNE-exact", "ml.TSNE(3, random_state=0)",
     "manifold.TSNE(3, method='exact', init='random', learning_rate=200.0, random_state=0)", "factors", 20, (500,)),
    ("TSNE-bh", "ml.TSNE(2, random_state=0)",
     "manifold.TSNE(2, method='barnes_hut', init='random', learning_rate=200.0, random_state=0)", "factors", 20,
     (1000, 2000, 5000)),
]  # fmt: skip

SIDE = r"""
import json, sys, time
import numpy as np
side, plan = sys.argv[1], json.loads(sys.argv[2])
if side == "rudivir":
    import rudivir.ml as ml
    blas = "Eigen (built in)"
else:
    import warnings
    warnings.filterwarnings("ignore")
    import sklearn.decomposition as dec
    import sklearn.manifold as manifold
    import threadpoolctl
    blas = ", ".join(sorted({i.get("internal_api", "?") + " " + i.get("version", "") for i in
                            threadpoolctl.threadpool_info() if i.get("user_api") == "blas"})) or "none"

def data(kind, n, d):
    rng = np.random.default_rng(12345)
    if kind == "sources":
        s = np.c_[rng.laplace(size=(n, d // 2)), rng.uniform(-1, 1, size=(n, d - d // 2))]
        return s @ rng.normal(size=(d, d))
    if kind == "factors":
        return rng.normal(size=(n, 5)) @ rng.normal(size=(5, d)) + 0.5 * rng.normal(size=(n, d))
    if kind == "positive":
        return np.abs(rng.normal(size=(n, 5))) @ np.abs(rng.normal(size=(5, d))) + 0.1 * rng.random((n, d))
    return rng.poisson(0.2, size=(n, d)).astype(float)

def best(fn, heavy):
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    if heavy or first > 2.0:
        return first * 1e3
    repeats = 3 if first < 0.5 else 1
    out = first
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - start)
    return out * 1e3

def make(ours, theirs):
    return eval(ours if side == "rudivir" else theirs)

out = {"blas": blas, "times": {}}
for row, ours, theirs, kind, d, n in plan["runs"]:
    x = data(kind, n, d)
    out["times"][f"{row}/{n}x{d}"] = best(lambda: make(ours, theirs).fit(x), row.startswith("TSNE"))
    if row.startswith("NMF"):
        fitted = make(ours, theirs)
        fitted.fit(x)
        out["times"][f"{row} transform/{n}x{d}"] = best(lambda: fitted.transform(x), False)

def trustworthiness(x, e, k=5):
    n = len(x)
    dx = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    de = ((e[:, None, :] - e[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(dx, np.inf)
    np.fill_diagonal(de, np.inf)
    rank_x = np.empty((n, n), dtype=np.int64)
    order = np.argsort(dx, axis=1, kind="stable")
    rank_x[np.arange(n)[:, None], order] = np.arange(1, n + 1)[None, :]
    near_e = np.argsort(de, axis=1, kind="stable")[:, :k]
    penalty = np.maximum(rank_x[np.arange(n)[:, None], near_e] - k, 0).sum()
    return 1.0 - penalty * 2.0 / (n * k * (2 * n - 3 * k - 1))

quality = {}
if plan["quality"]:
    with open(sys.argv[3]) as f:
        digits = np.array(json.load(f)["digits"])
    m = make("ml.NMF(10, max_iter=200, tol=0.0, random_state=0)",
             "dec.NMF(10, solver='mu', init='random', max_iter=200, tol=0.0, random_state=0)")
    w = m.fit_transform(digits)
    quality["nmf_error"] = float(np.linalg.norm(digits - w @ m.components_))
    m = make("ml.TSNE(2, perplexity=30.0, learning_rate=200.0, random_state=0)",
             "manifold.TSNE(2, perplexity=30.0, learning_rate=200.0, init='random', random_state=0)")
    e = m.fit_transform(digits)
    quality["tsne_kl"] = float(m.kl_divergence_)
    quality["tsne_trust"] = float(trustworthiness(digits, e))
    m = make("ml.LatentDirichletAllocation(10, random_state=0)",
             "dec.LatentDirichletAllocation(10, learning_method='batch', random_state=0)")
    theta = m.fit_transform(digits)
    theta = theta / theta.sum(1, keepdims=True)
    phi = m.components_ / m.components_.sum(1, keepdims=True)
    quality["lda_perplexity"] = float(np.exp(-(digits * np.log(theta @ phi)).sum() / digits.sum()))
out["quality"] = quality
json.dump(out, sys.stdout)
"""

PEER_DATA = r"""
import json, sys
from sklearn.datasets import load_digits
json.dump({"digits": load_digits().data.tolist()}, sys.stdout)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="", help="comma-separated row counts (default: each row's own)")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--rows", default="", help="comma-separated row names (default: all)")
    parser.add_argument("--no-quality", action="store_true", help="skip the quality rows on digits")
    opts = parser.parse_args()
    if subprocess.run([PEERS, "check"]).returncode != 0:
        sys.exit("the ML peers are not unpacked: run scripts/ml-peers fetch")
    chosen = set(filter(None, opts.rows.split(",")))
    limit = set(int(s) for s in opts.sizes.split(",")) if opts.sizes else None
    runs = [(row, ours, theirs, kind, d, n) for row, ours, theirs, kind, d, sizes in ROWS for n in sizes
            if (not chosen or row in chosen) and (limit is None or n in limit)]
    plan = json.dumps({"runs": runs, "quality": not opts.no_quality})
    with tempfile.TemporaryDirectory() as tmp:
        sets = os.path.join(tmp, "sets.json")
        with open(sets, "w") as f:
            f.write(run([PYTHON, "-c", PEER_DATA], opts.threads, True))
        ours = json.loads(run([PYTHON, "-c", SIDE, "rudivir", plan, sets], opts.threads, False))
        peer = json.loads(run([PYTHON, "-c", SIDE, "sklearn", plan, sets], opts.threads, True))
    print(f"threads {opts.threads}, load {os.getloadavg()[0]:.1f}; BLAS: ours {ours['blas']}, peer {peer['blas']}")
    print(f"{'row':<20}{'shape':>12}{'ours ms':>12}{'peer ms':>12}{'x':>8}")
    lowest = float("inf")
    for key, ms in ours["times"].items():
        theirs = peer["times"][key]
        lowest = min(lowest, theirs / ms)
        row, shape = key.split("/")
        print(f"{row:<20}{shape:>12}{ms:>12.1f}{theirs:>12.1f}{theirs / ms:>7.1f}x")
    print(f"lowest speed-up: {lowest:.2f}x")
    q, p = ours["quality"], peer["quality"]
    if q:
        print(f"NMF error on digits: ours {q['nmf_error']:.2f}, peer {p['nmf_error']:.2f} "
              f"({(q['nmf_error'] / p['nmf_error'] - 1) * 100:+.1f}%)")
        print(f"t-SNE KL on digits: ours {q['tsne_kl']:.4f}, peer {p['tsne_kl']:.4f} "
              f"({(q['tsne_kl'] / p['tsne_kl'] - 1) * 100:+.1f}%)")
        print(f"t-SNE trustworthiness: ours {q['tsne_trust']:.4f}, peer {p['tsne_trust']:.4f} "
              f"({q['tsne_trust'] - p['tsne_trust']:+.4f})")
        print(f"LDA perplexity on digits: ours {q['lda_perplexity']:.2f}, peer {p['lda_perplexity']:.2f}")


if __name__ == "__main__":
    main()
