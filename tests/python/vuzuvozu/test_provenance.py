"""The retrieval-provenance functions on SQLite files, PostgreSQL and MariaDB, through both
ways of creating the store's tables: derives-from edges, the activation drain, the anchor
sweeps, coverage, activation overlap and the rendered reports. Every test gets a new
database of its own, dropped afterwards."""

import asyncio
import json
import os
import shutil
import threading
import uuid

import pytest

import rudivir.rag_provenance as rp
from rudivir import _rudivir as rv

from conftest import _server_url

TENANT = "t1"
STAMP = "2024-05-06T07:08:09Z"


class Store:
    def __init__(self, dialect, path, tmp_path, earlier=()):
        self.dialect = dialect
        self._admin = None
        name = "prov_" + uuid.uuid4().hex[:12]
        if dialect == "sqlite":
            self.url = f"sqlite:{tmp_path / 'prov.db'}"
        else:
            variable, query = (("RUDIVIR_TEST_POSTGRES_URL", "?sslmode=disable") if dialect == "postgres"
                               else ("RUDIVIR_TEST_MYSQL_URL", "?ssl-mode=DISABLED"))
            server = _server_url(variable, "")
            self._admin = rv.Vuzuvozu(server + query)
            self._admin.execute_raw(f"CREATE DATABASE {name}")
            self._db = name
            self.url = server.rsplit("/", 1)[0] + "/" + name + query
        # What an earlier version left in the database, before this version opens it.
        if earlier:
            before = rv.Vuzuvozu(self.url)
            for statement in earlier:
                before.execute_raw(statement)
            before.close()
        # The drain runs on the framework object; every other function on the express facade.
        if path == "migration":
            self.vz = rv.Vuzuvozu(self.url, auto_migrate=True)
            rv.register_rag_provenance_models(self.vz)
            self.ex = self.vz.express
        else:
            self.vz = rv.Vuzuvozu(self.url)
            self.ex = rv.ZevadevaRiduver(self.url)
            rv.register_rag_provenance_models_express(self.ex)
            rv.register_rag_provenance_models(self.vz)

    def insert(self, table, **columns):
        columns.setdefault("tenant_id", TENANT)
        columns.setdefault("created_at", STAMP if self.dialect != "mysql" else "2024-05-06 07:08:09")
        columns.setdefault("updated_at", columns["created_at"])
        names = ", ".join(columns)
        marks = ", ".join("?" for _ in columns)
        values = [json.dumps(v) if isinstance(v, (dict, list)) else v for v in columns.values()]
        if self.dialect == "postgres":
            marks = ", ".join("CAST(? AS JSONB)" if isinstance(v, (dict, list)) else "?" for v in columns.values())
        self.vz.execute_raw(f"INSERT INTO {table} ({names}) VALUES ({marks})", values)

    def chunk(self, id, source, locator, span, index_key, tenant=TENANT):
        self.insert("rag_chunks", id=id, content="text", index_key=index_key, accountability_anchors=[],
                    sensitivity="public", tenant_id=tenant,
                    source_ref={"source_id": source, "locator": locator, "span": span})

    def entry(self, id, status, description="d", framework_tag=None, tenant=TENANT):
        self.insert("rag_index_entries", id=id, description=description, chunk_refs=[], accountability_anchors=[],
                    coverage_status=status, classification="public", owning_level="team", cascade_scope="scoped",
                    distill_session="s", framework_tag=framework_tag, tenant_id=tenant)

    def anchor(self, id, anchor, chunk_refs, origin="distilled", tenant=TENANT):
        self.insert("rag_accountability_anchors", id=id, anchor=anchor, chunk_refs=chunk_refs, origin=origin,
                    tenant_id=tenant)

    def index_event(self, key, agent, incorporated=None, tenant=TENANT):
        stamp = STAMP if self.dialect != "mysql" else "2024-05-06 07:08:09"
        self.insert("rag_index_activation_events", id=str(uuid.uuid4()), index_key=key, agent_id=agent,
                    session_id="s", timestamp=stamp, incorporated=incorporated, tenant_id=tenant)

    def close(self):
        status = self.vz.pool_status()
        assert status["idle"] == status["pool_size"], f"connections still lent out: {status}"
        self.ex.close()
        self.vz.close()
        if self._admin is not None:
            self._admin.execute_raw(f"DROP DATABASE {self._db}")
            self._admin.close()


@pytest.fixture(params=[(d, p) for d in ("sqlite", "postgres", "mysql") for p in ("migration", "express")],
                ids=lambda p: "-".join(p))
def store(request, tmp_path):
    handle = Store(*request.param, tmp_path)
    yield handle
    handle.close()


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def one_store(request, tmp_path):
    """The store on each dialect, through the migration path only."""
    handle = Store(request.param, "migration", tmp_path)
    yield handle
    handle.close()


