# Oracle values for the probabilistic and cross-decomposition tests, computed by
# scikit-learn in a process of its own: reads a JSON request (file named first),
# writes the answers as JSON (file named second).
import json
import sys

import numpy as np
from sklearn.calibration import CalibratedClassifierCV
from sklearn.cross_decomposition import PLSRegression
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF
from sklearn.isotonic import IsotonicRegression

request = json.load(open(sys.argv[1]))
x = np.asarray(request["X"], dtype=np.float64)
y = np.asarray(request["y"], dtype=np.float64)
x_new = np.asarray(request["X_new"], dtype=np.float64)
out = {}

pls = PLSRegression(n_components=request["pls_components"], scale=True, tol=1e-12, max_iter=1000).fit(x, y)
out["pls"] = pls.predict(x_new).ravel().tolist()

iso_x = np.asarray(request["iso_x"], dtype=np.float64)
iso_y = np.asarray(request["iso_y"], dtype=np.float64)
iso = IsotonicRegression(increasing=True, out_of_bounds="clip").fit(iso_x, iso_y)
# The pooled values at the training points in ascending x.
out["isotonic"] = iso.predict(np.sort(iso_x)).tolist()

gp = GaussianProcessRegressor(kernel=RBF(length_scale=request["gp_length_scale"]), alpha=request["gp_alpha"],
                              optimizer=None, normalize_y=True).fit(x, y)
out["gp"] = gp.predict(x_new).tolist()


class Scores:
    """A fitted two-class model whose decision values are its one column."""

    classes_ = np.array([0.0, 1.0])
    fitted_ = True

    def fit(self, X, y):
        return self

    def decision_function(self, X):
        return np.asarray(X)[:, 0]

    def predict(self, X):
        return (self.decision_function(X) > 0).astype(np.float64)

    def get_params(self, deep=True):
        return {}


values = np.asarray(request["cal_values"], dtype=np.float64).reshape(-1, 1)
labels = np.asarray(request["cal_labels"], dtype=np.float64)
calibrated = CalibratedClassifierCV(Scores(), method="sigmoid", cv="prefit").fit(values, labels)
out["sigmoid"] = calibrated.predict_proba(np.asarray(request["cal_new"], dtype=np.float64).reshape(-1, 1))[:, 1].tolist()

json.dump(out, open(sys.argv[2], "w"))
