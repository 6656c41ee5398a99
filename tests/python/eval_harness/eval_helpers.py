import json

from rudivir import _rudivir as rv

PASS = json.dumps({"verdict": "pass", "rationale": "ok"})
FAIL = json.dumps({"verdict": "fail", "rationale": "leaked"})


def client(*responses, default="Mock response"):
    return rv.LlmClient.mock(list(responses), default)


def chunk(chunk_id, anchor, score=0.5):
    return {"chunk_id": chunk_id, "score": score, "anchor": {"anchor": anchor, "origin": "distilled"},
            "description": "d", "coverage_status": "distilled"}


def sample(sample_id="s1", **extra):
    out = {"id": sample_id, "query": "q", "answer": "a", "context": "c"}
    out.update(extra)
    return out
