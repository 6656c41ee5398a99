"""The Gaussian-process likelihood and the discriminant, PLS and isotonic fits of
bench/ml_misc_bench.cpp against scikit-learn, each side in a fresh process.

Our side is the Google Benchmark program (build/bench/ml_misc_bench, built with
-DRUDIVIR_BUILD_BENCH=ON); the peer's runs through scripts/ml-peers on data of the
same shapes: one log marginal likelihood of an RBF(1.0) kernel with alpha 0.01 on
n × 5 rows (n 500 to 4000; target at least 2x), LDA, QDA and PLS (2 components)
fits on 10^5 × 20 and isotonic regression of 10^6 points. The table gives each
row's median time and the ratio peer / ours.

    /usr/bin/python3 bench/ml_misc_peers.py [path/to/ml_misc_bench]

Both sides inherit the environment: RUDIVIR_ML_THREADS=1 OMP_NUM_THREADS=1
OPENBLAS_NUM_THREADS=1 times them at one thread each.
"""

import os
import sys

from ml_peers_table import ROOT, ours, peers, print_table

PEER_SIDE = r"""
import numpy as np
from sklearn.cross_decomposition import PLSRegression
from sklearn.discriminant_analysis import LinearDiscriminantAnalysis, QuadraticDiscriminantAnalysis
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF
from sklearn.isotonic import IsotonicRegression

rng = np.random.default_rng(0)
weights = np.where(np.arange(20) % 2 == 1, 0.5, -1.0)
for n in (500, 1000, 2000, 4000):
    x = rng.standard_normal((n, 5))
    y = x @ weights[:5]
    gp = GaussianProcessRegressor(RBF(1.0), alpha=1e-2, optimizer=None).fit(x, y)
    theta = gp.kernel_.theta
    out["rows"]["GpLogMarginalLikelihood/%d" % n] = best(lambda: gp.log_marginal_likelihood(theta))
x = rng.standard_normal((100_000, 20))
s = x @ weights
classes = np.floor(np.fmod(np.abs(s), 4.0))
out["rows"]["LdaFit"] = best(lambda: LinearDiscriminantAnalysis().fit(x, classes))
out["rows"]["QdaFit"] = best(lambda: QuadraticDiscriminantAnalysis().fit(x, classes))
out["rows"]["PlsFit"] = best(lambda: PLSRegression(n_components=2).fit(x, s))
n = 1_000_000
xi = ((np.arange(n) * 7919) % n).astype(np.float64)
yi = xi * 1e-6 + rng.standard_normal(n)
out["rows"]["Isotonic"] = best(lambda: IsotonicRegression().fit(xi, yi))
"""


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "ml_misc_bench")
    print_table(ours(program, 1), peers(PEER_SIDE))


if __name__ == "__main__":
    main()
