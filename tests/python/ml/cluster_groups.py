"""Rows for the clustering references: Gaussian groups around uniform centres."""

import numpy as np


def groups(seed, counts, spread, scale=0.4):
    """len(counts) groups in the plane, counts[i] rows each, centres uniform in
    [-spread, spread]^2 and rows spread by `scale` around them."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-spread, spread, size=(len(counts), 2))
    return np.vstack([c + rng.normal(scale=scale, size=(m, 2)) for c, m in zip(centres, counts)])
