"""The database framework: the framework object and its configuration, models and
fields, raw SQL and row streams, classification and the caller's clearance, and the
framework's exception types.

    from rudivir.vuzuvozu import Vuzuvozu, with_caller_clearance, DataClassification
"""

from . import _rudivir
from ._areas import area_names

# The area's names, in the module's registration order.
__all__ = area_names("PoolSize", "RowStream")
globals().update({name: getattr(_rudivir, name) for name in __all__})
