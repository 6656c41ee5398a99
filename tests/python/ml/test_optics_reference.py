"""OPTICS against a plain, literal reference of its algorithm: core distances
from the dense distance matrix, the ordering by a seed list popped at its
smallest reachability (the latest entry among equals), and the simplified xi
cut of the reachability plot with its median fallback. Labels must be equal on
random rows, separated groups, a bounded radius and rows with tied distances;
the noise a group's outskirts get comes from the cut itself."""

import math

import numpy as np
import pytest

from cluster_groups import groups
from rudivir import ml


def reference_optics(x, min_samples=5, max_eps=math.inf, xi=0.05):
    n = len(x)
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    core = []
    for i in range(n):
        near = sorted(d[i, j] for j in range(n) if j != i and d[i, j] <= max_eps)
        core.append(math.inf if len(near) < min_samples - 1 else (near[min_samples - 2] if min_samples >= 2 else 0.0))
    reach, done, ordering = [math.inf] * n, [False] * n, []

    def update(p, seeds):
        for r in range(n):
            if not done[r] and d[p, r] <= max_eps:
                new = max(core[p], d[p, r])
                if new < reach[r]:
                    reach[r] = new
                    seeds.append((r, new))

    for s in range(n):
        if done[s]:
            continue
        done[s] = True
        ordering.append(s)
        if math.isinf(core[s]):
            continue
        seeds = []
        update(s, seeds)
        while seeds:
            seeds.sort(key=lambda e: -e[1])  # stable: among equals the latest stays last
            q, _ = seeds.pop()
            if done[q]:
                continue
            done[q] = True
            ordering.append(q)
            if not math.isinf(core[q]):
                update(q, seeds)
    plot = [reach[o] for o in ordering]
    labels = [-1] * n
    if n < 2:
        return labels
    c, starts, descending = 0, [], False
    for k in range(1, n):
        a, b = plot[k - 1], plot[k]
        if math.isinf(a) or math.isinf(b):
            descending = False
        elif not a > 0:
            pass
        elif b <= (1 - xi) * a:
            if not descending:
                starts.append(k)
            descending = True
        elif descending and b >= a / (1 - xi):
            for i in range(starts[-1], k):
                labels[ordering[i]] = c
            c += 1
            descending = False
    if descending:
        for i in range(starts[-1], n):
            labels[ordering[i]] = c
        c += 1
    if c == 0:
        finite = sorted(v for v in plot if math.isfinite(v))
        if finite:
            m = finite[len(finite) // 2]
            run, before = 0, False
            for k in range(n):
                ok = math.isfinite(plot[k]) and plot[k] < 2 * m
                if ok:
                    labels[ordering[k]] = run
                elif before:
                    run += 1
                before = ok
    return labels


CASES = [
    ("random", lambda: np.random.default_rng(0).normal(size=(50, 2)), {}),
    ("three groups", lambda: groups(1, [30, 30, 30], 8.0), {}),
    ("groups, min_samples 10, xi 0.2", lambda: groups(2, [25, 40], 6.0), {"min_samples": 10, "xi": 0.2}),
    ("bounded radius", lambda: groups(3, [20, 20, 5], 10.0), {"max_eps": 1.0}),
    ("min_samples 1", lambda: groups(4, [10, 10], 5.0), {"min_samples": 1}),
    ("integer grid with ties", lambda: np.array([[i % 6, i // 6] for i in range(36)], dtype=np.float64), {}),
    ("duplicates", lambda: np.repeat(groups(5, [6, 6], 4.0), 3, axis=0), {"min_samples": 3}),
]


@pytest.mark.parametrize("x_of, settings", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_optics_labels_equal_the_reference(x_of, settings):
    x = x_of()
    model = ml.OPTICS(**settings)
    assert model.fit_predict(x).tolist() == [float(v) for v in reference_optics(x, **settings)]
