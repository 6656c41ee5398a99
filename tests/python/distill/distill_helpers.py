"""Helpers of the distillation tests: the sample document and reply, deterministic
distillers over a store URL, and caller vectors for a confirm."""

import json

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
