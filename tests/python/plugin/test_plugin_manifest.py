"""The plugin manifest classes: construction, JSON round trips, refusals and texts."""
import json

import pytest

from rudivir import PluginError, PluginManifest, PluginParamDef, PluginWasiCapabilities

MINIMAL = (
    '{"name":"p","version":"1.0","description":"d","abi_version":1,"inputs":[],"outputs":[],'
    '"memory_limit_bytes":null,"fuel_limit":null,'
    '"wasi_capabilities":{"filesystem":false,"network":false,"env_vars":[],"clock":false}}'
)


def test_minimal_manifest_writes_the_fixed_text_and_reads_back():
    manifest = PluginManifest("p", "1.0", "d")
    assert manifest.to_json() == MINIMAL
    again = PluginManifest.from_json(MINIMAL)
    assert again.to_json() == MINIMAL
    assert manifest.memory_limit_bytes is None and manifest.fuel_limit is None
    assert PluginManifest.default_memory_limit() == 67108864
    assert PluginManifest.default_fuel_limit() == 1_000_000_000
    assert PluginManifest.current_abi_version() == 1


def test_full_manifest_round_trips_and_returns_copies():
    caps = PluginWasiCapabilities(filesystem=True, clock=True, env_vars=["HOME", 'A"B'])
    inputs = [PluginParamDef("data", "Object", True, "the data"), PluginParamDef("n", "Integer")]
    manifest = PluginManifest("p", "2.0", "d", None, inputs, None, 1024, 2**64 - 1, caps)
    parsed = json.loads(manifest.to_json())
    assert list(parsed) == ["name", "version", "description", "abi_version", "inputs", "outputs",
                            "memory_limit_bytes", "fuel_limit", "wasi_capabilities"]
    assert parsed["inputs"][1] == {"name": "n", "param_type": "Integer", "required": False, "description": None}
    assert list(parsed["wasi_capabilities"]) == ["filesystem", "network", "env_vars", "clock"]
    assert PluginManifest.from_json(manifest.to_json()).to_json() == manifest.to_json()
    got = manifest.inputs
    got.pop()
    assert len(manifest.inputs) == 2
    assert manifest.fuel_limit == 2**64 - 1
    assert repr(manifest) == "PluginManifest(name='p', version='2.0', inputs=2, outputs=0)"
    assert str(manifest.wasi_capabilities) == (
        'WasiCapabilities(filesystem=true, network=false, clock=true, env_vars=["HOME", "A\\"B"])'
    )
    assert repr(manifest.inputs[0]) == "PluginParamDef(name='data', type='Object', required=true)"


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d.update(name=""), "plugin manifest error: manifest 'name' must not be empty"),
        (lambda d: d.update(version=""), "plugin manifest error: manifest 'version' must not be empty"),
        (lambda d: d.update(abi_version=2), "plugin ABI mismatch: plugin ABI version 2 does not match host version 1"),
        (lambda d: d.pop("outputs"), "plugin manifest error: invalid manifest JSON: missing field `outputs` at line 1 column"),
        (lambda d: d.update(wasi_capabilities=None), "plugin manifest error: invalid manifest JSON: invalid type: null"),
        (lambda d: d.update(abi_version=-1), "plugin manifest error: invalid manifest JSON: invalid value: integer `-1`"),
    ],
)
def test_from_json_refusals(change, message):
    document = json.loads(MINIMAL)
    change(document)
    with pytest.raises(ValueError) as info:
        PluginManifest.from_json(json.dumps(document))
    assert str(info.value).startswith(message)


def test_lenient_reads():
    document = json.loads(MINIMAL)
    del document["wasi_capabilities"], document["memory_limit_bytes"]
    document["author"] = "me"
    document["inputs"] = [{"name": "data", "param_type": "Object", "extra": 1}]
    manifest = PluginManifest.from_json(json.dumps(document))
    assert manifest.inputs[0].required is False and manifest.inputs[0].description is None
    assert manifest.wasi_capabilities.env_vars == []
    assert PluginManifest.from_json('["p", "1.0", "d", 1, [], []]').to_json() == MINIMAL


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: PluginManifest("p", "1", "d", inputs="abc"), TypeError),
        (lambda: PluginManifest("p", "1", "d", inputs=["abc"]), TypeError),
        (lambda: PluginManifest("p", "1", "d", abi_version=2**32), OverflowError),
        (lambda: PluginManifest("p", "1", "d", fuel_limit=-1), OverflowError),
        (lambda: PluginParamDef("x", "String", required=1), TypeError),
        (lambda: PluginWasiCapabilities(env_vars="HOME"), TypeError),
        (lambda: PluginManifest.from_json(b"{}"), TypeError),
        (lambda: PluginError("Load", 3), TypeError),
    ],
)
def test_argument_refusals(call, error):
    with pytest.raises(error):
        call()


def test_plugin_error_is_a_plain_value():
    error = PluginError("Manifest", "bad")
    assert not isinstance(error, BaseException)
    assert (error.variant, error.message, str(error)) == ("Manifest", "bad", "bad")
    assert repr(error) == "PluginError(variant='Manifest', message='bad')"
