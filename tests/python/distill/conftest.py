"""Fixtures of the distillation tests: a provenance store per test on SQLite (a temporary
file), on PostgreSQL (a private schema on the scripts/services server) and on MariaDB (a private
database there), and the provider double for the live engine. The helpers the tests import are in distill_helpers.py."""

import os
import subprocess
import uuid

import pytest

from provider_env import clean_provider_env, double, posture_required  # noqa: F401 (fixtures)
from rudivir import _rudivir as rv


def _postgres_admin():
    url = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if not url:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_POSTGRES_URL is not set")
        pytest.skip("RUDIVIR_TEST_POSTGRES_URL is not set")
    return url


@pytest.fixture
def postgres_url():
    """A URL whose search path is a new, empty schema, dropped after the test."""
    admin = _postgres_admin()
    schema = "rudivir_distill_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", admin, "-q", "-c", f"CREATE SCHEMA {schema}"], check=True, capture_output=True)
    sep = "&" if "?" in admin else "?"
    yield f"{admin}{sep}options=-csearch_path%3D{schema}"
    subprocess.run(["psql", admin, "-q", "-c", f"DROP SCHEMA IF EXISTS {schema} CASCADE"],
                   check=False, capture_output=True)


@pytest.fixture
def mysql_url():
    """A URL of a new, empty MariaDB database, dropped after the test."""
    server = os.environ.get("RUDIVIR_TEST_MYSQL_URL")
    if not server:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_MYSQL_URL is not set")
        pytest.skip("RUDIVIR_TEST_MYSQL_URL is not set")
    name = "rudivir_distill_" + uuid.uuid4().hex[:12]
    admin = rv.Vuzuvozu(server + "?ssl-mode=DISABLED")
    admin.execute_raw(f"CREATE DATABASE {name}")
    try:
        yield server.rsplit("/", 1)[0] + "/" + name + "?ssl-mode=DISABLED"
    finally:
        admin.execute_raw(f"DROP DATABASE IF EXISTS {name}")
        admin.close()


@pytest.fixture
def sqlite_url(tmp_path):
    return f"sqlite:{tmp_path / 'rag.db'}"


@pytest.fixture(params=["sqlite", "postgres"])
def store_url(request):
    """The same store tests on both databases."""
    return request.getfixturevalue(f"{request.param}_url")


@pytest.fixture(autouse=True)
def no_clearance_left():
    rv.reset_caller_clearance()
    yield
    rv.reset_caller_clearance()
