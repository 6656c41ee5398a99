# Oracle values for the naive Bayes and covariance tests, computed by scikit-learn
# in a process of its own: reads a JSON request (file named first), writes the
# answers as JSON (file named second).
import json
import sys

import numpy as np
from sklearn.covariance import EmpiricalCovariance
from sklearn.naive_bayes import BernoulliNB, GaussianNB, MultinomialNB

request = json.load(open(sys.argv[1]))
out = {}
gx = np.asarray(request["gauss_x"], dtype=np.float64)
gy = np.asarray(request["gauss_y"], dtype=np.float64)
gnew = np.asarray(request["gauss_new"], dtype=np.float64)
out["gaussian"] = GaussianNB().fit(gx, gy).predict(gnew).tolist()
cx = np.asarray(request["count_x"], dtype=np.float64)
cy = np.asarray(request["count_y"], dtype=np.float64)
cnew = np.asarray(request["count_new"], dtype=np.float64)
out["multinomial"] = MultinomialNB(alpha=1.0).fit(cx, cy).predict(cnew).tolist()
out["bernoulli"] = BernoulliNB(alpha=1.0, binarize=0.0).fit(cx, cy).predict(cnew).tolist()
out["covariance"] = EmpiricalCovariance().fit(gx).covariance_.ravel().tolist()
json.dump(out, open(sys.argv[2], "w"))
