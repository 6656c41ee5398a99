"""Governed knowledge distillation and its evaluation: GovernedDistiller, which distils
documents into a tenant's retrieval store behind a confirm-ledger and retrieves with
accountability anchors; RankingEval, the deterministic ranking metrics of retrieval output;
EvalRunner, the ranking means plus five model judges over a batch; ProbeHarness, a probe
set under a retry budget with expectations and artifact-activation capture; ProbeSeeder,
starter probes reasoned by a model; and rag_metric_names.

    from rudivir.distill import GovernedDistiller, RankingEval, EvalRunner, ProbeHarness
"""

from . import _rudivir
from ._areas import area_names

__all__ = area_names("GovernedDistiller", "rag_metric_names")
globals().update({name: getattr(_rudivir, name) for name in __all__})
