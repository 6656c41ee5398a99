"""Clear, separated Gaussian groups: HDBSCAN gives each group one label with few
noise rows, and affinity propagation labels every exemplar with its own
cluster."""

import numpy as np
import pytest

from rudivir import ml


def group_labels(labels, truth):
    """The labels each true group's rows got, noise aside."""
    return [set(labels[(truth == g) & (labels != -1.0)].tolist()) for g in np.unique(truth)]


def three_groups(per, scale, centres, seed):
    rng = np.random.default_rng(seed)
    x = np.vstack([np.asarray(c) + rng.normal(scale=scale, size=(per, 2)) for c in centres])
    return x, np.repeat([0.0, 1.0, 2.0], per)


IN_A_ROW = ([0.0, 0.0], [5.0, 0.0], [10.0, 0.0])
TRIANGLE = ([0.0, 0.0], [5.0, 0.0], [2.5, 4.33])
WIDE = ([0.0, 0.0], [6.0, 6.0], [-6.0, 6.0])


@pytest.mark.parametrize(
    "per, centres, seed, settings",
    [
        (50, IN_A_ROW, 0, {}),
        (50, TRIANGLE, 1, {}),
        (50, IN_A_ROW, 2, {"min_cluster_size": 10}),
        (20, WIDE, 0, {}),
        (20, TRIANGLE, 3, {}),
        (20, WIDE, 4, {"min_samples": 3}),
    ],
)
def test_hdbscan_labels_whole_groups(per, centres, seed, settings):
    x, truth = three_groups(per, 0.3, centres, seed)
    labels = ml.HDBSCAN(**settings).fit_predict(x)
    # One label a group, another for each, and few noise rows.
    found = group_labels(labels, truth)
    assert [len(g) for g in found] == [1, 1, 1] and len(set.union(*found)) == 3, labels
    assert np.mean(labels == -1.0) <= 0.05


@pytest.mark.parametrize("per, centres, seed", [(20, IN_A_ROW, 0), (20, IN_A_ROW, 3), (30, IN_A_ROW, 5), (30, TRIANGLE, 0)])
def test_affinity_propagation_labels_whole_groups(per, centres, seed):
    # Each exemplar is its own cluster's, so no row of a group stands apart.
    x, truth = three_groups(per, 0.3, centres, seed)
    labels = ml.AffinityPropagation().fit_predict(x)
    found = group_labels(labels, truth)
    assert -1.0 not in labels
    assert [len(g) for g in found] == [1, 1, 1] and len(set.union(*found)) == 3, labels
