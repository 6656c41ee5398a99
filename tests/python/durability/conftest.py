"""Fixtures of the execution-record store tests: SQLite files whose rows a test
may rewrite (to give records the old timestamps, levels and pending nodes that
only the engine writes), and a private PostgreSQL database per test."""

import os
import subprocess
import uuid

import pytest

from durability_helpers import SqliteRows


@pytest.fixture
def sqlite_file(tmp_path):
    path = tmp_path / "store.db"
    return str(path), SqliteRows(str(path))


def _postgres_admin_url():
    url = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if not url:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_POSTGRES_URL is not set")
        pytest.skip("RUDIVIR_TEST_POSTGRES_URL is not set")
    return url


@pytest.fixture
def postgres_url():
    """A URL of a new, empty database, dropped after the test."""
    admin = _postgres_admin_url()
    name = "rudivir_dur_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", admin, "-q", "-c", f"CREATE DATABASE {name}"], check=True, capture_output=True)
    base = admin.rsplit("/", 1)[0]
    yield f"{base}/{name}"
    subprocess.run(["psql", admin, "-q", "-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"],
                   check=False, capture_output=True)
