"""HDBSCAN against a plain, literal reference of its algorithm: dense distance
and mutual-reachability matrices, Prim's tree from row 0, Kruskal's hierarchy,
condensing from the root with each cluster's stability summed over the rows
that leave it, the stability selection and the largest-gap fallback, written
for clarity rather than speed. Labels must be equal on small random inputs, with and without
separated groups, and on inputs with tied distances. On grouped data (blobs of
3, 6 and 10 groups, the digits) the clusters found are scored against the
true groups with scikit-learn's adjusted Rand index: the root cluster of every
row is selected only when it never splits."""

import math

import numpy as np
import pytest

from cluster_groups import groups
from oracle import peer_eval
from rudivir import ml


def reference_hdbscan(x, min_cluster_size=5, min_samples=None, epsilon=0.0):
    n = len(x)
    k = min_cluster_size if min_samples is None else min_samples
    if n < min_cluster_size:
        return [-1] * n
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    core = [sorted(d[i, j] for j in range(n) if j != i)[min(k - 1, n - 2)] if n > 1 else 0.0 for i in range(n)]
    mr = [[0.0 if i == j else max(d[i, j], core[i], core[j]) for j in range(n)] for i in range(n)]
    # Prim from row 0
    inside = [False] * n
    inside[0] = True
    best = [mr[0][j] for j in range(n)]
    giver = [0] * n
    edges = []
    while len(edges) < n - 1:
        chosen, weight = None, math.inf
        for j in range(n):
            if not inside[j] and best[j] < weight:
                chosen, weight = j, best[j]
        if chosen is None:
            break
        edges.append((giver[chosen], chosen, weight))
        inside[chosen] = True
        for j in range(n):
            if not inside[j] and mr[chosen][j] < best[j]:
                best[j], giver[j] = mr[chosen][j], chosen
    edges.sort(key=lambda e: e[2])
    # Kruskal with union by rank and path halving
    parent, rank, node = list(range(n)), [0] * n, list(range(n))
    members = {i: [i] for i in range(n)}

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    merges = []
    for a, b, w in edges:
        ra, rb = find(a), find(b)
        if ra == rb:
            continue
        left, right = node[ra], node[rb]
        new = n + len(merges)
        members[new] = members[left] + members[right]
        merges.append((left, right, w))
        if rank[ra] < rank[rb]:
            ra, rb = rb, ra
        parent[rb] = ra
        if rank[ra] == rank[rb]:
            rank[ra] += 1
        node[ra] = new
    if not merges:
        return [0] * n
    # condensing: a cluster's stability sums (λ at which a row leaves it − its birth λ) over its rows
    finite = [1.0 / w for _, _, w in merges if w > 0 and math.isfinite(1.0 / w)]
    cap = max(finite) if finite else 1.0
    lam_of = lambda w: 1.0 / w if w > 0 and math.isfinite(1.0 / w) else cap  # noqa: E731
    root = n + len(merges) - 1
    clusters = [{"node": root, "children": [], "birth": 0.0, "stability": 0.0}]
    mapped = {root: 0}
    large = lambda v: len(members[v]) >= min_cluster_size  # noqa: E731
    for r in range(len(merges) - 1, -1, -1):
        if n + r not in mapped:
            continue
        c = mapped[n + r]
        cl = clusters[c]
        left, right, dist = merges[r]
        lam = lam_of(dist)
        if large(left) and large(right) and dist <= epsilon:
            mapped[left] = mapped[right] = c
        elif large(left) and large(right):
            cl["stability"] += (lam - cl["birth"]) * (len(members[left]) + len(members[right]))
            for side in (left, right):
                clusters.append({"node": side, "children": [], "birth": lam, "stability": 0.0})
                mapped[side] = len(clusters) - 1
                cl["children"].append(len(clusters) - 1)
        elif large(left) or large(right):
            small, big = (right, left) if large(left) else (left, right)
            cl["stability"] += (lam - cl["birth"]) * len(members[small])
            mapped[big] = c
        else:
            cl["stability"] += (lam - cl["birth"]) * (len(members[left]) + len(members[right]))
    selected = [False] * len(clusters)

    def deselect(c):
        for child in clusters[c]["children"]:
            selected[child] = False
            deselect(child)

    for c in range(len(clusters) - 1, -1, -1):
        cl = clusters[c]
        if not cl["children"]:
            selected[c] = True
            continue
        if c == 0:  # the root is selected only when it has no child clusters
            break
        total = sum(clusters[child]["stability"] for child in cl["children"])
        if cl["stability"] >= total:
            selected[c] = True
            deselect(c)
        else:
            cl["stability"] = total
    # a selected cluster labels every row it was born with
    labels, label = [-1] * n, 0
    for c, cl in enumerate(clusters):
        if selected[c] and len(members[cl["node"]]) >= min_cluster_size:
            for p in members[cl["node"]]:
                labels[p] = label
            label += 1
    if label > 0:
        return labels
    if len(edges) >= 2:
        weights = [e[2] for e in edges]
        gap, at = 0.0, None
        for g in range(1, len(weights)):
            if weights[g] - weights[g - 1] > gap:
                gap, at = weights[g] - weights[g - 1], g
        if at is not None:
            parent, rank = list(range(n)), [0] * n
            for a, b, _ in edges[:at]:
                ra, rb = find(a), find(b)
                if ra != rb:
                    if rank[ra] < rank[rb]:
                        ra, rb = rb, ra
                    parent[rb] = ra
                    rank[ra] += rank[ra] == rank[rb]
            roots = [find(i) for i in range(n)]
            sizes = {r: roots.count(r) for r in set(roots)}
            numbers, labels = {}, [-1] * n
            for i in range(n):
                if sizes[roots[i]] >= min_cluster_size:
                    labels[i] = numbers.setdefault(roots[i], len(numbers))
            return labels
    return [0] * n


