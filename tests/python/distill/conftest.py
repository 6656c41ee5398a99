"""Fixtures of the distillation tests: a provenance store per test on SQLite (a temporary
file) and on PostgreSQL (a private schema on the scripts/services server), deterministic
distillers over it, and the provider double for the live engine."""

import json
import os
import subprocess
import uuid

import pytest

from provider_env import clean_provider_env, double, posture_required  # noqa: F401 (fixtures)
from rudivir import _rudivir as rv

DOC = {"source_id": "guide.md", "locator": "docs/guide.md", "content": "Hello world"}
CLUSTER = "guide.md::cluster::0"
CHUNK = "guide.md::distilled::0::0"


def reply(*clusters):
    """One distillation reply: clusters of (description, anchor, [(start, end), ...])."""
    return json.dumps({"clusters": [{"description": d, "anchor": a,
                                     "chunks": [{"start": s, "end": e} for s, e in spans]}
                                    for d, a, spans in clusters]})


REFUNDS = reply(("Refund rules", "policy.md §Refunds", [(0, 5)]))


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
def sqlite_url(tmp_path):
    return f"sqlite:{tmp_path / 'rag.db'}"


@pytest.fixture(params=["sqlite", "postgres"])
def store_url(request):
    """The same store tests on both databases."""
    return request.getfixturevalue(f"{request.param}_url")


def deterministic(url, responses=(REFUNDS,), **kwargs):
    kwargs.setdefault("who_clearance", ["top_secret"])
    return rv.GovernedDistiller(url, kwargs.pop("tenant", "acme"), kwargs.pop("session", "s1"),
                                kwargs.pop("role_address", "D1-R1"), distill_responses=list(responses), **kwargs)


def vectors(description=(1.0, 0.0), chunk=(1.0, 0.0), cluster=CLUSTER, chunk_id=CHUNK):
    return [{"target_kind": "description", "target_id": cluster, "vector": list(description)},
            {"target_kind": "chunk", "target_id": chunk_id, "vector": list(chunk)}]


def landed(distiller, docs=(DOC,), principal="alice", **kwargs):
    """A pass confirmed with caller vectors; returns the ingest id."""
    distiller.distill(list(docs))
    ingest = distiller.staged_ingest_ids()[-1]
    distiller.confirm_with_embeddings(ingest, principal, vectors(**kwargs))
    return ingest


@pytest.fixture(autouse=True)
def no_clearance_left():
    rv.reset_caller_clearance()
    yield
    rv.reset_caller_clearance()
