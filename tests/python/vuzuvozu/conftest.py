"""Databases for the database framework tests: a SQLite file, "sqlite::memory:", and
the PostgreSQL 15 and MariaDB 10.11 servers of scripts/services (their URLs come from
the environment that `scripts/services start` exports). Every table a test makes is
new and dropped afterwards; every pool must be full again when the test ends."""

import os
import uuid

import pytest

from rudivir import _rudivir as rv


def _server_url(variable, suffix):
    url = os.environ.get(variable)
    if not url:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{variable} is not set")
        pytest.skip(f"{variable} is not set")
    return url + suffix


class Db:
    def __init__(self, dialect, url):
        self.dialect = dialect
        self.url = url
        self.vz = rv.Vuzuvozu(url)
        self._tables = []

    def table(self, columns):
        """A new table with the given column definitions; returns its name."""
        name = "t_" + uuid.uuid4().hex[:12]
        self.vz.execute_raw(f"CREATE TABLE {name} ({columns})")
        self._tables.append(name)
        return name

    def close(self):
        for name in self._tables:
            self.vz.execute_raw(f"DROP TABLE IF EXISTS {name}")
        status = self.vz.pool_status()
        assert status["idle"] == status["pool_size"], f"connections still lent out: {status}"
        self.vz.close()


class PrivateDb(Db):
    """A database of its own on a server, for tests that use server-wide names (the default
    migration tracking table) while other test processes share the server."""

    def __init__(self, dialect, server_url, query):
        self._name = "vz_" + uuid.uuid4().hex[:12]
        self._admin = rv.Vuzuvozu(server_url + query)
        self._admin.execute_raw(f"CREATE DATABASE {self._name}")
        super().__init__(dialect, server_url.rsplit("/", 1)[0] + "/" + self._name + query)

    def close(self):
        try:
            super().close()
        finally:
            self._admin.execute_raw(f"DROP DATABASE {self._name}")
            self._admin.close()


def open_private_db(dialect, tmp_path):
    if dialect == "postgres":
        return PrivateDb(dialect, _server_url("RUDIVIR_TEST_POSTGRES_URL", ""), "?sslmode=disable")
    if dialect == "mysql":
        return PrivateDb(dialect, _server_url("RUDIVIR_TEST_MYSQL_URL", ""), "?ssl-mode=DISABLED")
    return open_db(dialect, tmp_path)


def open_db(dialect, tmp_path):
    if dialect == "sqlite_file":
        return Db(dialect, f"sqlite:{tmp_path / 'vz.db'}")
    if dialect == "sqlite_memory":
        return Db(dialect, "sqlite::memory:")
    if dialect == "postgres":
        return Db(dialect, _server_url("RUDIVIR_TEST_POSTGRES_URL", "?sslmode=disable"))
    return Db(dialect, _server_url("RUDIVIR_TEST_MYSQL_URL", "?ssl-mode=DISABLED"))


ALL_DIALECTS = ["sqlite_file", "sqlite_memory", "postgres", "mysql"]


@pytest.fixture(params=ALL_DIALECTS)
def db(request, tmp_path):
    handle = open_db(request.param, tmp_path)
    yield handle
    handle.close()


@pytest.fixture
def sqlite_db(tmp_path):
    handle = open_db("sqlite_file", tmp_path)
    yield handle
    handle.close()


@pytest.fixture
def pg_db(tmp_path):
    handle = open_db("postgres", tmp_path)
    yield handle
    handle.close()


@pytest.fixture(autouse=True)
def no_clearance_left():
    """Every test starts and ends with no clearance on the main thread."""
    rv.reset_caller_clearance()
    yield
    rv.reset_caller_clearance()
