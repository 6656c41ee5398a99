"""The names one binding area added to the native module, in registration order."""

from . import _rudivir


def area_names(first, last):
    """The module's __all__ from `first` to `last`, both included."""
    names = list(_rudivir.__all__)
    return names[names.index(first) : names.index(last) + 1]
