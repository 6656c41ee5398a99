"""Governed knowledge distillation: GovernedDistiller, which distils documents into a
tenant's retrieval store behind a confirm-ledger and retrieves with accountability anchors,
and RankingEval, the deterministic ranking metrics of retrieval output.

    from rudivir.distill import GovernedDistiller, RankingEval
"""

from . import _rudivir
from ._areas import area_names

__all__ = area_names("GovernedDistiller", "RankingEval")
globals().update({name: getattr(_rudivir, name) for name in __all__})