CASES = [
    ("noise 40", lambda: np.random.default_rng(0).normal(size=(40, 2)), {}),
    ("noise 60, min_samples 3", lambda: np.random.default_rng(1).normal(size=(60, 3)), {"min_samples": 3}),
    ("three groups", lambda: groups(2, [30, 30, 30], 8.0), {}),
    ("uneven groups", lambda: groups(3, [12, 40, 25], 6.0), {"min_cluster_size": 8}),
    ("groups, epsilon", lambda: groups(4, [20, 20], 5.0), {"epsilon": 0.5}),
    ("epsilon above every merge", lambda: groups(5, [15, 15], 4.0), {"epsilon": 100.0}),
    ("min_samples above n", lambda: groups(6, [6, 6], 3.0), {"min_samples": 50, "min_cluster_size": 3}),
    ("integer grid with ties", lambda: np.array([[i % 5, i // 5] for i in range(30)], dtype=np.float64), {}),
    ("duplicates", lambda: np.repeat(groups(7, [4, 4], 5.0), 2, axis=0), {"min_cluster_size": 3}),
    ("two groups of three", lambda: np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2]]), {"min_cluster_size": 3}),
]


@pytest.mark.parametrize("x_of, settings", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hdbscan_labels_equal_the_reference(x_of, settings):
    x = x_of()
    model = ml.HDBSCAN(min_cluster_size=settings.get("min_cluster_size", 5), min_samples=settings.get("min_samples"),
                       cluster_selection_epsilon=settings.get("epsilon", 0.0))
    expected = reference_hdbscan(x, settings.get("min_cluster_size", 5), settings.get("min_samples"),
                                 settings.get("epsilon", 0.0))
    assert model.fit_predict(x).tolist() == [float(v) for v in expected]


BLOBS = ("datasets.make_blobs(n_samples={n}, centers={g}, cluster_std=1.0, "
         "center_box=(-10 * {g} ** 0.5, 10 * {g} ** 0.5), random_state=0)")
# groups, rows, min_cluster_size, clusters found, least adjusted Rand index
GROUPED = [(3, 300, 40, 3, 0.7), (3, 1000, 40, 3, 0.8), (6, 300, 40, 5, 0.8), (6, 1000, 15, 6, 0.99),
           (10, 1000, 15, 10, 0.99), (10, 1000, 40, 10, 0.99)]
DIGITS_SIZES = (5, 15, 40)


@pytest.fixture(scope="module")
def grouped():
    expressions = {"digits": "datasets.load_digits().data", "digit": "datasets.load_digits().target"}
    for g, n, *_ in GROUPED:
        expressions[f"x{g}_{n}"] = BLOBS.format(n=n, g=g) + "[0]"
        expressions[f"y{g}_{n}"] = BLOBS.format(n=n, g=g) + "[1]"
    data = peer_eval(expressions, setup=["from sklearn import datasets"])
    labels, truth, scores = {}, {}, {}
    for g, n, size, *_ in GROUPED:
        key = f"b{g}_{n}_{size}"
        labels[key] = ml.HDBSCAN(min_cluster_size=size).fit_predict(np.asarray(data[f"x{g}_{n}"]))
        truth[key] = data[f"y{g}_{n}"]
    for size in DIGITS_SIZES:
        key = f"digits_{size}"
        labels[key] = ml.HDBSCAN(min_cluster_size=size).fit_predict(np.asarray(data["digits"]))
        truth[key] = data["digit"]
    arrays = {f"l_{k}": v for k, v in labels.items()} | {f"t_{k}": v for k, v in truth.items()}
    scores = peer_eval({k: f"metrics.adjusted_rand_score(t_{k}, l_{k})" for k in labels}, **arrays)
    return data, labels, scores


@pytest.mark.parametrize("g, n, size, found, least", GROUPED, ids=[f"{c[0]} groups, {c[1]} rows, size {c[2]}"
                                                                   for c in GROUPED])
def test_hdbscan_finds_the_groups_of_blobs(grouped, g, n, size, found, least):
    data, labels, scores = grouped
    key = f"b{g}_{n}_{size}"
    assert len(set(labels[key].tolist()) - {-1.0}) == found
    assert scores[key] >= least
    if n <= 300:
        expected = reference_hdbscan(np.asarray(data[f"x{g}_{n}"]), size)
        assert labels[key].tolist() == [float(v) for v in expected]


@pytest.mark.parametrize("size", DIGITS_SIZES)
def test_hdbscan_finds_clusters_in_the_digits(grouped, size):
    _, labels, scores = grouped
    found = len(set(labels[f"digits_{size}"].tolist()) - {-1.0})
    assert found >= 7
    assert scores[f"digits_{size}"] > 0.08
