"""The distiller's write road against SQLAlchemy Core on the same work.

Runs build/bench/distill_write_bench (one distill of 1,000 documents of three clusters each
from mock replies, then a confirm landing every row and one embedding per description and
chunk; SQLite and PostgreSQL), then the same work through SQLAlchemy Core (Debian's
python3-sqlalchemy, with python3-psycopg2 for PostgreSQL): each reply read with json.loads
and turned into rows, every row read by key and inserted when absent in one transaction,
then the embedding upserts and the reference updates, each committed alone. Prints
documents per second of both and the ratio (above 1: the distiller is ahead).

    RUDIVIR_TEST_POSTGRES_URL=postgres://... /usr/bin/python3 bench/distill_write_peer.py
"""

import argparse
import json
import os
import sys
import time

from sqlalchemy_peer import (benchmark_times, compared, database_label, run_on_each_database,
                             use_engine_sqlite_pragmas)

DOCUMENTS = 1000


def corpus():
    """(source id, locator, content, reply) per document, as the benchmark builds them."""
    out = []
    for i in range(DOCUMENTS):
        content = ""
        clusters = []
        for k in range(3):
            start = len(content.encode())
            content += f"Part {k} of document {i} explains one idea in plain words. "
            clusters.append({"description": f"Idea {k} of document {i}", "anchor": f"§ Doc {i} part {k}",
                             "chunks": [{"start": start, "end": len(content.encode())}]})
        out.append((f"doc-{i}.md", f"docs/doc-{i}.md", content, json.dumps({"clusters": clusters})))
    return out


def tables(meta):
    import sqlalchemy as sa

    def t(name, *cols):
        return sa.Table(name, meta, sa.Column("id", sa.Text, primary_key=True), *cols,
                        sa.Column("tenant_id", sa.Text, nullable=False))

    text = lambda n, **kw: sa.Column(n, sa.Text, **kw)  # noqa: E731
    return {
        "index": t("rag_index_entries", text("description"), text("chunk_refs"), text("accountability_anchors"),
                   text("embedding_ref", nullable=True), text("coverage_status"), text("classification"),
                   text("owning_level"), text("cascade_scope"), text("distill_session")),
        "chunk": t("rag_chunks", text("content"), text("source_ref"), text("index_key"),
                   text("accountability_anchors"), text("sensitivity"), text("embedding_ref", nullable=True)),
        "anchor": t("rag_accountability_anchors", text("anchor"), text("chunk_refs"), text("origin")),
        "embedding": t("rag_embeddings", text("vector"), text("target_kind"), text("target_id"), text("model"),
                       text("space")),
    }


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def rows_of(docs):
    """The index entry, chunk and anchor rows of the replies, read with json.loads."""
    index, chunks, anchors = [], [], {}
    for source_id, locator, content, reply in docs:
        data = content.encode()
        for ci, cluster in enumerate(json.loads(reply)["clusters"]):
            refs = []
            for si, span in enumerate(cluster["chunks"]):
                cid = f"{source_id}::distilled::{ci}::{si}"
                refs.append(cid)
                chunks.append({"id": cid, "content": data[span["start"]:span["end"]].decode(),
                               "source_ref": dumps({"source_id": source_id, "locator": locator,
                                                    "span": {"start": span["start"], "end": span["end"]}}),
                               "index_key": f"{source_id}::cluster::{ci}",
                               "accountability_anchors": dumps([cluster["anchor"]]), "sensitivity": "top_secret",
                               "tenant_id": "bench"})
                anchors.setdefault(cluster["anchor"], []).append(cid)
            index.append({"id": f"{source_id}::cluster::{ci}", "description": cluster["description"],
                          "chunk_refs": dumps(refs), "accountability_anchors": dumps([cluster["anchor"]]),
                          "coverage_status": "distilled", "classification": "top_secret", "owning_level": "build",
                          "cascade_scope": "scoped", "distill_session": "bench", "tenant_id": "bench"})
    anchor_rows = [{"id": a, "anchor": a, "chunk_refs": dumps(refs), "origin": "distilled", "tenant_id": "bench"}
                   for a, refs in sorted(anchors.items())]
    return index, chunks, anchor_rows


