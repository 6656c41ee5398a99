"""Retrieval provenance: derives-from edges and their queries, the activation drain, the
anchor sweeps, source and corpus coverage, activation overlap and the rendered reports.

    from rudivir.rag_provenance import DerivesFromEdge, persist_derives_from_edge, provenance_of
"""

from . import _rudivir

# The area's names, in the module's registration order.
_AREA_FIRST = "DerivesFromEdge"
_AREA_LAST = "sweep_orphaned_chunks"


def _area_names():
    names = list(_rudivir.__all__)
    start = names.index(_AREA_FIRST)
    end = names.index(_AREA_LAST)
    return names[start : end + 1]


__all__ = _area_names()
globals().update({name: getattr(_rudivir, name) for name in __all__})
del _area_names
