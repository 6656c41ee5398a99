import pytest

from rudivir._rudivir import NodeRegistry, Runtime


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


@pytest.fixture(scope="module")
def runtime(registry):
    return Runtime(registry)