def run_sqlalchemy(url, label):
    import sqlalchemy as sa
    from sqlalchemy.dialects import postgresql, sqlite

    docs = corpus()
    schema = f"bench_distill_peer_{os.getpid()}"
    engine = sa.create_engine(url, future=True)
    if label == "postgres":
        with engine.begin() as conn:
            conn.execute(sa.text(f"DROP SCHEMA IF EXISTS {schema} CASCADE"))
            conn.execute(sa.text(f"CREATE SCHEMA {schema}"))
        engine.dispose()
        engine = sa.create_engine(url, future=True, connect_args={"options": f"-csearch_path={schema}"})
    else:
        use_engine_sqlite_pragmas(engine)
    meta = sa.MetaData()
    t = tables(meta)
    meta.create_all(engine)
    insert = postgresql.insert if label == "postgres" else sqlite.insert
    try:
        start = time.perf_counter()
        index, chunks, anchors = rows_of(docs)
        with engine.begin() as conn:
            for table, rows in ((t["index"], index), (t["chunk"], chunks), (t["anchor"], anchors)):
                for row in rows:
                    present = conn.execute(sa.select(table).where(table.c.id == row["id"],
                                                                  table.c.tenant_id == "bench")).first()
                    if present is None:
                        conn.execute(table.insert(), row)
        auto = engine.execution_options(isolation_level="AUTOCOMMIT")
        with auto.connect() as conn:
            emb = t["embedding"]
            for kind, table, rows, vector in (("description", t["index"], index, "[0.25,0.5,1,-1]"),
                                              ("chunk", t["chunk"], chunks, "[1,0.5,0.25,0]")):
                for row in rows:
                    eid = f"emb::distill-v1::{kind}::{row['id']}"
                    values = {"id": eid, "vector": vector, "target_kind": kind, "target_id": row["id"],
                              "model": "distill-v1", "space": "distill-v1", "tenant_id": "bench"}
                    stmt = insert(emb).values(values)
                    conn.execute(stmt.on_conflict_do_update(index_elements=[emb.c.id],
                                                            set_={k: stmt.excluded[k] for k in values if k != "id"}))
                    conn.execute(table.update().where(table.c.id == row["id"], table.c.tenant_id == "bench")
                                 .values(embedding_ref=eid))
        ms = 1000 * (time.perf_counter() - start)
    finally:
        meta.drop_all(engine)
        if label == "postgres":
            with engine.begin() as conn:
                conn.execute(sa.text(f"DROP SCHEMA IF EXISTS {schema} CASCADE"))
        engine.dispose()
    return {("DistillConfirm", label): ms}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/distill_write_bench")
    args = parser.parse_args()
    ours = {(name, database_label(arg)): ms for (name, arg), ms in benchmark_times(args.binary).items()}
    peer = run_on_each_database(run_sqlalchemy)
    print(f"{'operation (1,000 documents)':28} {'database':9} {'distiller doc/s':>16} {'SQLAlchemy doc/s':>17} "
          f"{'ratio':>7}")
    rows = compared(ours, peer)
    for key, ms, other, ratio in rows:
        print(f"{key[0]:28} {key[1]:9} {DOCUMENTS * 1000 / ms:16.0f} {DOCUMENTS * 1000 / other:17.0f} {ratio:7.2f}")
    # At least twice as fast on SQLite, never slower on PostgreSQL.
    ok = all(ratio >= (2 if key[1] == "sqlite" else 1) for key, _, _, ratio in rows)
    return 0 if ok and rows else 1


if __name__ == "__main__":
    sys.exit(main())