# ---- constants, parsers and the edge class ----------------------------------------------


def test_area_surface_and_constants():
    names = list(rv.__all__)
    start = names.index("DerivesFromEdge")
    assert names[start:start + 20] == [
        "DerivesFromEdge", "register_rag_provenance_models", "register_rag_provenance_models_express",
        "rag_provenance_model_names", "derives_from_edge_fields", "cascade_scope_resolve", "observation_tier_parse",
        "validate_provenance_anchor", "persist_derives_from_edge", "provenance_of", "derived_from_endpoint",
        "drain_artifact_activation_events", "sweep_unbacked_anchors", "compute_source_coverage",
        "compute_corpus_coverage", "render_corpus_coverage", "aggregate_index_activation_overlap",
        "aggregate_artifact_activation_overlap", "render_activation_report", "sweep_orphaned_chunks"]
    assert rp.__all__ == names[start:start + 20] and rp.DerivesFromEdge is rv.DerivesFromEdge
    assert rv.DerivesFromEdge.__module__ == "rudivir.rag_provenance"
    first = rv.rag_provenance_model_names()
    first.append("x")
    assert rv.rag_provenance_model_names() == ["IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor",
                                               "RagIndexActivationEvent", "ArtifactActivationEvent"]
    assert rv.derives_from_edge_fields() == ["id", "artifact", "endpoint", "emitted_by", "tenant_id"]


@pytest.mark.parametrize(
    "stored, expected",
    [(None, "scoped"), ("generic", "generic"), ("Generic", "scoped"), ("", "scoped"), (" generic", "scoped"),
     ("other", "scoped")],
)
def test_cascade_scope_fails_closed(stored, expected):
    assert rv.cascade_scope_resolve(stored) == expected


@pytest.mark.parametrize(
    "tier, expected",
    [("observed", "observed"), ("availability", "availability"), ("self-reported", "self-reported"),
     ("self_reported", None), ("OBSERVED", None), (" observed", None)],
)
def test_observation_tier_is_taken_verbatim(tier, expected):
    assert rv.observation_tier_parse(tier) == expected


def test_parser_argument_types():
    assert rv.cascade_scope_resolve() == "scoped"
    for call in (lambda: rv.cascade_scope_resolve(5), lambda: rv.observation_tier_parse(None),
                 lambda: rv.observation_tier_parse()):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "anchor, accepted",
    [
        ("src/app.py \u00a7Loading", True),
        ("rudivir::core::json", True),
        ("src/app.py#load_config", True),
        ("load_config(path)", True),
        ("", False),
        ("   ", False),
        ("kp://src/a.py#load", False),
        ("Kp://x::y", False),
        ("src/lib:42", False),
        ("src/app.py#L10-L20", False),
        ("just words", False),
    ],
)
def test_anchor_validation(anchor, accepted):
    if accepted:
        assert rv.validate_provenance_anchor(anchor) is None
    else:
        with pytest.raises(ValueError) as caught:
            rv.validate_provenance_anchor(anchor=anchor)
        if anchor.lower().startswith("kp://"):
            assert f"`{anchor}` is a kp:// mesh tuple" in str(caught.value)


def test_edge_object():
    edge = rv.DerivesFromEdge('e"1', "a", "b")
    assert (edge.id, edge.artifact, edge.endpoint, edge.emitted_by) == ('e"1', "a", "b", None)
    assert repr(edge) == str(edge) == r'DerivesFromEdge(id="e\"1", artifact="a", endpoint="b")'
    assert edge != rv.DerivesFromEdge('e"1', "a", "b")
    with pytest.raises(AttributeError):
        edge.id = "x"
    with pytest.raises(TypeError):
        rv.DerivesFromEdge("e", "a", 3)


# ---- registration ---------------------------------------------------------------------


@pytest.mark.parametrize("express", [False, True])
def test_registration_without_auto_migrate_creates_nothing(express, tmp_path):
    url = f"sqlite:{tmp_path / 'plain.db'}"
    for _ in range(2):
        vz = rv.Vuzuvozu(url)
        if express:
            target = rv.ZevadevaRiduver(url, auto_migrate=False)
            # Before registration a lookup names the model it misses, as every express lookup does.
            with pytest.raises(RuntimeError) as missing:
                rv.provenance_of(target, "docs/a.md#x", TENANT)
            assert str(missing.value) == ("provenance_of query failed: derives_from store error: not found: "
                                          "model not registered: DerivesFromEdge")
            rv.register_rag_provenance_models_express(target)
            # Registered, with no table behind it: the database is what refuses now.
            with pytest.raises(RuntimeError, match="^provenance_of query failed: derives_from store error: database"):
                rv.provenance_of(target, "docs/a.md#x", TENANT)
            target.close()
        else:
            rv.register_rag_provenance_models(vz)
            assert vz.registered_models[-7:] == ["IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor",
                                                 "RagIndexActivationEvent", "ArtifactActivationEvent",
                                                 "DerivesFromEdge"]
        assert vz.execute_raw("SELECT name FROM sqlite_master WHERE type = 'table'") == []
        vz.close()
    for register in (rv.register_rag_provenance_models, rv.register_rag_provenance_models_express):
        with pytest.raises(TypeError):
            register("not a framework")


