"""The element steps of the lists the trust and diagnostics classes hand to Python."""
import math

import pytest

hooks = pytest.importorskip("_rudivir_testhooks")


def test_batch_element_keeps_key_order_and_spells_nan():
    element = hooks.batch_element(3, 1, float("nan"), 0.001)
    assert list(element) == ["batch", "epoch", "loss", "lr"]
    assert element == {"batch": 3, "epoch": 1, "loss": "NaN", "lr": 0.001}
    big = hooks.batch_element(2**64 - 1, 0, float("inf"), float("nan"))
    assert big["batch"] == 2**64 - 1
    assert math.isinf(big["loss"]) and big["lr"] == "NaN"


def test_event_element_writes_the_payload_as_json_text():
    element = hooks.event_element(7, "run-1", "agent-1", None)
    assert element == {"event_type": "JudgeVerdict", "run_id": "run-1", "agent_id": "agent-1", "payload_json": "null"}
    assert list(element) == ["event_type", "run_id", "agent_id", "payload_json"]
    with_payload = hooks.event_element(10, "r", "a", '{"n": 18446744073709551615, "x": [1, 2.5]}')
    assert with_payload["event_type"] == "Error"
    assert with_payload["payload_json"] == '{"n":18446744073709551615,"x":[1,2.5]}'


@pytest.mark.parametrize(
    "text, message",
    [
        ("ab" * 31, "expected 32-byte key (64 hex chars), got 31 bytes"),
        ("a" * 63, "invalid hex: Odd number of digits"),
        ("abcd ef" + "0" * 57, "invalid hex: Invalid character ' ' at position 4"),
        ("zz" + "0" * 62, "invalid hex: Invalid character 'z' at position 0"),
    ],
)
def test_signer_element_refusals(text, message):
    with pytest.raises(ValueError) as info:
        hooks.signer_elements(["00" * 32, text])
    assert str(info.value) == message


def test_signer_element_accepts_either_case():
    assert hooks.signer_elements(["AB" * 32, "0f" * 32]) == ["ab" * 32, "0f" * 32]


def test_verdict_filters_keep_result_order():
    met, not_met, undetermined = 0, 1, 2
    unmet, unknown = hooks.verdict_filters([("p1", not_met), ("p2", met), ("p3", undetermined), ("p4", not_met)])
    assert unmet == ["p1", "p4"]
    assert unknown == ["p3"]
