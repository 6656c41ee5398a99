"""GovernedDistiller construction: the checks before any connection, the providers, the
clearance names, the governance posture, the store set-up and the attributes and repr."""

import inspect
import logging
import os
import sqlite3
import subprocess
import sys

import pytest

from distill_helpers import deterministic
from rudivir import _rudivir as rv
from rudivir import distill

TABLES = {"rag_index_entries", "rag_chunks", "rag_embeddings", "rag_accountability_anchors",
          "rag_index_activation_events", "rag_artifact_activation_events", "rag_derives_from_edges"}

# An unreachable server: a refused check must come before any connection is tried.
NO_SERVER = "postgres://u:hunter2@127.0.0.1:1/db"


def tables(path):
    with sqlite3.connect(path) as conn:
        return {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}


@pytest.mark.parametrize("kwargs, message", [
    ({"tenant": "   "}, "tenant must be non-empty (tenant isolation is fail-closed)"),
    ({"owning_level": "Build"}, "unknown owning_level: 'Build' (expected platform/build/use)"),
    ({"role_address": "not an address"}, "invalid role_address 'not an address': "),
    ({"provider": "Acme"}, "unknown embed provider: 'Acme' (supported: openai, anthropic, google, mistral, cohere, "
                           "ollama, huggingface, perplexity, docker, deepseek)"),
    ({"who_clearance": ["classified"]},
     "unknown classification level: 'classified' (expected public/restricted/confidential/secret/top_secret)"),
])
def test_refusals_before_any_connection(kwargs, message):
    with pytest.raises(ValueError) as e:
        deterministic(NO_SERVER, **kwargs)
    assert str(e.value).startswith(message)


def test_argument_types():
    for name in ("space", "distill_model", "owning_level", "embed_provider", "auto_migrate"):
        with pytest.raises(TypeError):
            deterministic(NO_SERVER, **{name: None})
    for name in ("distill_responses", "who_clearance"):
        with pytest.raises(TypeError):
            rv.GovernedDistiller(NO_SERVER, "acme", "s1", "D1-R1", **{name: "text"})
    with pytest.raises(TypeError):
        rv.GovernedDistiller(NO_SERVER, "acme", "s1")
    with pytest.raises(TypeError):
        deterministic(NO_SERVER, ungoverned=1)


@pytest.mark.parametrize("kwargs", [
    {"provider": "OpenAI"}, {"provider": "Gemini"}, {"provider": "hf"},
    # provider wins: a bad embed_provider goes unnoticed.
    {"provider": "ollama", "embed_provider": "nope"},
    {"who_clearance": ["SECRET", None, "Top_Secret", "topsecret"]},
    {"owning_level": "platform"}, {"owning_level": "use"},
])
def test_accepted_settings(sqlite_url, kwargs):
    deterministic(sqlite_url, **kwargs)


def test_attributes_repr_and_store(sqlite_url, tmp_path):
    d = deterministic(sqlite_url, tenant=" acme ")
    assert d.tenant == " acme " and d.space == "distill-v1"
    assert repr(d) == 'GovernedDistiller(tenant=" acme ", space="distill-v1", staged=0)'
    assert tables(tmp_path / "rag.db") >= TABLES
    quoted = deterministic(sqlite_url, tenant='a"b\n', space="s")
    assert repr(quoted) == 'GovernedDistiller(tenant="a\\"b\\n", space="s", staged=0)'


def test_auto_migrate_false_creates_no_table(tmp_path):
    path = tmp_path / "bare.db"
    deterministic(f"sqlite:{path}", auto_migrate=False)
    assert not (tables(path) & TABLES)


def test_open_store_failure_hides_the_password():
    with pytest.raises(RuntimeError) as e:
        deterministic(NO_SERVER)
    assert str(e.value).startswith("open store failed: ")
    assert "hunter2" not in str(e.value)


def test_class_shape():
    assert rv.GovernedDistiller.__module__ == "rudivir.distill"
    assert distill.__all__ == ["GovernedDistiller", "RankingEval", "EvalRunner", "ProbeHarness", "ProbeSeeder",
                               "rag_metric_names"]
    assert distill.GovernedDistiller is rv.GovernedDistiller
    params = inspect.signature(rv.GovernedDistiller).parameters
    assert list(params)[:4] == ["database_url", "tenant", "distill_session", "role_address"]
    assert len(params) == 20
    assert params["auto_migrate"].default is True and params["ungoverned"].default is None


class TestPosture:
    def test_live_build_refused_even_with_a_role_address(self, sqlite_url, posture_required):
        with pytest.raises(ValueError) as e:
            rv.GovernedDistiller(sqlite_url, "acme", "s1", "D1-R1", api_key="sk-test")
        text = str(e.value)
        assert text.startswith("A bare un-governed real-egress client was constructed while the "
                               "RUDIVIR_GOVERNANCE_REQUIRED\nposture is active")
        assert "NOT satisfy this posture." in text

    def test_deterministic_build_ignores_the_posture(self, sqlite_url, posture_required, caplog):
        with caplog.at_level(logging.WARNING):
            deterministic(sqlite_url)
        assert not [r for r in caplog.records if "GovernedDistiller" in r.getMessage()]

    def test_ungoverned_warns_once_per_process(self, tmp_path):
        # A process of its own: the warning is reported once per process.
        script = (
            "from rudivir import _rudivir as rv\n"
            "rv.set_governance_required(True)\n"
            f"url = 'sqlite:{tmp_path / 'w.db'}'\n"
            "for s in ('s1', 's2'):\n"
            "    rv.GovernedDistiller(url, 'acme', s, 'D1-R1', api_key='sk-test', ungoverned=True)\n")
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        assert run.stderr.count("GovernedDistiller(...)") == 1, run.stderr
        assert "sk-test" not in run.stderr


def test_live_key_rules(sqlite_url):
    with pytest.raises(ValueError) as e:
        rv.GovernedDistiller(sqlite_url, "acme", "s1", "D1-R1", provider="mistral", api_key="m-key")
    assert str(e.value).startswith("explicit api_key injection is supported for openai/anthropic/google (got Mistral)")
    with pytest.raises(ValueError) as e:
        rv.GovernedDistiller(sqlite_url, "acme", "s1", "D1-R1")
    assert str(e.value).startswith("no LLM credentials configured for the live distill path: ")
    live = rv.GovernedDistiller(sqlite_url, "acme", "s1", "D1-R1", api_key="sk-very-secret")
    assert "sk-very-secret" not in repr(live)
