"""Oracle values from the machine-learning peers (scikit-learn, scipy, xgboost).

The peers are never importable in the test process: scripts/ml-peers unpacks
them privately, and each call here starts a fresh interpreter through
`scripts/ml-peers run` that evaluates the given expressions and answers in JSON.
Without the peers a test is skipped, and under CI=true it fails.

    values = peer_eval({"r2": "metrics.r2_score(t, p)"}, t=[3, -0.5], p=[2.5, 0.0])

Each keyword becomes a float64 NumPy array of that name (a list of lists a
matrix); the expressions see `np`, `metrics` (sklearn.metrics), `sklearn` and
`model_selection`. Results come back as Python floats, ints, bools or (nested)
lists; NaN and infinities survive.
"""

import json
import os
import subprocess

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PEERS = os.path.join(_ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

_DRIVER = r"""
import json, sys
import numpy as np
import sklearn
import sklearn.metrics as metrics
import sklearn.model_selection as model_selection

def plain(v):
    if isinstance(v, np.ndarray):
        return v.tolist()
    if isinstance(v, (tuple, list)):
        return [plain(x) for x in v]
    if isinstance(v, np.generic):
        return v.item()
    return v

request = json.load(sys.stdin)
scope = {"np": np, "metrics": metrics, "sklearn": sklearn, "model_selection": model_selection}
for name, value in request["data"].items():
    scope[name] = value if isinstance(value, str) else np.asarray(value, dtype=np.float64)
for line in request.get("setup", []):
    exec(line, scope)
out = {}
for name, expr in request["expressions"].items():
    try:
        out[name] = {"value": plain(eval(expr, scope))}
    except Exception as exc:
        out[name] = {"error": type(exc).__name__, "message": str(exc)}
json.dump(out, sys.stdout)
"""

_available = None


def _peers_available():
    global _available
    if _available is None:
        _available = subprocess.run([PEERS, "check"], capture_output=True).returncode == 0
    return _available


def require_peers():
    """Skips the calling test without the peers, or fails it under CI=true."""
    if _peers_available():
        return
    message = "ML peers are not unpacked: run scripts/ml-peers fetch"
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def _plain_data(value):
    if hasattr(value, "tolist"):
        return value.tolist()
    return value


def peer_eval(expressions, setup=(), **data):
    """Evaluates each expression in a fresh peer process; returns name → value.

    An expression that raises gives a dict {"error": type name, "message": text}
    in place of its value, so tests can compare the peer's refusals too.
    """
    require_peers()
    request = {
        "expressions": dict(expressions),
        "setup": list(setup),
        "data": {k: _plain_data(v) for k, v in data.items()},
    }
    done = subprocess.run(
        [PEERS, "run", "--", PYTHON, "-c", _DRIVER],
        input=json.dumps(request),
        capture_output=True,
        text=True,
        timeout=300,
    )
    if done.returncode != 0:
        raise AssertionError(f"peer process failed ({done.returncode}):\n{done.stderr}")
    out = json.loads(done.stdout)
    return {k: (v["value"] if "value" in v else v) for k, v in out.items()}
