"""Trust scores and their weights, verdicts and held behaviour."""

import math
import threading

import pytest

from rudivir._rudivir import (
    QorvHeldBehavior,
    QorvTrustScoreConfig,
    QorvValidationError,
    QorvVerdict,
    qorv_chain_depth_score,
    qorv_constraint_coverage_score,
    qorv_posture_score,
    qorv_track_record_score,
)

M = 18446744073709551615


@pytest.mark.parametrize("posture, score", [("pseudo", 0), ("pseudo_agent", 0), ("supervised", 25),
                                            ("shared_planning", 50), ("continuous_insight", 75),
                                            ("delegated", 100)])
def test_posture_score(posture, score):
    assert qorv_posture_score(posture) == score


def test_score_functions():
    with pytest.raises(ValueError, match="^unknown QORV posture: 'Delegated'$"):
        qorv_posture_score("Delegated")
    assert [qorv_chain_depth_score(d) for d in (0, 1, 2, 3, 4, 1000, M)] == [0, 100, 80, 60, 40, 40, 40]
    assert [qorv_constraint_coverage_score(n) for n in (0, 3, 5, 12, M)] == [0, 60, 100, 100, 100]
    for fn, args in ((qorv_chain_depth_score, (-1,)), (qorv_constraint_coverage_score, (-1,)),
                     (qorv_track_record_score, (-1, 0)), (qorv_track_record_score, (0, -1)),
                     (qorv_chain_depth_score, (M + 1,))):
        with pytest.raises(OverflowError):
            fn(*args)
    with pytest.raises(TypeError):
        qorv_chain_depth_score(1.0)
    with pytest.raises(TypeError):
        qorv_posture_score(None)


@pytest.mark.parametrize("anchors, days, score", [
    (0, 3650, 0), (9, 0, 25), (10, 0, 50), (49, 0, 50), (99, 3650, 75), (100, 29, 75), (100, 30, 80),
    (100, 60, 85), (100, 119, 90), (100, 120, 95), (100, 150, 100), (M, M, 100),
])
def test_track_record_score(anchors, days, score):
    assert qorv_track_record_score(anchors, days) == score
    assert qorv_track_record_score(anchor_count=anchors, chain_age_days=days) == score


@pytest.mark.parametrize("weights, valid", [
    ((), True),
    ((0.2,) * 5, True),
    ((0.25, 0.25, 0.25, 0.25, 0.02), False),
    ((0.25, 0.25, 0.25, 0.25, 0.009), True),
    ((0.25, 0.25, 0.25, 0.25, 0.01), True),
    ((math.nan, 0.25, 0.25, 0.25, 0.25), False),
    ((-1, 1, 0.5, 0.5, 0), True),
    ((-1, 0.25, 0.25, 0.25, 0), False),
])
def test_weights(weights, valid):
    assert QorvTrustScoreConfig(*weights).is_valid() is valid


def test_config_repr():
    c = QorvTrustScoreConfig()
    assert repr(c) == str(c) == "QorvTrustScoreConfig(posture=0.25, chain=0.25, constraint=0.25, track=0.25, reasoning=0)"
    assert repr(QorvTrustScoreConfig(0.1, 1, 3, 1e-7, 0.2)) == (
        "QorvTrustScoreConfig(posture=0.1, chain=1, constraint=3, track=0.0000001, reasoning=0.2)")
    assert "posture=NaN" in repr(QorvTrustScoreConfig(math.nan))
    with pytest.raises(TypeError):
        QorvTrustScoreConfig("0.25")


VERDICTS = [
    ("AutoApproved", 0, "auto_approved", True, False, False),
    ("Flagged", 1, "flagged", True, False, False),
    ("Held", 2, "held", False, True, False),
    ("Blocked", 3, "blocked", False, False, True),
]


@pytest.mark.parametrize("name, value, text, allowed, held, blocked", VERDICTS)
def test_verdict_members(name, value, text, allowed, held, blocked):
    v = getattr(QorvVerdict, name)
    assert (int(v), v.severity(), str(v), v.as_str(), repr(v)) == (value, value, text, text, f"QorvVerdict.{name}")
    assert (v.is_allowed(), v.is_held(), v.is_blocked()) == (allowed, held, blocked)
    assert QorvVerdict.from_str(text) is v
    assert QorvVerdict.from_str(s=text) is v


def test_verdict_parsing():
    assert QorvVerdict.from_str("autoapproved") is QorvVerdict.AutoApproved
    for bad in ("Held", " held", "", "HELD"):
        with pytest.raises(QorvValidationError) as info:
            QorvVerdict.from_str(bad)
        assert str(info.value) == f"unknown verdict name: '{bad}' (expected auto_approved|flagged|held|blocked)"
    with pytest.raises(QorvValidationError) as info:
        QorvHeldBehavior.from_str("QUEUE")
    assert str(info.value) == "unknown held behavior: 'QUEUE' (expected queue|notify|resumable)"
    with pytest.raises(TypeError):
        QorvVerdict.from_str(2)


def test_held_behavior_members():
    for name, value, text in (("Queue", 0, "queue"), ("Notify", 1, "notify"), ("Resumable", 2, "resumable")):
        b = getattr(QorvHeldBehavior, name)
        assert (int(b), str(b), b.as_str(), repr(b)) == (value, text, text, f"QorvHeldBehavior.{name}")
        assert QorvHeldBehavior.from_str(text) is b


class Index:
    def __index__(self):
        return 2


def test_verdict_equality():
    held = QorvVerdict.Held
    assert held == 2 and not held != 2
    assert held == Index()
    assert QorvVerdict.Flagged == True  # noqa: E712
    assert QorvVerdict.AutoApproved == False  # noqa: E712
    assert held != "held" and not held == "held"
    assert held != 2.0
    assert held != 2**70
    assert held != QorvHeldBehavior.Resumable
    assert held == QorvVerdict.from_str("held")
    with pytest.raises(TypeError):
        held < QorvVerdict.Blocked
    with pytest.raises(TypeError):
        hash(held)
    with pytest.raises(TypeError):
        QorvVerdict()
    with pytest.raises(TypeError):
        QorvHeldBehavior()


def test_parsing_from_threads_returns_the_shared_members():
    seen = []

    def parse():
        seen.extend(QorvVerdict.from_str("blocked") for _ in range(200))

    threads = [threading.Thread(target=parse) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 800 and all(v is QorvVerdict.Blocked for v in seen)
