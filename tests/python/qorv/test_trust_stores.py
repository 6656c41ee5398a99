"""The trust stores from Python: the memory store, the filesystem store's private layout
and age-encrypted key files (read and written by the npm age-encryption peer), and the
SQL store on SQLite files and on PostgreSQL (one schema per test)."""

import base64
import json
import os
import pathlib
import shutil
import stat
import subprocess
import uuid

import pytest
from node_peers import run_node

from rudivir._rudivir import QorvAuthorityError, QorvFilesystemStore, QorvMemoryStore, QorvSqlxStore

ROOT = pathlib.Path(__file__).resolve().parents[3]
AGE_PEER = ROOT / "src" / "qorv" / "tests" / "peers" / "age_peer.mjs"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def age_peer(op, passphrase, data, log_n=None):
    request = {"op": op, "passphrase": passphrase, "data": base64.b64encode(data).decode()}
    if log_n:
        request["log_n"] = log_n
    out = run_node(AGE_PEER, packages=["age-encryption"], input=json.dumps(request))
    answer = json.loads(out.stdout)
    assert "error" not in answer, answer
    return base64.b64decode(answer["data"])


def test_memory_store():
    a, b = QorvMemoryStore(), QorvMemoryStore()
    assert a.block_count() == 0 and b.block_count() == 0
    assert repr(a) == "QorvMemoryStore(blocks=0)"
    assert QorvMemoryStore.block_count.__doc__.splitlines()[-1] == "Returns the number of stored blocks."


def test_filesystem_layout_and_counting(tmp_path):
    base = tmp_path / "missing" / "store"
    store = QorvFilesystemStore(str(base), "correct horse")
    for sub in ("", "chain", "delegations", "keys"):
        assert mode(base / sub) == 0o700, sub
    assert store.block_count() == 0 and repr(store) == "QorvFilesystemStore()"
    os.chmod(base / "keys", 0o755)
    os.chmod(base, 0o755)
    QorvFilesystemStore(str(base), "other")  # an existing directory is made private again
    assert mode(base) == 0o700 and mode(base / "keys") == 0o700
    for name in ("x.json", "y.JSON", ".json", "z.json.bak"):
        (base / "chain" / name).write_text("{}")
    assert store.block_count() == 1
    shutil.rmtree(base / "chain")
    assert store.block_count() == 0

    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(QorvAuthorityError, match=r"^StoreError: qorv error \(fingerprint="):
        QorvFilesystemStore(str(blocker / "store"), "pw")
    with pytest.raises(TypeError) as info:
        QorvFilesystemStore(tmp_path, "pw")
    assert info.value.__notes__ == ["while processing 'base_dir'"]


def test_key_files(tmp_path):
    store = QorvFilesystemStore(str(tmp_path / "s"), "correct horse")
    key = bytes(range(32))
    store.store_key("signing-1", key)
    path = tmp_path / "s" / "keys" / "signing-1.key.age"
    assert mode(path) == 0o600 and path.read_bytes().startswith(b"age-encryption.org/v1\n")
    assert store.load_key("signing-1") == key
    store.store_key("signing-1", bytearray(b"replaced"))
    assert store.load_key("signing-1") == b"replaced"
    store.store_key("empty", [])
    assert store.load_key("empty") == b""
    store.store_key("L" * 200, b"k")
    # The longest identifiers whose key file names fit a directory entry.
    for length in (227, 247):
        store.store_key("M" * length, b"long")
        assert store.load_key("M" * length) == b"long"

    for bad in ("", "L" * 256, "a.b", "a/b", "../x", "\u00e9"):
        with pytest.raises(QorvAuthorityError) as info:
            store.store_key(bad, b"k")
        assert str(info.value).startswith("StoreError: qorv error (fingerprint=")
    with pytest.raises(QorvAuthorityError) as info:
        store.store_key("a.b", b"k")
    assert str(info.value) == "StoreError: qorv error (fingerprint=e970, display_len=53)"
    assert sorted(p.name for p in (tmp_path / "s" / "keys").iterdir()) == [
        "L" * 200 + ".key.age", "M" * 227 + ".key.age", "M" * 247 + ".key.age", "empty.key.age",
        "signing-1.key.age"]
    with pytest.raises(QorvAuthorityError):
        store.load_key("never-stored")
    with pytest.raises(TypeError) as info:
        store.store_key("k", "text")
    assert str(info.value) == "Can't extract `str` to `Vec`"

    with pytest.raises(QorvAuthorityError):
        QorvFilesystemStore(str(tmp_path / "s"), "another passphrase").load_key("signing-1")


