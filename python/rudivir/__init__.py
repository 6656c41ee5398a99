"""rudivir: a workflow and agent engine with a native core."""

from . import _rudivir
from ._rudivir import *  # noqa: F401,F403  (every name the native module adds)
from ._rudivir import __version__

__all__ = list(_rudivir.__all__)
