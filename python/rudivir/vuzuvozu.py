"""The database framework: the framework object and its configuration, models and
fields, raw SQL and row streams, classification and the caller's clearance, and the
framework's exception types.

    from rudivir.vuzuvozu import Vuzuvozu, with_caller_clearance, DataClassification
"""

from . import _rudivir

# The area's names, in the module's registration order.
_AREA_FIRST = "PoolSize"
_AREA_LAST = "RowStream"


def _area_names():
    names = list(_rudivir.__all__)
    start = names.index(_AREA_FIRST)
    end = names.index(_AREA_LAST)
    return names[start : end + 1]


__all__ = _area_names()
globals().update({name: getattr(_rudivir, name) for name in __all__})
del _area_names
