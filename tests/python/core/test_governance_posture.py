"""The process-wide governance-required posture: override, environment, default."""

import inspect

import pytest

import rudivir
from rudivir import _rudivir

ENV = "RUDIVIR_GOVERNANCE_REQUIRED"


@pytest.fixture(autouse=True)
def clean_posture(monkeypatch):
    monkeypatch.delenv(ENV, raising=False)
    _rudivir.clear_governance_required_override()
    yield
    _rudivir.clear_governance_required_override()


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False),
        ("", False),
        ("   ", False),
        ("1", True),
        ("true", True),
        (" YES ", True),
        ("On", True),
        ("0", False),
        ("FALSE", False),
        ("no", False),
        ("off", False),
    ],
)
def test_environment_decides_when_unset(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv(ENV, value)
    assert _rudivir.is_governance_required() is expected


def test_unrecognised_environment_text_is_on(monkeypatch):
    monkeypatch.setenv(ENV, "maybe")
    assert _rudivir.is_governance_required() is True


def test_override_without_environment():
    assert _rudivir.is_governance_required() is False
    _rudivir.set_governance_required(True)
    assert _rudivir.is_governance_required() is True
    _rudivir.set_governance_required(False)
    assert _rudivir.is_governance_required() is False
    _rudivir.clear_governance_required_override()
    assert _rudivir.is_governance_required() is False


def test_override_masks_environment_until_cleared(monkeypatch):
    monkeypatch.setenv(ENV, "1")
    assert _rudivir.is_governance_required() is True
    _rudivir.set_governance_required(False)
    assert _rudivir.is_governance_required() is False
    _rudivir.clear_governance_required_override()
    assert _rudivir.is_governance_required() is True


@pytest.mark.parametrize("bad", [1, 0, None, "true", 1.0])
def test_set_requires_bool(bad):
    with pytest.raises(TypeError) as info:
        _rudivir.set_governance_required(bad)
    assert info.value.__notes__ == ["while processing 'value'"]
    assert _rudivir.is_governance_required() is False


def test_names_signatures_and_docs():
    names = ["is_governance_required", "set_governance_required", "clear_governance_required_override"]
    index = [_rudivir.__all__.index(name) for name in names]
    assert index == sorted(index) and index[1] == index[0] + 1 and index[2] == index[1] + 1
    for name in names:
        assert getattr(rudivir, name) is getattr(_rudivir, name)
    assert str(inspect.signature(_rudivir.is_governance_required)) == "()"
    assert str(inspect.signature(_rudivir.set_governance_required)) == "(value)"
    assert str(inspect.signature(_rudivir.clear_governance_required_override)) == "()"
    docs = [getattr(_rudivir, name).__doc__.splitlines()[0] for name in names]
    assert docs == [
        "Read whether the opt-in `governance_required` posture is currently ACTIVE",
        "Set the process-global `governance_required` posture override, superseding",
        "Clear the process-global override, restoring `RUDIVIR_GOVERNANCE_REQUIRED`",
    ]