def test_functions_but_the_drain_take_the_express_facade_only(tmp_path):
    url = f"sqlite:{tmp_path / 'facade.db'}"
    vz = rv.Vuzuvozu(url, auto_migrate=True)
    ex = rv.ZevadevaRiduver(url)
    try:
        for call in (lambda: rv.register_rag_provenance_models_express(vz),
                     lambda: rv.provenance_of(vz, "docs/a.md#x", TENANT),
                     lambda: rv.sweep_unbacked_anchors(vz, TENANT),
                     lambda: rv.aggregate_index_activation_overlap(vz, TENANT, 1)):
            with pytest.raises(TypeError) as refused:
                call()
            assert "'Vuzuvozu' object is not an instance of 'ZevadevaRiduver'" in str(refused.value)
            assert any("'express'" in note for note in refused.value.__notes__)
        with pytest.raises(TypeError):
            rv.drain_artifact_activation_events(ex, TENANT, str(tmp_path))

        # A facade whose connection an awaitable in flight still holds is not changed.
        async def shared():
            pending = ex.read_async("Nothing", 1)
            with pytest.raises(RuntimeError) as refused:
                rv.register_rag_provenance_models_express(ex)
            assert str(refused.value) == "cannot register rag_provenance models: ZevadevaRiduver is already shared"
            with pytest.raises(RuntimeError):
                await pending

        asyncio.run(shared())
        with pytest.raises(RuntimeError, match="model not registered: DerivesFromEdge"):
            rv.provenance_of(ex, "docs/a.md#x", TENANT)
        rv.register_rag_provenance_models_express(ex)
        assert rv.provenance_of(ex, "docs/a.md#x", TENANT) == []
    finally:
        ex.close()
        vz.close()


def test_registration_paths_when_tables_exist(one_store):
    again = rv.ZevadevaRiduver(one_store.url)
    second = rv.Vuzuvozu(one_store.url, auto_migrate=True)
    try:
        # CREATE TABLE IF NOT EXISTS: the express path may run again; the migration path
        # finds nothing to do and says so.
        rv.register_rag_provenance_models_express(again)
        with pytest.raises(RuntimeError) as caught:
            rv.register_rag_provenance_models(second)
        assert str(caught.value) == ("rag_provenance migration generation failed: migration failed: "
                                     "no schema differences found \u2014 nothing to migrate")
    finally:
        again.close()
        second.close()


# ---- edges ----------------------------------------------------------------------------


def test_edges_round_trip_per_tenant(store):
    vz = store.ex
    rv.persist_derives_from_edge(vz, rv.DerivesFromEdge("e1", "docs/out.md#summary", "src/a.py#load", "s-1"), TENANT)
    rv.persist_derives_from_edge(vz, rv.DerivesFromEdge("e2", "docs/out.md#summary", "src/b.py#save"), TENANT)
    rv.persist_derives_from_edge(vz, rv.DerivesFromEdge("e3", "docs/out.md#summary", "src/a.py#load"), "t2")

    forward = sorted(rv.provenance_of(vz, "docs/out.md#summary", TENANT), key=lambda e: e.id)
    assert [(e.id, e.endpoint, e.emitted_by) for e in forward] == [("e1", "src/a.py#load", "s-1"),
                                                                   ("e2", "src/b.py#save", None)]
    assert [e.id for e in rv.derived_from_endpoint(vz, "src/a.py#load", TENANT)] == ["e1"]
    assert [e.id for e in rv.derived_from_endpoint(express=vz, endpoint="src/a.py#load", tenant_id="t2")] == ["e3"]
    assert rv.provenance_of(vz, " docs/out.md#summary", TENANT) == []
    assert rv.provenance_of(vz, "docs/out.md#summary", "t3") == []