def test_key_files_interoperate_with_age(tmp_path):
    store = QorvFilesystemStore(str(tmp_path / "s"), "shared words")
    secret = os.urandom(48)
    store.store_key("ours", secret)
    written = (tmp_path / "s" / "keys" / "ours.key.age").read_bytes()
    assert age_peer("decrypt", "shared words", written) == secret
    theirs = age_peer("encrypt", "shared words", b"from the peer", log_n=10)
    (tmp_path / "s" / "keys" / "theirs.key.age").write_bytes(theirs)
    assert store.load_key("theirs") == b"from the peer"


def test_sqlite_store(tmp_path):
    db = tmp_path / "t.db"
    store = QorvSqlxStore(f"sqlite://{db}")
    assert db.exists() and store.block_count() == 0 and repr(store) == "QorvSqlxStore()"
    assert QorvSqlxStore(f"sqlite://{db}", max_connections=4).block_count() == 0
    import sqlite3
    tables = {r[0] for r in sqlite3.connect(db).execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"trust_chain_blocks", "trust_delegation_records"} <= tables
    # An explicit mode is left alone: read-only on a missing file cannot open.
    with pytest.raises(RuntimeError):
        QorvSqlxStore(f"sqlite://{tmp_path / 'none.db'}?mode=ro")
    assert not (tmp_path / "none.db").exists()
    assert QorvSqlxStore("sqlite::memory:").block_count() == 0
    with pytest.raises(RuntimeError, match="max_connections must be at least 1"):
        QorvSqlxStore(f"sqlite://{db}", 0)
    for bad in (-1, None, 2 ** 32):
        with pytest.raises((OverflowError, TypeError)) as info:
            QorvSqlxStore(f"sqlite://{db}", bad)
        assert info.value.__notes__ == ["while processing 'max_connections'"]


@pytest.fixture
def postgres_url():
    """A URL whose search path is a new schema of this test, dropped afterwards."""
    admin = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if not admin:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_POSTGRES_URL is not set")
        pytest.skip("RUDIVIR_TEST_POSTGRES_URL is not set")
    schema = "rudivir_qorv_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", admin, "-q", "-c", f"CREATE SCHEMA {schema}"], check=True, capture_output=True)
    sep = "&" if "?" in admin else "?"
    yield admin, schema, f"{admin}{sep}options=-csearch_path%3D{schema}"
    subprocess.run(["psql", admin, "-q", "-c", f"DROP SCHEMA IF EXISTS {schema} CASCADE"], check=False,
                   capture_output=True)


def test_postgres_store(postgres_url):
    admin, schema, url = postgres_url
    store = QorvSqlxStore(url)
    assert store.block_count() == 0
    listed = subprocess.run(["psql", admin, "-At", "-c",
                             f"SELECT table_name FROM information_schema.tables WHERE table_schema='{schema}' "
                             "ORDER BY 1"], check=True, capture_output=True, text=True).stdout.split()
    assert listed == ["trust_chain_blocks", "trust_delegation_records"]

    wrong = url.replace("postgres://postgres@", "postgres://postgres:hunter2secret@", 1)
    wrong = wrong.replace("/rudivir_test", "/rudivir_no_such_db", 1)
    with pytest.raises(RuntimeError) as info:
        QorvSqlxStore(wrong)
    assert "hunter2secret" not in str(info.value)
