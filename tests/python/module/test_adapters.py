"""Route predicates made from Python callables, and event-bus errors in Python."""

import sys

import pytest

import _rudivir_testhooks as hooks


def _raise(_text):
    raise ValueError("boom")


@pytest.mark.parametrize(
    "callable_, expected",
    [
        (lambda text: text == "route me", True),
        (lambda text: False, False),
        (lambda text: 1, False),  # only booleans count
        (lambda text: "yes", False),
        (lambda text: None, False),
        (_raise, False),
    ],
)
@pytest.mark.parametrize("unlocked", [False, True])
def test_route_predicate_answers(callable_, expected, unlocked):
    assert hooks.route_predicate_call(callable_, "route me", unlocked=unlocked) is expected
    assert sys.exc_info() == (None, None, None)


def test_route_predicate_sees_the_text_and_leaves_no_error_set():
    seen = []

    def record(text):
        seen.append(text)
        raise RuntimeError("not a match")

    assert hooks.route_predicate_call(record, "héllo") is False
    assert seen == ["héllo"]
    # A later call works normally: no Python error was left pending.
    assert hooks.route_predicate_call(lambda text: True, "x") is True


def test_route_predicate_accepts_numpy_bool():
    numpy = pytest.importorskip("numpy")
    assert hooks.route_predicate_call(lambda text: numpy.bool_(True), "x") is True
    assert hooks.route_predicate_call(lambda text: numpy.bool_(False), "x") is False


def test_event_bus_error_is_a_runtime_error_with_the_bus_message():
    with pytest.raises(RuntimeError) as info:
        hooks.raise_event_bus_shutdown()
    assert type(info.value) is RuntimeError
    assert str(info.value) == "bus shutdown"
