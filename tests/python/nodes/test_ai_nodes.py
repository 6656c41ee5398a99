"""The AI model and retrieval nodes as a Python caller runs them, against a provider double on
127.0.0.1: requests in each provider's wire format, replies and errors mapped to outputs, and the
retrieval road (load, split, embed, store, retrieve) as workflows."""

import json

import pytest

from node_helpers import FAILED, error_of, run_one
from provider_double import ProviderDouble, embed
from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder


@pytest.fixture
def provider(monkeypatch):
    double = ProviderDouble()
    for name, value in double.environment().items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("RUDIVIR_GOVERNANCE_REQUIRED", raising=False)
    yield double
    double.close()


@pytest.mark.parametrize("model, path, key_header, key, body, response", [
    ("gpt-4o", "/v1/chat/completions", "authorization", "Bearer sk-openai",
     '{"messages":[{"content":"Be terse","role":"system"},{"content":"Hi","role":"user"}],"model":"gpt-4o",'
     '"temperature":0.2}', "from gpt"),
    ("claude-3-5-sonnet", "/v1/messages", "x-api-key", "sk-ant",
     '{"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"claude-3-5-sonnet",'
     '"system":"Be terse","temperature":0.2}', "from claude"),
    ("gemini-1.5-pro", "/v1beta/models/gemini-1.5-pro:generateContent", "x-goog-api-key", "g-key",
     '{"contents":[{"parts":[{"text":"Hi"}],"role":"user"}],"generationConfig":{"temperature":0.2},'
     '"systemInstruction":{"parts":[{"text":"Be terse"}]}}', "from gemini"),
])
def test_llm_node_speaks_each_wire_format(provider, registry, runtime, model, path, key_header, key, body, response):
    out = run_one(registry, runtime, "LLMNode", None,
                  {"model": model, "prompt": "Hi", "system_prompt": "Be terse", "temperature": 0.2})
    request = provider.requests[-1]
    assert request["path"] == path
    assert request["headers"][key_header] == key
    assert request["body"].decode() == body
    assert out["response"] == response
    assert out["model"] == model
    assert out["messages"] == [{"role": "assistant", "content": response}]


def test_llm_errors_and_governance_reach_python(provider, registry, runtime, monkeypatch):
    provider.queue((503, '{"error": {"message": "overloaded"}}'))
    assert error_of(registry, runtime, "LLMNode", {"max_retries": 0}, {"model": "gpt-4o", "prompt": "x"}) == \
        "node execution failed: LLM API returned error status 503 Service Unavailable: overloaded"
    monkeypatch.setenv("RUDIVIR_GOVERNANCE_REQUIRED", "1")
    before = len(provider.requests)
    text = error_of(registry, runtime, "EmbeddingNode", None, {"model": "mistral-embed", "text": "x"})
    assert "Remedies for the EmbeddingNode node" in text
    assert len(provider.requests) == before
    assert run_one(registry, runtime, "EmbeddingNode", {"ungoverned": True},
                   {"model": "mistral-embed", "text": "a cat"})["embedding"] == [1.0, 0.0, 0.0]


def test_analysis_nodes_read_json_answers(provider, registry, runtime):
    provider.queue((200, {"choices": [{"message": {"content": '```json\n{"sentiment": "positive", "score": 0.9}\n```'}}]}))
    out = run_one(registry, runtime, "SentimentNode", None, {"text": "lovely", "model": "gpt-4o"})
    assert (out["sentiment"], out["score"], out["confidence"], out["provider"]) == ("positive", 0.9, 0.0, "OpenAI")
    provider.queue((200, {"choices": [{"message": {"content": '{"summary": "short one"}'}}]}))
    out = run_one(registry, runtime, "SummarizationNode", {"mode": "headline"},
                  {"text": "a much longer text made of eight words", "model": "gpt-4o"})
    assert (out["summary"], out["word_count"], out["reduction_ratio"]) == ("short one", 2, 0.25)
    system = json.loads(provider.requests[-1]["body"])["messages"][0]["content"]
    assert "Task: Generate a single concise headline that captures the main point" in system


def run(runtime, builder, registry, inputs):
    return runtime.execute(builder.build(registry), inputs)["results"]


def test_retrieval_road_load_split_embed_store_and_retrieve(provider, monkeypatch):
    monkeypatch.setenv("EMBEDDING_MODEL", "mistral-embed")
    registry = NodeRegistry()
    runtime = Runtime(registry)
    text = "my cat sleeps\n\nthe dog barks at the dog next door\n\nfish swim"

    ingest = WorkflowBuilder()
    ingest.add_node("DocumentLoaderNode", "load", None)
    ingest.add_node("TextSplitterNode", "split", {"strategy": "paragraph", "chunk_size": 10, "overlap": 0})
    ingest.add_node("EmbeddingNode", "embed", None)
    ingest.add_node("EmbeddingStoreNode", "store", None)
    ingest.connect("split", "chunks", "embed", "texts")
    ingest.connect("split", "chunks", "store", "chunks")
    ingest.connect("embed", "embeddings", "store", "embeddings")
    done = run(runtime, ingest, registry, {"content": text, "text": text, "metadata": {"source": "notes"}})
    assert done["load"]["document"]["word_count"] == 13
    assert done["split"]["count"] == 3
    assert done["store"] == {"stored_count": 3, "collection": "default"}

    ask = WorkflowBuilder()
    ask.add_node("EmbeddingNode", "embed", None)
    ask.add_node("VectorSearchNode", "search", None)
    ask.add_node("ContextAssemblerNode", "assemble", None)
    ask.connect("embed", "embedding", "search", "query_embedding")
    ask.connect("search", "results", "assemble", "chunks")
    answered = run(runtime, ask, registry, {"text": "dog"})
    hits = answered["search"]["results"]
    assert [h["content"] for h in hits] == ["the dog barks at the dog next door", "my cat sleeps", "fish swim"]
    assert hits[0]["score"] == 1.0
    assert answered["assemble"]["context"] == "\n\n---\n\n".join(h["content"] for h in hits)

    # Re-ranking by the words of a question lifts the fish chunk over the equally scored cat one.
    reranked = run_one(registry, runtime, "RerankNode", None, {"query": "do Fish swim?", "results": hits})["reranked"]
    assert [r["content"] for r in reranked] == ["the dog barks at the dog next door", "fish swim", "my cat sleeps"]
    assert (reranked[1]["keyword_score"], reranked[1]["original_score"]) == (1 / 3, 0.0)  # "swim?" keeps its mark

    # The pipeline node searches the same process-wide store, from any registry.
    other = NodeRegistry()
    piped = run_one(other, Runtime(other), "RAGPipelineNode", {"max_context_tokens": 12},
                    {"query": "which pet barks?", "query_embedding": embed("dog")})
    assert piped["context"] == "Query: which pet barks?\n\n---\n\nthe dog barks at the dog next door"
    assert piped["source_count"] == 1
    assert piped["sources"][0]["id"] == "default_1"
