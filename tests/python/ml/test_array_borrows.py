import numpy as np
import pytest

import _rudivir_testhooks as hooks
from rudivir import r2_score


def test_a_writer_refuses_readers_of_the_same_memory():
    y = np.arange(10, dtype=np.float64)
    other = np.arange(10, dtype=np.float64)

    def read(t, p):
        return lambda: r2_score(t, p)

    # The writer's borrow is taken by the test module, the read by _rudivir: the
    # registry is one for both.
    with pytest.raises(RuntimeError) as info:
        hooks.ml_with_write_borrow(y, read(y, other))
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == ["while processing 'y_true'"]
    # An overlapping view of the same buffer conflicts too; a disjoint one does not.
    with pytest.raises(RuntimeError):
        hooks.ml_with_write_borrow(y[:6], read(other, y[4:]))
    assert hooks.ml_with_write_borrow(y[:5], read(y[5:], y[5:] + 1)) == r2_score(y[5:], y[5:] + 1)
    # Released afterwards, on success and on failure alike.
    assert r2_score(y, other) == 1.0


def test_two_writers_conflict_and_readers_share():
    y = np.arange(4, dtype=np.float64)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        hooks.ml_with_write_borrow(y, lambda: hooks.ml_with_write_borrow(y[::-1], lambda: None))
    # Two reads of one array in one call.
    assert r2_score(y, y) == 1.0
    assert np.__dict__["_array_borrow_registry_v1"] is not None
