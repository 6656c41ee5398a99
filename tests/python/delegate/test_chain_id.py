import inspect

import pytest

from rudivir import _rudivir as r


@pytest.mark.parametrize(
    "tier, shown",
    [("on_prem", "on-prem"), (" On-Prem ", "on-prem"), ("onprem", "on-prem"), ("CLOUD", "cloud"),
     ("Edge-1", "Edge-1"), ('a"b\n', 'a\\"b\\n')],
)
def test_tier_spellings(tier, shown):
    chain = r.DelegateChainId("spec-1", tier=tier)
    assert repr(chain) == f'DelegateChainId(spec_version="spec-1", tier="{shown}")' == str(chain)


def test_version_major_and_reroot():
    chain = r.DelegateChainId("delegate-spec-1.0")
    assert repr(chain) == 'DelegateChainId(spec_version="delegate-spec-1.0", tier="on-prem")'
    assert chain.spec_version() == "delegate-spec-1.0"
    assert chain.major() == "delegate-spec-1"
    assert chain.requires_reroot("delegate-spec-1.3") is False
    assert chain.requires_reroot(target_spec_version="delegate-spec-2.0") is True
    assert r.DelegateChainId("release").major() == "release"
    assert r.DelegateChainId("2.5.1").major() == "2"
    assert str(inspect.signature(r.DelegateChainId)) == "(spec_version, tier='on_prem')"


def test_argument_refusals():
    with pytest.raises(TypeError) as e:
        r.DelegateChainId(1)
    assert "while processing 'spec_version'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        r.DelegateChainId("v", tier=None)
    assert "while processing 'tier'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        r.DelegateChainId("v").requires_reroot(b"x")
    assert "while processing 'target_spec_version'" in e.value.__notes__
    with pytest.raises(TypeError):

        class X(r.DelegateChainId):
            pass