def test_tenants_choose_edge_and_event_ids_independently(store):
    """An edge's id and an index activation's id are the caller's: a second tenant stores its
    own row under an id the first already used, each reads its own, and within one tenant an
    id is still one row."""
    vz = store.ex
    mine = rv.DerivesFromEdge("e1", "docs/out.md#summary", "src/a.py#load", "s-1")
    rv.persist_derives_from_edge(vz, mine, TENANT)
    rv.persist_derives_from_edge(vz, rv.DerivesFromEdge("e1", "docs/out.md#summary", "src/b.py#save"), "t2")
    for tenant, endpoint in ((TENANT, "src/a.py#load"), ("t2", "src/b.py#save")):
        [edge] = rv.provenance_of(vz, "docs/out.md#summary", tenant)
        assert (edge.id, edge.endpoint) == ("e1", endpoint)
    with pytest.raises(RuntimeError, match="^persist derives_from edge failed: derives_from store error: "):
        rv.persist_derives_from_edge(vz, mine, TENANT)
    event = "7f0c2a4e-1b3d-4e5f-8a9b-0c1d2e3f4a5b"
    for tenant, agent in ((TENANT, "ann"), ("t2", "bob")):
        store.ex.create_scoped("RagIndexActivationEvent", {
            "id": event, "index_key": "k", "agent_id": agent, "session_id": "s",
            "timestamp": STAMP if store.dialect != "mysql" else "2024-05-06 07:08:09"}, True,
            rv.WriteScope(tenant_id=tenant))
    for tenant, agent in ((TENANT, "ann"), ("t2", "bob")):
        assert store.ex.read_with_tenant("RagIndexActivationEvent", event, tenant)["agent_id"] == agent
    assert rv.aggregate_index_activation_overlap(vz, "t2", 1) == [{"key": "k", "distinct_agent_count": 1,
                                                                   "bucket": "1-agent"}]


# The edge and index activation tables as the version before this one made them, keyed by
# id alone, with one row each of tenant t1.
EARLIER_EVENT = "0b9f6c1e-5d2a-4c4e-9f1a-2b3c4d5e6f70"
EARLIER_ROWS = [
    "INSERT INTO rag_derives_from_edges (id, artifact, endpoint, emitted_by, tenant_id, created_at, updated_at) "
    "VALUES ('e1', 'docs/out.md#summary', 'src/a.py#load', 's-1', 't1', '{0}', '{0}')",
    "INSERT INTO rag_index_activation_events (id, index_key, agent_id, session_id, timestamp, incorporated, "
    f"tenant_id, created_at, updated_at) VALUES ('{EARLIER_EVENT}', 'k', 'ann', 's', '{{0}}', NULL, 't1', '{{0}}', "
    "'{0}')",
]
EARLIER_TABLES = {
    "sqlite": [
        'CREATE TABLE "rag_derives_from_edges" ("id" TEXT PRIMARY KEY, "artifact" TEXT NOT NULL, '
        '"endpoint" TEXT NOT NULL, "emitted_by" TEXT, "tenant_id" TEXT NOT NULL, "created_at" TEXT NOT NULL, '
        '"updated_at" TEXT NOT NULL)',
        'CREATE TABLE "rag_index_activation_events" ("id" TEXT PRIMARY KEY, "index_key" TEXT NOT NULL, '
        '"agent_id" TEXT NOT NULL, "session_id" TEXT NOT NULL, "timestamp" TEXT NOT NULL, "incorporated" INTEGER, '
        '"tenant_id" TEXT NOT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL)',
    ],
    "postgres": [
        'CREATE TABLE "rag_derives_from_edges" ("id" TEXT PRIMARY KEY, "artifact" TEXT NOT NULL, '
        '"endpoint" TEXT NOT NULL, "emitted_by" TEXT, "tenant_id" TEXT NOT NULL, "created_at" TEXT NOT NULL, '
        '"updated_at" TEXT NOT NULL)',
        'CREATE TABLE "rag_index_activation_events" ("id" TEXT PRIMARY KEY, "index_key" TEXT NOT NULL, '
        '"agent_id" TEXT NOT NULL, "session_id" TEXT NOT NULL, "timestamp" TEXT NOT NULL, "incorporated" BOOLEAN, '
        '"tenant_id" TEXT NOT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL)',
    ],
    "mysql": [
        "CREATE TABLE `rag_derives_from_edges` ("
        "`id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin PRIMARY KEY, "
        "`artifact` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
        "`endpoint` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
        "`emitted_by` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin, "
        "`tenant_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
        "`created_at` DATETIME NOT NULL, `updated_at` DATETIME NOT NULL)",
        "CREATE TABLE `rag_index_activation_events` ("
        "`id` CHAR(36) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin PRIMARY KEY, "
        "`index_key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
        "`agent_id` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
        "`session_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
        "`timestamp` DATETIME NOT NULL, `incorporated` TINYINT(1), "
        "`tenant_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
        "`created_at` DATETIME NOT NULL, `updated_at` DATETIME NOT NULL)",
    ],
}
EARLIER_INDEXES = [
    ("rag_derives_from_edges", "artifact"), ("rag_derives_from_edges", "endpoint"),
    ("rag_derives_from_edges", "tenant_id"), ("rag_index_activation_events", "index_key"),
    ("rag_index_activation_events", "session_id"), ("rag_index_activation_events", "tenant_id"),
]


