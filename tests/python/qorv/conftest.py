"""Shared pieces of the trust-record tests: the Python peers (PyNaCl, cryptography,
PyJWT; a missing peer skips, and fails under CI=true), key pairs on both sides, the
canonical JSON of the signing scheme built in Python, and delegation wire dicts signed
by the engine's own signer."""

import importlib
import json

import pytest

from trust_peers import peer


@pytest.fixture
def nacl_key():
    signing = peer("nacl.signing")
    return signing.SigningKey(bytes(range(32)))


@pytest.fixture
def delegation_dicts():
    """make(count=1, version="v2-complete", reasoning=False) -> list of wire dicts."""
    hooks = importlib.import_module("_rudivir_testhooks")

    def make(count=1, version="v2-complete", reasoning=False):
        return [json.loads(t) for t in hooks.signed_delegation_dicts(count, version, 7, reasoning)]

    return make
