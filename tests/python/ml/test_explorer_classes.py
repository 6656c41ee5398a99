"""data_profile, DataExplorer and AlertConfig."""

import os

import numpy as np
import pytest

from rudivir import ml

from oracle import peer_eval

COLUMN_KEYS = [
    "name", "count", "null_count", "null_pct", "unique_count", "cardinality_ratio", "mean", "std", "min", "max",
    "median", "q25", "q75", "skewness", "kurtosis", "dtype",
]


def test_profile_keys_and_columns():
    x = np.array([[1.0, 0.0], [2.0, 1.0], [4.0, 1.0]])
    p = ml.data_profile(x)
    assert list(p) == ["n_rows", "n_columns", "duplicate_rows", "duplicate_pct", "memory_bytes", "columns",
                       "correlations", "alerts"]
    assert (p["n_rows"], p["n_columns"], p["memory_bytes"]) == (3, 2, 48)
    assert [list(c) for c in p["columns"]] == [COLUMN_KEYS, COLUMN_KEYS]
    assert [c["name"] for c in p["columns"]] == ["col_0", "col_1"]
    assert [c["dtype"] for c in p["columns"]] == ["numeric", "boolean"]
    assert p["correlations"].shape == (2, 2)
    assert "correlations" not in ml.data_profile(x[:1])
    assert "correlations" not in ml.data_profile(x[:, :1])
    named = ml.data_profile(x, feature_names=["a", "b"])
    assert [c["name"] for c in named["columns"]] == ["a", "b"]
    empty = ml.data_profile(np.array([[np.nan], [np.nan]]))["columns"][0]
    assert empty["count"] == 0 and empty["null_pct"] == 1.0 and empty["mean"] is None and empty["skewness"] is None


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: ml.data_profile(np.empty((0, 3))), RuntimeError, "invalid input: cannot profile an empty array"),
        (lambda: ml.data_profile(np.ones((2, 3)), ["a", "b"]), RuntimeError,
         "dimension mismatch: expected 3 columns, got 2 names"),
        (lambda: ml.DataExplorer().profile(np.ones((3, 2)), ["a"]), RuntimeError,
         "dimension mismatch: expected 2 columns, got 1 names"),
        (lambda: ml.DataExplorer(alert_config={"high_null_pct_threshold": 0.1}), TypeError, None),
        (lambda: ml.data_profile([[1.0]]), TypeError, None),
        (lambda: ml.data_profile(np.ones((2, 2)), "ab"), TypeError, None),
        (lambda: ml.data_profile(np.ones((2, 2), dtype=np.float32)), TypeError, None),
    ],
)
def test_refusals(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_alert_config_and_reprs():
    c = ml.AlertConfig()
    assert repr(c) == (
        "AlertConfig(high_correlation_threshold=0.9, high_null_pct_threshold=0.05, constant_threshold=1, "
        "high_cardinality_ratio=0.9, skewness_threshold=2, zero_pct_threshold=0.5, imbalance_ratio_threshold=0.1, "
        "duplicate_pct_threshold=0)"
    )
    three = ml.AlertConfig(skewness_threshold=3)
    assert three.skewness_threshold == 3.0 and isinstance(three.skewness_threshold, float)
    assert "skewness_threshold=3," in repr(three)
    assert ml.AlertConfig(0.5).high_correlation_threshold == 0.5
    assert repr(ml.DataExplorer()) == "DataExplorer(alert_config=AlertConfig(high_corr=0.9, high_null=0.05, ...))"
    assert repr(ml.DataExplorer(None)) == repr(ml.DataExplorer())
    with pytest.raises(AttributeError):
        c.skewness_threshold = 1.0
    with pytest.raises((TypeError, OverflowError)):
        ml.AlertConfig(constant_threshold=-1)


def test_alerts_of_the_explorer():
    alerts = ml.DataExplorer().profile(np.ones((3, 1)))["alerts"]
    assert alerts == [
        {"column": "col_0", "type": "constant", "severity": "warning",
         "message": "column 'col_0' is constant (all identical values)"},
        {"column": "", "type": "duplicates", "severity": "warning", "message": "dataset has 2 duplicate rows (66.7%)"},
    ]
    # The constant rule ignores constant_threshold.
    five = ml.DataExplorer(ml.AlertConfig(constant_threshold=5)).profile(np.ones((3, 1)))["alerts"]
    assert five[0]["type"] == "constant"
    # Null shares: strict thresholds.
    for missing, want in [(1, []), (2, ["warning"]), (12, ["critical"])]:
        col = np.arange(20, dtype=float)[:, None] % 4 + 0.5
        col[:missing] = np.nan
        got = [a["severity"] for a in ml.DataExplorer().profile(col)["alerts"] if a["type"] == "high_nulls"]
        assert got == want
    # One repeated row out of 20: "info" under the class default threshold 0, nothing under the engine's 0.05.
    x = np.arange(40, dtype=float).reshape(20, 2)
    x[1] = x[0]
    assert [a["severity"] for a in ml.DataExplorer().profile(x)["alerts"] if a["type"] == "duplicates"] == ["info"]
    assert [a for a in ml.data_profile(x)["alerts"] if a["type"] == "duplicates"] == []


def test_drift():
    base = np.array([[1.0, 0.0], [2.0, 1.0], [3.0, 0.0], [4.0, 1.0]])
    drift = ml.DataExplorer().detect_drift(base, base, ["a", "b"], ["b", "c"])
    assert drift[:2] == [
        {"column": "a", "type": "constant", "severity": "critical",
         "message": "column 'a' missing in current profile (schema drift)"},
        {"column": "c", "type": "constant", "severity": "warning",
         "message": "column 'c' added in current profile (schema drift)"},
    ]
    assert ml.DataExplorer().detect_drift(base, base) == []
    with pytest.raises(RuntimeError, match="cannot profile an empty array"):
        ml.DataExplorer().detect_drift(np.empty((0, 2)), base)


def test_statistics_against_pandas_and_scipy():
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.normal(size=300), rng.exponential(size=300), rng.integers(0, 5, 300).astype(float)])
    x[:10, 2] = x[10:20, 2]
    p = ml.data_profile(x)
    peer = peer_eval(
        {
            "q": "[[float(np.quantile(x[:, j], q)) for q in (0.25, 0.5, 0.75)] for j in range(3)]",
            "std": "[float(np.std(x[:, j])) for j in range(3)]",
            "skew": "[float(stats.skew(x[:, j])) for j in range(3)]",
            "kurt": "[float(stats.kurtosis(x[:, j], bias=True)) for j in range(3)]",
            "corr": "np.corrcoef(x, rowvar=False)",
            "nunique": "[len(np.unique(x[:, j])) for j in range(3)]",
            "dups": "int(len(x) - len(np.unique(x, axis=0)))",
        },
        setup=["import scipy.stats as stats"],
        x=x,
    )
    for j, col in enumerate(p["columns"]):
        np.testing.assert_allclose([col["q25"], col["median"], col["q75"]], peer["q"][j], rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(col["std"], peer["std"][j], rtol=1e-12)
        np.testing.assert_allclose(col["skewness"], peer["skew"][j], rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(col["kurtosis"], peer["kurt"][j], rtol=1e-10, atol=1e-12)
        assert col["unique_count"] == peer["nunique"][j]
    np.testing.assert_allclose(p["correlations"], peer["corr"], rtol=1e-12, atol=1e-12)
    assert p["duplicate_rows"] == peer["dups"]


def test_pandas_agrees():
    pd = pytest.importorskip("pandas") if os.environ.get("CI") != "true" else __import__("pandas")
    rng = np.random.default_rng(8)
    x = rng.normal(size=(200, 3))
    x[5] = x[4]
    frame = pd.DataFrame(x)
    p = ml.data_profile(x)
    assert p["duplicate_rows"] == int(frame.duplicated().sum())
    for j, col in enumerate(p["columns"]):
        assert col["unique_count"] == frame[j].nunique()
        assert abs(col["q25"] - frame[j].quantile(0.25)) < 1e-12
        assert abs(col["std"] * np.sqrt(200 / 199) - frame[j].std()) < 1e-12
    np.testing.assert_allclose(p["correlations"], frame.corr().to_numpy(), rtol=1e-12, atol=1e-12)