@pytest.mark.parametrize("dialect, path", [(d, p) for d in ("sqlite", "postgres", "mysql")
                                           for p in ("migration", "express")])
def test_an_earlier_store_opens_unchanged_and_takes_a_second_tenant(dialect, path, tmp_path):
    q = "`" if dialect == "mysql" else '"'
    stamp = STAMP if dialect != "mysql" else "2024-05-06 07:08:09"
    earlier = EARLIER_TABLES[dialect] + [
        f"CREATE INDEX {q}idx_{table}_{column}{q} ON {q}{table}{q} ({q}{column}{q})" for table, column in EARLIER_INDEXES
    ] + [row.format(stamp) for row in EARLIER_ROWS]
    handle = Store(dialect, path, tmp_path, earlier)
    try:
        dumps = {table: handle.vz.execute_raw(f"SELECT * FROM {table} ORDER BY tenant_id, id")
                 for table in ("rag_derives_from_edges", "rag_index_activation_events")}
        assert [r["id"] for r in dumps["rag_derives_from_edges"]] == ["e1"]
        assert [r["agent_id"] for r in dumps["rag_index_activation_events"]] == ["ann"]
        [edge] = rv.provenance_of(handle.ex, "docs/out.md#summary", TENANT)
        assert (edge.id, edge.endpoint, edge.emitted_by) == ("e1", "src/a.py#load", "s-1")
        assert handle.ex.read_with_tenant("RagIndexActivationEvent", EARLIER_EVENT, TENANT)["agent_id"] == "ann"

        rv.persist_derives_from_edge(handle.ex, rv.DerivesFromEdge("e1", "docs/out.md#summary", "src/b.py#x"), "t2")
        handle.ex.create_scoped("RagIndexActivationEvent", {
            "id": EARLIER_EVENT, "index_key": "k", "agent_id": "bob", "session_id": "s", "timestamp": stamp}, True,
            rv.WriteScope(tenant_id="t2"))
        with pytest.raises(RuntimeError, match="^persist derives_from edge failed: derives_from store error: "):
            rv.persist_derives_from_edge(handle.ex, edge, TENANT)
        # The earlier rows read as they were written; the second tenant's sort after them.
        for table, rows in dumps.items():
            now = handle.vz.execute_raw(f"SELECT * FROM {table} ORDER BY tenant_id, id")
            assert now[:1] == rows and [r["tenant_id"] for r in now] == [TENANT, "t2"], table
    finally:
        handle.close()


@pytest.mark.parametrize(
    "edge, tenant, error, text",
    [
        (("x", "src/lib:42", "src/a.py#load"), TENANT, ValueError, "derives_from `artifact`: "),
        (("x", "src/a.py#load", "src/app.py#L10-L20"), TENANT, ValueError, "derives_from `endpoint`: "),
        (("x", "kp://m", "src/lib:42"), TENANT, ValueError, "derives_from `artifact`: "),
        (("x", "src/lib:42", "src/a.py#load"), "  ", ValueError, "derives_from `artifact`: "),
        (("x", "src/a.py#load", "src/b.py#load"), "  ", RuntimeError, "derives_from store error: tenant required: "),
    ],
)
def test_refused_edges_write_nothing(one_store, edge, tenant, error, text):
    with pytest.raises(error) as caught:
        rv.persist_derives_from_edge(one_store.ex, rv.DerivesFromEdge(*edge), tenant)
    assert str(caught.value).startswith("persist derives_from edge failed: " + text)
    assert one_store.vz.execute_raw("SELECT id FROM rag_derives_from_edges") == []


def test_queries_need_a_tenant(one_store):
    for call, prefix in [(rv.provenance_of, "provenance_of query failed: "),
                         (rv.derived_from_endpoint, "derived_from_endpoint query failed: ")]:
        with pytest.raises(RuntimeError) as caught:
            call(one_store.ex, "src/a.py#load", " ")
        assert str(caught.value) == (prefix + "derives_from store error: tenant required: model DerivesFromEdge "
                                     "is multi-tenant but no tenant_id was provided")


# ---- activation drain -----------------------------------------------------------------


def line(artifact="planner", tier="observed", kind="agent", moment="session-start", agent="a1"):
    return json.dumps({"artifact_type": kind, "artifact_id": artifact, "session_id": "s1", "timestamp": STAMP,
                       "lifecycle_moment": moment, "observation_tier": tier, "agent_id": agent})


def stage(directory, files):
    directory.mkdir(exist_ok=True)
    for name, lines in files.items():
        (directory / name).write_text("\n".join(lines) + "\n")
    return str(directory)


