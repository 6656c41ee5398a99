"""Retrieval diagnostics: the top-k metric functions, QueryEval, RAGDiagnostics (one
retriever's report over a batch) and RetrieverLeaderboard (reports ranked per retriever).
An undefined metric is the str "NaN".

    from rudivir.rag_diagnostics import QueryEval, RAGDiagnostics, RetrieverLeaderboard
"""

from . import _rudivir
from ._areas import area_names

__all__ = area_names("QueryEval", "context_utilization")
globals().update({name: getattr(_rudivir, name) for name in __all__})
