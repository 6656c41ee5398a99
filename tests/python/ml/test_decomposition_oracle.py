"""The decomposition classes against scikit-learn (through scripts/ml-peers, a
black-box oracle): PCA's full decomposition, incremental PCA across batches,
dense kernel PCA and truncated SVD, on iris, digits and a synthetic matrix. Axis
signs are free, so components compare up to a sign per axis."""

import numpy as np
import pytest

from rudivir import ml

from oracle import peer_eval

DATASETS = ["import sklearn.datasets as datasets", "import sklearn.decomposition as dec"]


@pytest.fixture(scope="module")
def sets():
    got = peer_eval({"iris": "datasets.load_iris().data", "digits": "datasets.load_digits().data"}, setup=DATASETS)
    rng = np.random.default_rng(7)
    synthetic = rng.normal(size=(200, 20)) * np.linspace(5.0, 0.5, 20) + rng.normal(size=20)
    # Three strong directions over small noise: a clear gap after the third value.
    gapped = rng.normal(size=(300, 3)) @ rng.normal(size=(3, 30)) * 4.0 + rng.normal(scale=0.05, size=(300, 30))
    return {"iris": np.array(got["iris"]), "digits": np.array(got["digits"]), "synthetic": synthetic,
            "gapped": gapped}


def align_rows(ours, theirs):
    """Ours with each row's sign flipped to agree with theirs."""
    signs = np.sign(np.sum(ours * theirs, axis=1))
    signs[signs == 0] = 1.0
    return ours * signs[:, None]


@pytest.mark.parametrize("name, k", [("iris", 3), ("iris", 4), ("synthetic", 5), ("digits", 40)])
def test_pca_full_matches(sets, name, k):
    x = sets[name]
    pca = ml.PCA(k)
    z = pca.fit_transform(x)
    peer = peer_eval(
        {"ratio": "m.explained_variance_ratio_", "variance": "m.explained_variance_", "components": "m.components_",
         "z": "m.transform(x)"},
        setup=DATASETS + [f"m = dec.PCA(n_components={k}, svd_solver='full').fit(x)"],
        x=x,
    )  # fmt: skip
    np.testing.assert_allclose(pca.explained_variance_ratio_, peer["ratio"], rtol=1e-10, atol=0)
    np.testing.assert_allclose(pca.explained_variance_, peer["variance"], rtol=1e-10, atol=0)
    theirs = np.array(peer["components"])
    np.testing.assert_allclose(align_rows(pca.components_, theirs), theirs, rtol=0, atol=1e-9)
    np.testing.assert_allclose(np.abs(z), np.abs(np.array(peer["z"])), rtol=0, atol=1e-8)


@pytest.mark.parametrize("name, k, batch", [("iris", 2, 7), ("iris", 3, 200), ("digits", 5, 7), ("digits", 10, 200),
                                            ("digits", 10, None)])  # fmt: skip
def test_incremental_pca_matches_batch_by_batch(sets, name, k, batch):
    x = sets[name]
    ours = ml.IncrementalPCA(k, batch_size=batch)
    z = ours.fit_transform(x)
    step = batch or len(x)
    setup = DATASETS + [
        f"m = dec.IncrementalPCA(n_components={k})",
        f"[m.partial_fit(x[s:s + {step}]) for s in range(0, len(x), {step})]",
    ]
    peer = peer_eval({"z": "m.transform(x)", "variance": "m.explained_variance_"}, setup=setup, x=x)
    theirs = np.array(peer["z"])
    np.testing.assert_allclose(align_rows(z.T, theirs.T).T, theirs, rtol=0, atol=1e-8)


@pytest.mark.parametrize("name, k, kernel", [("iris", 3, "rbf"), ("iris", 4, "linear"), ("synthetic", 4, "rbf"),
                                            ("digits", 5, "rbf"), ("digits", 3, "cosine")])
def test_kernel_pca_dense_matches(sets, name, k, kernel):
    x = sets[name]
    rng = np.random.default_rng(1)
    y = x[:10] + rng.normal(scale=0.1, size=(10, x.shape[1]))
    ours = ml.KernelPCA(k, kernel=kernel)
    z = ours.fit_transform(x)
    peer = peer_eval(
        {"z": "m.fit_transform(x)", "t": "m.transform(y)"},
        setup=DATASETS + [f"m = dec.KernelPCA(n_components={k}, kernel='{kernel}', eigen_solver='dense')"],
        x=x,
        y=y,
    )
    np.testing.assert_allclose(np.abs(z), np.abs(np.array(peer["z"])), rtol=0, atol=1e-8)
    np.testing.assert_allclose(np.abs(ours.transform(y)), np.abs(np.array(peer["t"])), rtol=0, atol=1e-8)


@pytest.mark.parametrize("name, k", [("iris", 2), ("gapped", 3)])
def test_truncated_svd_matches(sets, name, k):
    x = sets[name]
    ours = ml.TruncatedSVD(k, random_state=0)
    ours.fit(x)
    peer = peer_eval(
        {"components": "m.components_"},
        setup=DATASETS + [f"m = dec.TruncatedSVD(n_components={k}, n_iter=5, random_state=0).fit(x)"],
        x=x,
    )
    np.testing.assert_allclose(ours.components_, np.array(peer["components"]), rtol=0, atol=1e-6)
