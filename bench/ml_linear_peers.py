"""The linear models' iterative solvers against scikit-learn.

Each side runs in a fresh process of its own: the C++ benchmark program
(build/bench/ml_linear_bench, built with -DRUDIVIR_BUILD_BENCH=ON) and the peer
through scripts/ml-peers, single-threaded on both sides. Both name the BLAS they
run on; the table gives each row's median time and the ratio peer / ours.

    /usr/bin/python3 bench/ml_linear_peers.py [path/to/ml_linear_bench]
"""

import os
import sys

from ml_peers_table import ROOT, ours, peers, print_table

# The same fits and shapes as bench/ml_linear_bench.cpp, timed in the peer.
PEER_SIDE = r"""
import warnings
import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import Lasso, LogisticRegression, SGDClassifier
from threadpoolctl import threadpool_limits

warnings.simplefilter("ignore", ConvergenceWarning)
w = np.array([1.0 if j % 3 == 0 else (-0.5 if j % 3 == 1 else 0.0) for j in range(20)])
with threadpool_limits(1):
    for rows in [1000, 10000, 100000]:
        rng = np.random.default_rng(rows)
        x = rng.standard_normal((rows, 20))
        y = x @ w + 0.5 * rng.standard_normal(rows)
        labels = (y > 0).astype(float)
        out["rows"]["coordinate_descent/%d" % rows] = best(lambda: Lasso(alpha=0.1, max_iter=1000, tol=1e-4).fit(x, y))
        out["rows"]["lbfgs_logistic/%d" % rows] = best(lambda: LogisticRegression().fit(x, labels))
        out["rows"]["sgd_epoch/%d" % rows] = best(lambda: SGDClassifier(max_iter=1, tol=None).fit(x, labels))
"""


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "ml_linear_bench")
    print_table(ours(program, 1, dict(os.environ, RUDIVIR_ML_THREADS="1")), peers(PEER_SIDE))


if __name__ == "__main__":
    main()
