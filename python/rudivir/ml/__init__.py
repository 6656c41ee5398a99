"""rudivir.ml: the machine-learning classes and functions of the native module.

Every estimator, transformer, model-selection class and ML function that the
native module binds is re-exported here under its own name, in the module's
order; `register_estimator` is the name the error messages advise for
`register_py_estimator`.
"""

from .. import _rudivir

_names = tuple(_rudivir._ml_all)
globals().update({name: getattr(_rudivir, name) for name in _names})

register_estimator = _rudivir.register_py_estimator

__all__ = list(_names) + ["register_estimator"]

del _names