def counts(inserted, skipped, files, errored):
    return {"inserted": inserted, "skipped_duplicates": skipped, "files_processed": files, "errored": errored}


def test_drain_once_per_source_line(store, tmp_path):
    staging = stage(tmp_path / "stage", {
        "a.jsonl": [line(), "", "   ", line(artifact="reviewer"), "{not json", line(tier="Observed")],
        "b.jsonl": [line(kind="tool"), line(moment="later"), line(agent=None)],
        "c.json": [line()], "d.JSONL": [line()], ".jsonl": [line()],
    })
    (tmp_path / "stage" / "sub.jsonl").mkdir()
    first = rv.drain_artifact_activation_events(store.vz, TENANT, staging)
    assert first == counts(3, 0, 2, 5)
    assert rv.drain_artifact_activation_events(store.vz, TENANT, staging) == counts(0, 3, 2, 5)
    moved = shutil.copytree(staging, tmp_path / "moved")
    assert rv.drain_artifact_activation_events(store.vz, TENANT, str(moved)) == counts(0, 3, 2, 5)
    # Blank lines still advance the line numbers kept with each row.
    rows = store.vz.execute_raw("SELECT source_file, source_line, artifact_id FROM rag_artifact_activation_events")
    assert sorted((r["source_file"], r["source_line"], r["artifact_id"]) for r in rows) == [
        ("a.jsonl", 1, "planner"), ("a.jsonl", 4, "reviewer"), ("b.jsonl", 3, "planner")]
    # Another tenant drains the same lines as its own.
    assert rv.drain_artifact_activation_events(store.vz, "t2", staging)["inserted"] == 3


