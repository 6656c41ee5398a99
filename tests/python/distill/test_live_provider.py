"""The live engine against the provider double on 127.0.0.1: a distillation call, the
confirm's one embeddings request holding every text, and retrieval by query text."""

import json

from distill_helpers import reply
from provider_double import openai_chat_reply
from rudivir import _rudivir as rv


# The double's vectors count "cat", "dog" and "fish": the texts carry them so there is
# something to rank.
DOC = {"source_id": "pets.md", "locator": "pets.md", "content": "cat rules; dog rules"}
CATS = reply(("care of a cat", "pets.md §Cats", [(0, 9)]), ("care of a dog", "pets.md §Dogs", [(11, 20)]))


def test_live_distill_confirm_and_retrieve(double, store_url):
    double.queue(openai_chat_reply(10, 20, content=CATS))
    d = rv.GovernedDistiller(store_url, "acme", "live", "D1-R1", distill_model="gpt-4o-mini",
                             who_clearance=["top_secret"], embed_model="text-embedding-3-small",
                             api_key="sk-live-secret")
    out = d.distill([DOC])
    assert [c["description"] for c in out["descriptions"]] == ["care of a cat", "care of a dog"]
    [chat] = [r for r in double.requests if r["path"].endswith("/chat/completions")]
    body = json.loads(chat["body"])
    assert body["model"] == "gpt-4o-mini" and body["seed"] == 42
    assert body["response_format"] == {"type": "json_object"}
    assert chat["headers"]["authorization"] == "Bearer sk-live-secret"

    report = d.confirm(d.staged_ingest_ids()[0], "alice")
    assert report["description_embeddings"] == 2 and report["chunk_embeddings"] == 2
    embeds = [json.loads(r["body"]) for r in double.requests if r["path"].endswith("/embeddings")]
    assert len(embeds) == 1
    assert embeds[0]["model"] == "text-embedding-3-small"
    assert sorted(embeds[0]["input"]) == sorted(["care of a cat", "care of a dog", "cat rules", "dog rules"])
    assert d.ledger_entry_count() == 1

    with rv.with_caller_clearance(rv.DataClassification.gdpr()):
        ranked = d.retrieve("a cat", 1)["ranked"]
    assert [c["chunk_id"] for c in ranked] == ["pets.md::distilled::0::0"]
    assert ranked[0]["anchor"] == {"anchor": "pets.md §Cats", "origin": "distilled"}
    assert len([r for r in double.requests if r["path"].endswith("/embeddings")]) == 2
    assert "sk-live-secret" not in repr(d)
