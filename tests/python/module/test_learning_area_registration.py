"""The serving, distillation, evaluation and learning classes as the five registration
steps add them: the rows in their order, each class's module and each signature."""
import inspect

import pytest

from rudivir import _rudivir as r

# (first class, classes, functions), in registration order.
ROWS = [
    ("rudivir.rag_diagnostics", ["QueryEval", "RAGDiagnostics", "RetrieverLeaderboard"],
     ["recall_at_k", "precision_at_k", "mean_reciprocal_rank", "ndcg_at_k", "context_utilization"]),
    ({"GovernedDistiller": "rudivir.distill", "RankingEval": "builtins"}, ["GovernedDistiller", "RankingEval"], []),
    ("rudivir.distill", ["EvalRunner", "ProbeHarness", "ProbeSeeder"], ["rag_metric_names"]),
    ("builtins", ["InferenceEngine", "SamplingParams", "InferenceResponse", "ModelInfo", "AdapterMetadata",
                  "InferenceRequest", "EngineConfig", "ModelParams", "AdapterId", "AdapterInfo", "InferenceTiming",
                  "InferenceFinishReason", "StreamToken", "TrainingMethod", "DefaultAdapterManager",
                  "InFlightCounter", "AlignmentDiagnostics"],
     ["canonical_run_start_payload", "canonical_training_step_payload", "align_backend_available"]),
    ("builtins", ["EpsilonSchedule", "TabularExperience", "QLearning", "Sarsa", "Transition", "ReplayBuffer",
                  "EpisodeStats", "TrainingStats", "EnvHandle", "PolicyArtifactRef", "RlLifecycleProtocol"],
     ["frozen_lake", "cliff_walking", "callable_environment", "run_tabular_episode", "train_tabular"]),
]

NO_CONSTRUCTOR = ["ModelInfo", "InferenceResponse", "EnvHandle", "EpisodeStats", "TrainingStats", "PolicyArtifactRef"]

SIGNATURES = {
    "AdapterId": "()",
    "TrainingMethod": "(method)",
    "AdapterMetadata": "(name, rank=16, alpha=32.0, base_model='', path='', method='lora')",
    "DefaultAdapterManager": "()",
    "AlignmentDiagnostics": "(adapter_name, method=Ellipsis, base_model=Ellipsis, window=10000, run_id=None)",
    "canonical_run_start_payload": "(adapter_name, base_model, method)",
    "canonical_training_step_payload": "(step, reward, kl, loss)",
    "align_backend_available": "()",
    "EngineConfig": "(drain_timeout_secs=30, max_concurrent_requests=8, allowed_model_roots=None)",
    "ModelParams": "(context_length=0, gpu_layers=0, threads=0, use_mmap=True, use_mlock=False, batch_size=512, "
                   "seed=0)",
    "AdapterInfo": "(name='', scale=1.0, path='')",
    "InFlightCounter": "()",
    "InferenceEngine": "(max_concurrent_requests=8, drain_timeout_secs=30, allowed_model_roots=None)",
    "SamplingParams": "(temperature=0.7, top_p=0.9, top_k=40, max_tokens=256, repetition_penalty=1.1, seed=0, "
                      "stop_sequences=None)",
    "InferenceRequest": "(prompt, sampling=None)",
    "StreamToken": "(index, text, token_id, is_final=False, logprob=None, finish_reason=None)",
    "InferenceTiming": "(prompt_eval_ms=0.0, generation_ms=0.0, total_ms=0.0, tokens_per_second=0.0)",
    "InferenceFinishReason": "(reason)",
    "RankingEval": "(k)",
    "EvalRunner": "(k, model, client)",
    "ProbeSeeder": "(client, model, version)",
    "ProbeHarness": "(runner, max_retries=0)",
    "rag_metric_names": "()",
    "QueryEval": "(query_id, retrieved, relevant, relevance_scores=None, context_tokens_used=None, "
                 "context_tokens_retrieved=None)",
    "RAGDiagnostics": "(k)",
    "RetrieverLeaderboard": "()",
    "recall_at_k": "(retrieved, relevant, k)",
    "precision_at_k": "(retrieved, relevant, k)",
    "mean_reciprocal_rank": "(retrieved_batches, relevant_per_query)",
    "ndcg_at_k": "(retrieved, relevance_scores, k)",
    "context_utilization": "(context_tokens_used, context_tokens_retrieved)",
    "QLearning": "(alpha, gamma, epsilon, seed=None)",
    "Sarsa": "(alpha, gamma, epsilon, seed=None)",
    "Transition": "(state, action, reward, next_state, done)",
    "ReplayBuffer": "(capacity, seed=None)",
    "EpsilonSchedule": "(start, end, decay_steps)",
    "TabularExperience": "(state, action, reward, next_state, done, num_actions, next_action=None)",
    "RlLifecycleProtocol": "(tenant_id=None)",
    "frozen_lake": "(slippery=False)",
    "cliff_walking": "()",
    "callable_environment": "(reset, step, observation_space_n, action_space_n)",
    "run_tabular_episode": "(env, agent, seed=None)",
    "train_tabular": "(env, agent, num_episodes, seed=None)",
}


def test_the_five_rows_in_order():
    names = list(r.__all__)
    starts = []
    for module, classes, functions in ROWS:
        start = names.index(classes[0])
        assert names[start:start + len(classes) + len(functions)] == classes + functions
        starts.append(start)
        for name in classes:
            expected = module[name] if isinstance(module, dict) else module
            assert getattr(r, name).__module__ == expected, name
            assert isinstance(getattr(r, name), type)
        for name in functions:
            assert getattr(r, name).__module__ == "rudivir._rudivir", name
    assert starts == sorted(starts)
    assert sum(len(c) for _, c, _ in ROWS) == 36 and sum(len(f) for _, _, f in ROWS) == 14


def test_signatures_and_constructors():
    for name, text in SIGNATURES.items():
        assert str(inspect.signature(getattr(r, name))) == text, name
    assert str(inspect.signature(r.GovernedDistiller)).startswith("(database_url, tenant, distill_session, "
                                                                  "role_address, space=Ellipsis,")
    assert str(inspect.signature(r.AlignmentDiagnostics.record_training_step)) == "(step, reward, kl, loss)"
    for name in NO_CONSTRUCTOR:
        with pytest.raises(TypeError):
            getattr(r, name)()
