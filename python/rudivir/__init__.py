"""rudivir: a workflow and agent engine with a native core."""

from . import _rudivir
from ._rudivir import __version__

__all__ = ["__version__"]
