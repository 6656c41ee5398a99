"""The Python peers of the trust-record tests and the canonical JSON of the signing
scheme built in Python."""

import importlib
import json
import os

import pytest


def peer(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        if os.environ.get("CI") == "true":
            pytest.fail(f"the test peer {name} is not installed")
        pytest.skip(f"the test peer {name} is not installed")


def canonical(value):
    """The canonical JSON bytes the engine signs: keys sorted, no blanks, ASCII only."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()
