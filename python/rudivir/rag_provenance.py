"""Retrieval provenance: derives-from edges and their queries, the activation drain, the
anchor sweeps, source and corpus coverage, activation overlap and the rendered reports.

    from rudivir.rag_provenance import DerivesFromEdge, persist_derives_from_edge, provenance_of
"""

from . import _rudivir
from ._areas import area_names

__all__ = area_names("DerivesFromEdge", "sweep_orphaned_chunks")
globals().update({name: getattr(_rudivir, name) for name in __all__})
