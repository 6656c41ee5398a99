"""Fixtures of the lock tests: a private PostgreSQL schema per test."""

import os
import subprocess
import uuid

import pytest


@pytest.fixture
def postgres_url():
    """A URL whose search path is a new, empty schema, dropped after the test."""
    admin = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if not admin:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_POSTGRES_URL is not set")
        pytest.skip("RUDIVIR_TEST_POSTGRES_URL is not set")
    schema = "rudivir_locks_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", admin, "-q", "-c", f"CREATE SCHEMA {schema}"], check=True, capture_output=True)
    sep = "&" if "?" in admin else "?"
    yield f"{admin}{sep}options=-csearch_path%3D{schema}"
    subprocess.run(["psql", admin, "-q", "-c", f"DROP SCHEMA IF EXISTS {schema} CASCADE"],
                   check=False, capture_output=True)
