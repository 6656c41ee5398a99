import pytest

from event_helpers import Collector


@pytest.fixture
def collector():
    return Collector()
