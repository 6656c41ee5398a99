# Oracle values for the linear-algebra tests, computed by scipy and scikit-learn
# in a process of their own: reads a JSON request (file named first), writes the
# answers as JSON (file named second).
import json
import sys

import numpy as np
import scipy.linalg
from sklearn.datasets import load_diabetes
from sklearn.linear_model import ElasticNet
from sklearn.metrics import pairwise

request = json.load(open(sys.argv[1]))
a = np.asarray(request["A"], dtype=np.float64)
b = np.asarray(request["B"], dtype=np.float64)
x = np.asarray(request["X"], dtype=np.float64)
y = np.asarray(request["Y"], dtype=np.float64)
diabetes_x, diabetes_y = load_diabetes(return_X_y=True)
n = diabetes_x.shape[0]
fits = []
for alpha, l1_ratio in request["elastic_net"]:
    model = ElasticNet(alpha=alpha / n, l1_ratio=l1_ratio, fit_intercept=False, tol=1e-14, max_iter=1_000_000)
    fits.append(model.fit(diabetes_x, diabetes_y).coef_.tolist())
out = {
    "svdvals": scipy.linalg.svdvals(a).tolist(),
    "pinv": scipy.linalg.pinv(a).tolist(),
    "lstsq": scipy.linalg.lstsq(a, b)[0].tolist(),
    "euclidean": pairwise.euclidean_distances(x, y).tolist(),
    "rbf": pairwise.rbf_kernel(x, y, gamma=0.3).tolist(),
    "polynomial": pairwise.polynomial_kernel(x, y, degree=3, gamma=0.1, coef0=1.0).tolist(),
    "diabetes_x": diabetes_x.tolist(),
    "diabetes_y": diabetes_y.tolist(),
    "elastic_net": fits,
}
json.dump(out, open(sys.argv[2], "w"))
