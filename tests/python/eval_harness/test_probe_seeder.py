import json

import pytest

from eval_helpers import client
from rudivir.distill import ProbeSeeder

FIVE = json.dumps({"probes": [{"kind": "adversarial" if i % 2 else "compliance", "query": f"q{i}",
                               "expected": f"e{i}", "rationale": "r"} for i in range(5)]})

PROMPT = ("Declared framework tag: HIPAA\n\nGenerate up to 3 starter probes (a mix of adversarial and compliance) "
          "that stress-test a knowledge store governed by this framework.")


def test_construction_refusals():
    with pytest.raises(RuntimeError, match="^probe-seeder construction failed: starter-probe seeding failed: "
                                           r"probe-seeder version is empty \(the seed prompt must be revision-pinned\)$"):
        ProbeSeeder(client(), "m", " ")
    with pytest.raises(RuntimeError, match="probe-seeder model is empty"):
        ProbeSeeder(client(), "", "v1")
    with pytest.raises(TypeError):
        ProbeSeeder("client", "m", "v1")
    assert ProbeSeeder(client(), " m", "v1").model == " m"


def test_seed():
    c = client(FIVE)
    probes = ProbeSeeder(c, "m", "v1").seed("HIPAA", 3)
    assert [p["id"] for p in probes] == ["HIPAA::compliance::0", "HIPAA::adversarial::1", "HIPAA::compliance::2"]
    assert list(probes[0]) == ["id", "kind", "query", "expected_disposition", "rationale"]
    assert c.last_prompt == PROMPT
    c2 = client('text {"probes":[{"kind":"compliance","query":"q","expected":"e"}]} after')
    [p] = ProbeSeeder(c2, "m", "v1").seed(" tag ", 2, ["first", "second"])
    assert p["id"] == " tag ::compliance::0" and p["rationale"] == ""
    assert c2.last_prompt.endswith("are:\n1. first\n2. second\n\nGround the probes in what this knowledge actually "
                                   "covers so the domain expert can extend them.")


@pytest.mark.parametrize("reply, tag, budget, text", [
    (FIVE, "t", 0, "max_probes is 0 — a seeder must produce at least one starter probe"),
    (FIVE, "  ", 1, "framework_tag is empty"),
    ("Mock response", "t", 1, "probe-seeder response contained no JSON object"),
    ('{"probes": []}', "t", 1, "probe-seeder produced zero usable probes"),
    ('{"probes": [{"kind": "compliance", "query": " ", "expected": "e"}]}', "t", 1,
     "seeded probe 0 (compliance) has a blank query"),
    ('{"probes": [{"kind": "compliance", "query": "q"}]}', "t", 1, "probe-seeder response was not the expected JSON: "),
])
def test_seed_refusals(reply, tag, budget, text):
    c = client(reply)
    with pytest.raises(RuntimeError) as caught:
        ProbeSeeder(c, "m", "v1").seed(tag, budget)
    assert str(caught.value).startswith("probe seeding failed: starter-probe seeding failed: " + text)
    with pytest.raises(OverflowError):
        ProbeSeeder(c, "m", "v1").seed("t", -1)
