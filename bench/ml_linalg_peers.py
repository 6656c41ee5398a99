"""The ML linear-algebra routines against numpy, scipy and scikit-learn.

Each side runs in a fresh process of its own: the C++ benchmark program
(build/bench/ml_linalg_bench, built with -DRUDIVIR_BUILD_BENCH=ON) and the peers
through scripts/ml-peers. Both name the BLAS they run on; the table gives each row's
median time and the ratio peer / ours (target: at least 2 from 10^4 rows, never
below 1).

    /usr/bin/python3 bench/ml_linalg_peers.py [path/to/ml_linalg_bench]

Both sides inherit the environment: RUDIVIR_ML_THREADS=1 OMP_NUM_THREADS=1
OPENBLAS_NUM_THREADS=1 times them at one thread each. The OpenBLAS build needs
only libopenblas.so where CMake looks (-DRUDIVIR_ML_BLAS=OpenBLAS, and
-DCMAKE_LIBRARY_PATH=<folder> for a copy unpacked with `dpkg -x`); installing the
package instead also makes it the system's libblas.so.3, and so the peers' BLAS.
"""

import os
import sys

from ml_peers_table import ROOT, ours, peers, print_table

# The same operations and shapes as bench/ml_linalg_bench.cpp, timed in the peer.
PEER_SIDE = r"""
import numpy as np
import scipy.linalg
from sklearn.linear_model import Lasso
from sklearn.metrics import pairwise
from sklearn.utils.extmath import randomized_svd

rng = np.random.default_rng(0)
for rows, cols in [(2000, 500), (100000, 50)]:
    a = rng.standard_normal((rows, cols))
    y = rng.standard_normal(rows)
    sq = rng.standard_normal((cols, cols))
    b = rng.standard_normal((cols, 1))
    head = a[:1000]
    key = "%d/%d" % (rows, cols)
    out["rows"]["svd/" + key] = best(lambda: scipy.linalg.svd(a, full_matrices=False))
    out["rows"]["qr_thin/" + key] = best(lambda: scipy.linalg.qr(a, mode="economic"))
    out["rows"]["lu_solve/" + key] = best(lambda: scipy.linalg.lu_solve(scipy.linalg.lu_factor(sq), b))
    out["rows"]["lstsq/" + key] = best(lambda: scipy.linalg.lstsq(a, y))
    out["rows"]["pinv/" + key] = best(lambda: scipy.linalg.pinv(a))
    out["rows"]["randomized_svd/" + key] = best(lambda: randomized_svd(a, 10, n_oversamples=10, n_iter=4, random_state=0))
    out["rows"]["coordinate_descent/" + key] = best(
        lambda: Lasso(alpha=0.1, fit_intercept=False, max_iter=1000, tol=1e-4).fit(a, y))
    explained = a[:, :5].sum(axis=1) + 0.5 * y
    out["rows"]["coordinate_descent_fit/" + key] = best(
        lambda: Lasso(alpha=0.01, fit_intercept=False, max_iter=1000, tol=1e-4).fit(a, explained))
    out["rows"]["rbf_kernel/" + key] = best(lambda: pairwise.rbf_kernel(a, head, gamma=0.01))
    out["rows"]["euclidean_distances/" + key] = best(lambda: pairwise.euclidean_distances(a, head))
    out["rows"]["polynomial_kernel/" + key] = best(lambda: pairwise.polynomial_kernel(a, head, degree=3, gamma=0.01, coef0=1.0))
"""


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "ml_linalg_bench")
    print_table(ours(program, 2), peers(PEER_SIDE))


if __name__ == "__main__":
    main()
