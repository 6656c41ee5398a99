"""Text features (and composites) from Python against scikit-learn, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run)
with the same thread count (RUDIVIR_ML_THREADS, OMP_NUM_THREADS); both sides
return dense arrays (the peer's sparse results with .toarray()). Text rows:
  - TfidfVectorizer fit and transform of the first 1,000 documents;
  - CountVectorizer and TfidfVectorizer fit_transform on 20,000 documents of
    50 words (a 5,000-word vocabulary drawn Zipf-like), and transform of the
    fitted vectoriser on the same corpus;
  - TfidfTransformer fit + transform of a 10^4 x 10^3 count matrix;
  - HashingVectorizer(n_features=4096) transform of the corpus.
Best seconds of a few runs; the ratio is the peer's time over ours. Then the
composite rows of bench/ml_composites_python_bench.py (Pipeline and
ColumnTransformer at 10^3-10^5 rows, one-row calls, the diabetes quality row).

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_text_composites_python_bench.py [--threads 8] [--quick] [--sizes 1000,10000]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

SIDE = r"""
import json, sys
import numpy as np
side, threads, documents = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from python_bench_timing import best_of

if side == "rudivir":
    from rudivir import ml
    count = lambda: ml.CountVectorizer()
    tfidf = lambda: ml.TfidfVectorizer()
    weighting = lambda: ml.TfidfTransformer()
    hashing = lambda: ml.HashingVectorizer(n_features=4096)
    dense = lambda m: m
    blas = "none (no BLAS on these paths)"
else:
    from sklearn.feature_extraction import text
    count = lambda: text.CountVectorizer()
    tfidf = lambda: text.TfidfVectorizer()
    weighting = lambda: text.TfidfTransformer()
    hashing = lambda: text.HashingVectorizer(n_features=4096)
    dense = lambda m: m.toarray()
    try:
        from threadpoolctl import threadpool_info
        blas = ",".join(sorted({i.get("internal_api", "?") for i in threadpool_info()})) or "unknown"
    except ImportError:
        blas = "unknown"

rng = np.random.default_rng(112)
vocabulary = np.array(["w%04d" % i for i in range(5000)])
ranks = np.minimum(rng.zipf(1.3, size=(documents, 50)) - 1, 4999)
corpus = [" ".join(vocabulary[row]) for row in ranks]
counts = rng.poisson(0.05, size=(10_000, 1_000)).astype(np.float64)

out = {}
repeats = 3
def timed(name, fn):
    out[name] = best_of(repeats, fn)

# ---- text rows ----
small = corpus[:1000]
v = tfidf()
timed(f"TfidfVectorizer fit {len(small)} docs x 50 words", lambda: v.fit(small))
timed(f"TfidfVectorizer transform {len(small)} docs x 50 words", lambda: dense(v.transform(small)))
for name, make in (("CountVectorizer", count), ("TfidfVectorizer", tfidf)):
    v = make()
    timed(f"{name} fit_transform {documents} docs x 50 words", lambda: dense(v.fit_transform(corpus)))
    timed(f"{name} transform {documents} docs x 50 words", lambda: dense(v.transform(corpus)))
def weigh():
    w = weighting()
    w.fit(counts)
    return dense(w.transform(counts))
timed("TfidfTransformer fit+transform 10^4 x 10^3", weigh)
h = hashing()
timed(f"HashingVectorizer(4096) transform {documents} docs", lambda: dense(h.transform(corpus)))
print(json.dumps({"blas": blas, "rows": out}))
"""


def run(args, env):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{args[0]} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--quick", action="store_true", help="2,000 documents instead of 20,000")
    opts, composite_args = parser.parse_known_args()
    documents = 2_000 if opts.quick else 20_000
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(opts.threads)
    sides = {}
    for side in ("rudivir", "sklearn"):
        args = [PYTHON, "-c", SIDE, side, str(opts.threads), str(documents), os.path.join(ROOT, "bench")]
        if side == "sklearn":
            args = [PEERS, "run", "--"] + args
        sides[side] = run(args, env)
    ours, peer = sides["rudivir"], sides["sklearn"]
    print(f"threads: {opts.threads}, load average: {os.getloadavg()[0]:.1f}")
    print(f"ours: {ours['blas']}; sklearn: {peer['blas']}")
    print(f"{'row':58} {'rudivir s':>12} {'sklearn s':>12} {'ratio':>8}")
    for key, a in ours["rows"].items():
        b = peer["rows"][key]
        print(f"{key:58} {a:12.6f} {b:12.6f} {b / a:7.1f}x")
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    import ml_composites_python_bench as composites

    composites.main(["--threads", str(opts.threads)] + composite_args)


if __name__ == "__main__":
    main()
