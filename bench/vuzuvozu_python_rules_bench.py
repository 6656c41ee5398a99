"""The Python faces of the activation drain and of the validation layer against their usual
Python peers.

Drain: 100,000 staged activation lines (10 files of 10,000) drained through
`drain_artifact_activation_events` into a SQLite file, PostgreSQL and MariaDB, against
SQLAlchemy Core 1.4 doing json.loads per line and one executemany with ON CONFLICT DO
NOTHING (ON DUPLICATE KEY UPDATE on MariaDB) into the same tables, each under a tenant of
its own (the peer is the one of dudirar_evuvozaz_drain_sqlalchemy_bench.py).

Validation: `ValidationLayer.validate` on 100,000 dicts against `jsonschema` (Debian's
python3-jsonschema) with an equivalent schema, the validator built once. Target: at
least 5 times ahead.

Prints milliseconds and ratios (above 1: rudivir is ahead); exits 1 when a line is behind.

    RUDIVIR_TEST_POSTGRES_URL=postgres://... RUDIVIR_TEST_MYSQL_URL=mysql://... \\
        PYTHONPATH=build/python /usr/bin/python3 bench/vuzuvozu_python_rules_bench.py
"""

import os
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dudirar_evuvozaz_drain_sqlalchemy_bench import FILES, LINES, run_sqlalchemy, write_staging  # noqa: E402
from sqlalchemy_peer import framework_and_peer_urls  # noqa: E402

from rudivir import _rudivir as rv  # noqa: E402

RECORDS = 100_000


def drain_with_rudivir(url, staging):
    # The express facade creates missing tables; the drain runs on a framework object.
    express = rv.ZevadevaRiduver(url)
    try:
        rv.register_rag_provenance_models_express(express)
    finally:
        express.close()
    vz = rv.Vuzuvozu(url)
    try:
        rv.register_rag_provenance_models(vz)
        tenant = f"rv-bench-{uuid.uuid4().hex[:8]}"
        start = time.perf_counter()
        report = rv.drain_artifact_activation_events(vz, tenant, staging)
        elapsed = 1000 * (time.perf_counter() - start)
        assert report["inserted"] == FILES * LINES, report
        return elapsed
    finally:
        vz.close()


def drain_lines():
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        staging = os.path.join(tmp, "staging")
        os.mkdir(staging)
        write_staging(staging)
        sqlite_path = os.path.join(tmp, "drain.db")
        for db, (ours, theirs) in framework_and_peer_urls(sqlite_path).items():
            label = "mariadb" if db == "mysql" else db
            engine_ms = drain_with_rudivir(ours, staging)  # also creates the tables the peer reflects
            peer_ms = run_sqlalchemy(theirs, label, staging)
            rows.append((f"drain {label}", engine_ms, peer_ms, 1.0))
    return rows


def records():
    statuses = ["active", "inactive", "pending"]
    out = []
    for i in range(RECORDS):
        out.append({"name": f"user-{i}", "email": f"user{i}@example.com", "age": i % 120,
                    "status": statuses[i % 3], "code": f"AB-{i:06}"})
    # A tenth of them break a rule or two.
    for i in range(0, RECORDS, 10):
        out[i]["age"] = 150
        out[i]["status"] = "Active"
    return out


def validation_line():
    import jsonschema

    data = records()
    layer = rv.ValidationLayer()
    layer.add_rule("User", "name", "min_length", 2)
    layer.add_rule("User", "name", "max_length", 64)
    layer.add_rule("User", "email", "pattern", "*@*.*")
    layer.add_rule("User", "age", "range", [0, 130])
    layer.add_rule("User", "status", "one_of", ["active", "inactive", "pending"])
    layer.add_rule("User", "code", "pattern", "^AB-")
    schema = {
        "type": "object",
        "properties": {
            "name": {"type": "string", "minLength": 2, "maxLength": 64},
            "email": {"type": "string", "pattern": ".*@.*\\..*"},
            "age": {"type": "number", "minimum": 0, "maximum": 130},
            "status": {"type": "string", "enum": ["active", "inactive", "pending"]},
            "code": {"type": "string", "pattern": "^AB-"},
        },
    }
    validator = jsonschema.Draft202012Validator(schema)

    start = time.perf_counter()
    ours = sum(1 for d in data if layer.validate("User", d))
    engine_ms = 1000 * (time.perf_counter() - start)
    start = time.perf_counter()
    theirs = sum(1 for d in data if next(validator.iter_errors(d), None) is not None)
    peer_ms = 1000 * (time.perf_counter() - start)
    assert ours == theirs == RECORDS // 10, (ours, theirs)
    return [("ValidationLayer.validate", engine_ms, peer_ms, 5.0)]


def main():
    rows = drain_lines() + validation_line()
    print(f"{'line':26} {'rudivir ms':>11} {'peer ms':>10} {'ratio':>7} {'target':>7}")
    ahead = True
    for name, ours, theirs, target in rows:
        ratio = theirs / ours
        ahead = ahead and ratio >= target
        print(f"{name:26} {ours:11.1f} {theirs:10.1f} {ratio:7.2f} {target:7.1f}")
    return 0 if ahead else 1


if __name__ == "__main__":
    sys.exit(main())