def test_concurrent_drains_insert_each_line_once(one_store, tmp_path):
    staging = stage(tmp_path / "stage", {f"s{i}.jsonl": [line(artifact=f"x{j}") for j in range(20)]
                                         for i in range(3)})
    results = []

    def drain():
        results.append(rv.drain_artifact_activation_events(one_store.vz, TENANT, staging))

    threads = [threading.Thread(target=drain) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(r["inserted"] for r in results) == 60
    assert sum(r["skipped_duplicates"] for r in results) == 60
    (row,) = one_store.vz.execute_raw("SELECT COUNT(*) AS n FROM rag_artifact_activation_events")
    assert row["n"] == 60


def test_create_tables_restores_the_drain_key(one_store, tmp_path):
    # A table made before its composite key gets the key on the next create-tables run.
    (index,) = {name for name in list_unique_indexes(one_store) if name.startswith("uq_")}
    drop = f"DROP INDEX {index}" + (" ON rag_artifact_activation_events" if one_store.dialect == "mysql" else "")
    one_store.vz.execute_raw(drop)
    again = rv.ZevadevaRiduver(one_store.url)
    try:
        rv.register_rag_provenance_models_express(again)
    finally:
        again.close()
    staging = stage(tmp_path / "stage", {"a.jsonl": [line(), line()]})
    assert rv.drain_artifact_activation_events(one_store.vz, TENANT, staging)["inserted"] == 2
    assert rv.drain_artifact_activation_events(one_store.vz, TENANT, staging) == counts(0, 2, 1, 0)


def list_unique_indexes(store):
    if store.dialect == "sqlite":
        rows = store.vz.execute_raw("SELECT name FROM sqlite_master WHERE type = 'index' "
                                    "AND tbl_name = 'rag_artifact_activation_events'")
        return [r["name"] for r in rows]
    if store.dialect == "postgres":
        rows = store.vz.execute_raw("SELECT indexname FROM pg_indexes WHERE tablename = 'rag_artifact_activation_events'")
        return [r["indexname"] for r in rows]
    rows = store.vz.execute_raw("SHOW INDEX FROM rag_artifact_activation_events")
    return [r["Key_name"] for r in rows]


def test_drain_failures(one_store, tmp_path):
    empty = stage(tmp_path / "empty", {})
    assert rv.drain_artifact_activation_events(one_store.vz, TENANT, empty) == counts(0, 0, 0, 0)
    with pytest.raises(RuntimeError) as caught:
        rv.drain_artifact_activation_events(one_store.vz, TENANT, str(tmp_path / "missing"))
    assert str(caught.value).startswith("artifact activation drain failed: cannot read activation directory: ")
    with pytest.raises(RuntimeError) as caught:
        rv.drain_artifact_activation_events(one_store.vz, "   ", empty)
    assert str(caught.value) == ("artifact activation drain failed: tenant required: model ArtifactActivationEvent "
                                 "is multi-tenant but no tenant_id was provided")
    with pytest.raises(TypeError):
        rv.drain_artifact_activation_events(one_store.vz, TENANT, tmp_path)


# ---- sweeps and coverage ----------------------------------------------------------------


def anchors_fixture(store):
    store.anchor("an1", "src/a.py#load", ["c1"])
    store.anchor("an2", "src/b.py#gone", ["c2", "c3"], origin="hand-authored")
    store.anchor("an3", "src/c.py#lonely", [])
    store.anchor("an4", "src/d.py#hand", [], origin="hand-authored")
    store.anchor("an5", "src/e.py#other", [], tenant="t2")


def test_sweeps(store):
    anchors_fixture(store)
    assert rv.sweep_unbacked_anchors(store.ex, TENANT) == [
        {"id": "an3", "anchor": "src/c.py#lonely", "chunk_refs": [], "origin": "distilled"}]
    asked = []

    def resolver(anchor):
        asked.append(anchor)
        return anchor != "src/b.py#gone"

    orphaned = rv.sweep_orphaned_chunks(store.ex, TENANT, resolver)
    assert orphaned == [{"id": "an2", "anchor": "src/b.py#gone", "chunk_refs": ["c2", "c3"],
                         "origin": "hand-authored"}]
    assert sorted(asked) == ["src/a.py#load", "src/b.py#gone"]


def test_resolver_failures(one_store):
    anchors_fixture(one_store)
    one_store.anchor("an6", "src/f.py#third", ["c9"])
    asked = []

    def raising(anchor):
        asked.append(anchor)
        if len(asked) == 2:
            raise KeyError("second")
        return False

    with pytest.raises(KeyError):
        rv.sweep_orphaned_chunks(one_store.ex, TENANT, raising)
    assert len(asked) == 3
    with pytest.raises(TypeError):
        rv.sweep_orphaned_chunks(one_store.ex, TENANT, lambda anchor: 1)
    for call in (lambda: rv.sweep_orphaned_chunks(one_store.ex, TENANT, "resolver"),
                 lambda: rv.compute_corpus_coverage(one_store.ex, TENANT, "scope", None),
                 lambda: rv.render_corpus_coverage(one_store.ex, TENANT, "scope", 5)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == "resolver must be callable(anchor: str) -> bool"
    with pytest.raises(RuntimeError) as caught:
        rv.sweep_unbacked_anchors(one_store.ex, "  ")
    assert str(caught.value) == ("unbacked-anchor sweep failed: tenant required: model AccountabilityAnchor "
                                 "is multi-tenant but no tenant_id was provided")


def coverage_fixture(store):
    # Source "doc": spans 1-3 covered, 4-5 boilerplate, 6 uncovered; span 1 has a second,
    # unindexed chunk. Source "b" is listed first.
    store.chunk("c0", "b", "b.md", 1, "i-b")
    for n, key in [(1, "i1"), (2, "i2"), (3, "i3"), (4, "i4"), (5, "i5"), (6, "nowhere")]:
        store.chunk(f"c{n}", "doc", "doc.md", {"line": n}, key)
    store.chunk("c7", "doc", "doc.md", {"line": 1}, "missing")
    for key, status in [("i1", "distilled"), ("i2", "fallback-chunked"), ("i3", "distilled"),
                        ("i4", "boilerplate-dropped"), ("i5", "boilerplate-dropped"), ("i-b", "distilled")]:
        store.entry(key, status)


def test_source_coverage(store):
    coverage_fixture(store)
    got = rv.compute_source_coverage(store.ex, TENANT, "doc", "approved")
    assert got == {"source_id": "doc", "scope_label": "approved", "coverage": 0.75, "covered_span_count": 3,
                   "boilerplate_span_count": 2, "has_data": True, "has_gaps": True,
                   "uncovered_spans": [{"source_id": "doc", "locator": "doc.md", "span": {"line": 6}}]}
    assert list(got) == ["source_id", "scope_label", "coverage", "covered_span_count", "boilerplate_span_count",
                         "has_data", "has_gaps", "uncovered_spans"]
    none = rv.compute_source_coverage(store.ex, TENANT, "absent", "approved")
    assert (none["coverage"], none["has_data"], none["has_gaps"], none["uncovered_spans"]) == (None, False, False, [])
    # Another tenant sees none of it.
    with pytest.raises(RuntimeError):
        rv.compute_source_coverage(store.ex, " ", "doc", "approved")


def test_functions_take_the_express_facade_too(one_store):
    coverage_fixture(one_store)
    facade = rv.ZevadevaRiduver(one_store.url)
    rv.register_rag_provenance_models_express(facade)
    try:
        assert rv.compute_source_coverage(facade, TENANT, "doc", "approved") == \
            rv.compute_source_coverage(one_store.ex, TENANT, "doc", "approved")
    finally:
        facade.close()
    with pytest.raises(TypeError):
        rv.compute_source_coverage(object(), TENANT, "doc", "approved")


def test_corpus_coverage_and_unknown_status(one_store):
    coverage_fixture(one_store)
    one_store.anchor("an3", "src/c.py#lonely", [])
    corpus = rv.compute_corpus_coverage(one_store.ex, TENANT, "approved", lambda a: True)
    assert [s["source_id"] for s in corpus["sources"]] == ["b", "doc"]
    assert corpus["accountability"] == {"orphaned": [], "unbacked": [
        {"id": "an3", "anchor": "src/c.py#lonely", "chunk_refs": [], "origin": "distilled"}], "is_clean": False}
    empty = rv.compute_corpus_coverage(one_store.ex, "t9", "approved", lambda a: True)
    assert empty == {"scope_label": "approved", "sources": [],
                     "accountability": {"orphaned": [], "unbacked": [], "is_clean": True}}

    # A status spelled in another case fails every read of the index entries.
    one_store.entry("bad", "Distilled")
    for call, prefix in [
        (lambda: rv.compute_source_coverage(one_store.ex, TENANT, "doc", "approved"), "source-coverage query failed: "),
        (lambda: rv.render_corpus_coverage(one_store.ex, TENANT, "approved", lambda a: True), "coverage render failed: "),
    ]:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value).startswith(prefix + "query build error: IndexEntry `bad`: unrecognized coverage_status")
        assert str(caught.value).endswith("(fail-closed: unknown status is NOT silently coerced)")


def test_rendered_coverage_report(one_store):
    coverage_fixture(one_store)
    report = rv.render_corpus_coverage(one_store.ex, TENANT, "approved", lambda a: True)
    assert list(report) == ["scope_label", "corpus_coverage", "corpus_band", "corpus_annotation",
                            "total_covered_spans", "total_boilerplate_spans", "total_uncovered_spans", "sources",
                            "index_descriptions", "completeness"]
    doc = next(s for s in report["sources"] if s["source_id"] == "doc")
    assert (doc["coverage"], doc["band"]) == (0.75, "partially-covered")
    assert doc["annotation"].startswith("75")
    assert (report["total_covered_spans"], report["total_boilerplate_spans"], report["total_uncovered_spans"]) == (4, 2, 1)
    assert report["completeness"]["is_complete"] is False

    bare = rv.render_corpus_coverage(one_store.ex, "t9", "approved", lambda a: True)
    assert (bare["corpus_coverage"], bare["corpus_band"]) == (None, "no-data")


# ---- activation overlap and report ------------------------------------------------------


def test_activation_overlap_and_report(store):
    for key, agents in [("a", ["x"]), ("ab", ["x", "y"]), ("B", ["x", "y", "z", "x"])]:
        for agent in agents:
            store.index_event(key, agent)
    store.index_event("ab", "x", incorporated=False, tenant="t2")
    got = rv.aggregate_index_activation_overlap(store.ex, TENANT, 2)
    assert got == [{"key": "B", "distinct_agent_count": 3, "bucket": "many"},
                   {"key": "a", "distinct_agent_count": 1, "bucket": "1-agent"},
                   {"key": "ab", "distinct_agent_count": 2, "bucket": "some"}]
    assert [r["bucket"] for r in rv.aggregate_index_activation_overlap(store.ex, TENANT, 1)] == ["many", "1-agent", "many"]
    assert rv.aggregate_artifact_activation_overlap(store.ex, TENANT, 2) == []

    store.entry("a", "distilled")
    store.entry("never", "distilled")
    report = rv.render_activation_report(store.ex, TENANT, "approved", 2)
    indexes = {row["index_key"]: row for row in report["indexes"]}
    assert (indexes["never"]["bucket"], indexes["never"]["incorporation"]) == ("not-activated", "not-retrieved")
    assert indexes["a"]["distinct_agent_count"] == 1
    assert report["indexes_not_activated"] == 1
    assert sorted(u["index_key"] for u in report["undeclared_index_activations"]) == ["B", "ab"]


def test_overlap_arguments(one_store):
    with pytest.raises(OverflowError):
        rv.aggregate_index_activation_overlap(one_store.ex, TENANT, -1)
    with pytest.raises(TypeError):
        rv.aggregate_index_activation_overlap(one_store.ex, TENANT, 2.0)
    for call, text in [
        (lambda: rv.aggregate_index_activation_overlap(one_store.ex, " ", 1),
         "index-activation aggregate failed: tenant required: model RagIndexActivationEvent"),
        (lambda: rv.aggregate_artifact_activation_overlap(one_store.ex, " ", 1),
         "artifact-activation aggregate failed: tenant required: model ArtifactActivationEvent"),
        (lambda: rv.render_activation_report(one_store.ex, " ", "s", 1),
         "activation render failed: tenant required: model IndexEntry"),
    ]:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == text + " is multi-tenant but no tenant_id was provided"
