"""Vuzuvozu.express: a new ZevadevaRiduver on every access, over the framework object's
pools, knowing the models registered on the framework object at that access."""

import gc
import uuid

import pytest

from rudivir import _rudivir as rv

from conftest import open_db

PUBLIC = rv.DataClassification.public()


def model(name):
    m = rv.ModelDefinition(name, "fx_" + name.lower())
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("name", rv.FieldType.text(), nullable=True, classification=PUBLIC)
    return m


@pytest.fixture(params=["sqlite_file", "postgres", "mysql"])
def framework(request, tmp_path):
    db = open_db(request.param, tmp_path)
    vz = rv.Vuzuvozu(db.url, auto_migrate=True)
    suffix = uuid.uuid4().hex[:8]
    names = {k: k + suffix for k in ("A", "B", "C")}
    yield vz, names
    for name in names.values():
        db.vz.execute_raw(f"DROP TABLE IF EXISTS fx_{name.lower()}")
    vz.close()
    db.close()


def test_each_access_snapshots_the_registered_models(framework):
    vz, names = framework
    a, b, c = names["A"], names["B"], names["C"]
    vz.register_model(model(a))
    before = vz.express
    assert type(before) is rv.ZevadevaRiduver and vz.express is not before
    vz.register_model(model(b))
    after = vz.express

    assert before.create(a, {"id": 1, "name": "x"}) == {"id": 1, "name": "x"}
    with pytest.raises(RuntimeError, match=f"^create failed: not found: model not registered: {b}$"):
        before.create(b, {"id": 1})
    assert after.create(b, {"id": 1, "name": "y"}) == {"id": 1, "name": "y"}
    assert after.read(a, 1) == {"id": 1, "name": "x"}

    # A model registered on an express object stays with it; auto-migrate comes from the
    # framework object's configuration.
    after.register_model(model(c))
    assert after.create(c, {"id": 7}) == {"id": 7, "name": None}
    assert vz.registered_models == [a, b]
    with pytest.raises(RuntimeError, match=f"^create failed: not found: model not registered: {c}$"):
        vz.express.create(c, {"id": 8})

    # One set of pools: what an express object writes, the framework object reads.
    rows = vz.execute_raw(f"SELECT id, name FROM fx_{b.lower()}")
    assert rows == [{"id": 1, "name": "y"}]


def test_closing_or_dropping_one_leaves_the_others_working(framework):
    vz, names = framework
    a = names["A"]
    vz.register_model(model(a))
    first, second = vz.express, vz.express
    first.create(a, {"id": 1})
    first.close()
    assert vz.is_connected()
    assert second.read(a, 1) == {"id": 1, "name": None}
    del second
    gc.collect()
    assert vz.express.count(a) == 1
    assert vz.health_check()
    status = vz.pool_status()
    assert status["idle"] == status["pool_size"]

    # The pools belong to the framework object: closing it ends every express object's use.
    third = vz.express
    vz.close()
    with pytest.raises(RuntimeError, match="^read failed: "):
        third.read(a, 1)
