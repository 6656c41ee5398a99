"""The error conversions of the governed agent runtime's constructor and the model export
bridge, driven through the test hooks with the engine's own refusals."""

import pytest

_rudivir_testhooks = pytest.importorskip("_rudivir_testhooks")

INTERCEPTOR = ("runner already carries an outbound interceptor: a governed runtime installs its OWN sole spine egress "
               "interceptor as the single verdict authority -- pass a BARE TaodRunner (no with_outbound_interceptor), "
               "refused fail-closed so a second verdict authority cannot govern the same runtime")
SPLIT_LEDGER = ("split-ledger connector refused: a connector's audit store is not the spine AuditChainEngine's backing "
                "ledger -- its attestations would land off the single spine chain, refused fail-closed")


def raised(call, *args):
    with pytest.raises(Exception) as info:
        call(*args)
    return info.value


def test_governed_runtime_refusals_keep_their_own_text():
    error_type = _rudivir_testhooks.governed_runtime_error_type()
    assert error_type.__bases__ == (Exception,)
    assert error_type.__module__ + "." + error_type.__qualname__ == "_rudivir.GovernedRuntimeError"
    interceptor = raised(_rudivir_testhooks.raise_governed_runtime_refusal, "interceptor")
    assert type(interceptor) is error_type and str(interceptor) == INTERCEPTOR and len(INTERCEPTOR) == 284
    split = raised(_rudivir_testhooks.raise_governed_runtime_refusal, "split_ledger")
    assert str(split) == SPLIT_LEDGER and len(SPLIT_LEDGER) == 187
    spec = raised(_rudivir_testhooks.raise_governed_runtime_refusal, "spec_version", "delegate-spec-1.0", "delegate-spec-2.0")
    assert str(spec) == ("genesis-proof spec-version mismatch: the RehydrationProof was minted under spec version "
                         "delegate-spec-1.0 but the Delegate declares spec version delegate-spec-2.0 -- the verified "
                         "genesis does not authorise governing this Delegate, refused fail-closed")


def test_delegate_composition_and_export_failures():
    composition = raised(_rudivir_testhooks.raise_delegate_composition_refusal, "v1", "v2")
    assert type(composition) is _rudivir_testhooks.governed_runtime_error_type()
    assert str(composition) == (
        "delegate composition failed: genesis-proof spec-version mismatch: the RehydrationProof was minted under "
        "spec version v1 but the Delegate metadata declares spec version v2 -- the verified genesis does not authorise "
        "this Delegate and instantiation is rejected fail-closed")
    export = raised(_rudivir_testhooks.raise_onnx_export_io, "No such file or directory")
    assert type(export) is ValueError and str(export) == "onnx export: I/O error: No such file or directory"
