"""Module initialisation: names and their order, exception types, re-import."""

import importlib
import importlib.util
import os
import subprocess
import sys
import types

import pytest

import rudivir
from rudivir import _rudivir

CORE_EXCEPTIONS = ["SoftTimeLimitExceeded", "GateUndetermined", "TerminalRecordNotWritten"]


def test_package_exposes_native_module():
    assert rudivir._rudivir.__name__ == "rudivir._rudivir"
    assert rudivir.__version__.count(".") == 2
    assert _rudivir.__doc__.startswith("Rudivir workflow engine Python binding.\n\nClasses:\n")
    assert "    `NodeRegistry`: Registry of available node types.\n" in _rudivir.__doc__


def test_all_lists_every_added_name_once_in_order():
    names = _rudivir.__all__
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(_rudivir, name)
    # The core exception types follow the core classes (added by their areas).
    core_classes = ["NodeRegistry", "WorkflowBuilder", "Workflow", "Runtime", "RuntimeConfig", "ExecuteOpts",
                    "ExecutionContext"]
    present = [n for n in core_classes if n in names]
    assert names[: len(present) + 3] == present + CORE_EXCEPTIONS


@pytest.mark.parametrize(
    "name, base, first_line, mentions",
    [
        ("SoftTimeLimitExceeded", Exception,
         "Raised when a workflow's soft time-limit watchdog has fired.", "workflow execution timed out"),
        ("GateUndetermined", RuntimeError,
         "Raised when a workflow gate's predicate COULD NOT BE EVALUATED.", "malformed_predicate"),
        ("TerminalRecordNotWritten", RuntimeError,
         "Raised when a run's terminal execution record could NOT be written.", "store_error"),
    ],
)
def test_core_exception_types(name, base, first_line, mentions):
    exc = getattr(_rudivir, name)
    assert issubclass(exc, base)
    assert exc.__module__ == "_rudivir"
    assert exc.__name__ == name
    assert exc.__doc__.splitlines()[0] == first_line
    assert mentions in exc.__doc__
    with pytest.raises(base):
        raise exc("x")


def test_soft_time_limit_is_not_a_runtime_error():
    assert not issubclass(_rudivir.SoftTimeLimitExceeded, RuntimeError)


def _fresh_module(module_class=None):
    spec = importlib.util.find_spec("rudivir._rudivir")
    module = importlib.util.module_from_spec(spec)
    if module_class is not None:
        module.__class__ = module_class
    spec.loader.exec_module(module)
    return module


def test_second_import_sees_the_same_types():
    saved = sys.modules.pop("rudivir._rudivir")
    try:
        again = importlib.import_module("rudivir._rudivir")
        assert again is not saved
        assert again.__all__ == saved.__all__
        for name in saved.__all__:
            assert getattr(again, name) is getattr(saved, name)
    finally:
        sys.modules["rudivir._rudivir"] = saved


def test_failing_step_stops_the_import():
    class Refusing(types.ModuleType):
        def __setattr__(self, name, value):
            if name == "GateUndetermined":
                raise LookupError("refused " + name)
            super().__setattr__(name, value)

    with pytest.raises(LookupError, match="refused GateUndetermined"):
        _fresh_module(Refusing)

    # The module object of the failed attempt keeps what was added before.
    module = importlib.util.module_from_spec(importlib.util.find_spec("rudivir._rudivir"))
    module.__class__ = Refusing
    with pytest.raises(LookupError):
        importlib.util.find_spec("rudivir._rudivir").loader.exec_module(module)
    assert "SoftTimeLimitExceeded" in module.__dict__
    assert "TerminalRecordNotWritten" not in module.__dict__


def test_broken_all_fails_the_import():
    spec = importlib.util.find_spec("rudivir._rudivir")
    module = importlib.util.module_from_spec(spec)
    module.__all__ = ("not", "a", "list")
    with pytest.raises(TypeError, match="__all__"):
        spec.loader.exec_module(module)


def test_import_creates_no_threads():
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import rudivir\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "print(before, after)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    before, after = map(int, out.stdout.split())
    assert after == before


def test_package_reexports_the_module_names():
    assert rudivir.__all__ == _rudivir.__all__
    for name in _rudivir.__all__:
        assert getattr(rudivir, name) is getattr(_rudivir, name)


@pytest.mark.parametrize("name, module, make", [
    ("Workflow", "builtins", None),
    ("AuditAnchor", "builtins", None),
    ("ExecutionContext", "rudivir", None),
    ("WorkflowBuilder", "builtins", lambda: _rudivir.WorkflowBuilder()),
    ("NodeRegistry", "builtins", lambda: _rudivir.NodeRegistry()),
    ("RuntimeConfig", "builtins", lambda: _rudivir.RuntimeConfig()),
    ("ExecuteOpts", "rudivir", lambda: _rudivir.ExecuteOpts()),
])
def test_class_type_names(name, module, make):
    cls = getattr(_rudivir, name)
    type_name = name if module == "builtins" else f"{module}.{name}"
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (module, name, name)
    assert repr(cls) == f"<class '{type_name}'>"
    # The interpreter's own messages print the type name too.
    if make is None:
        with pytest.raises(TypeError, match=rf"^cannot create '{type_name}' instances$"):
            cls()
    else:
        with pytest.raises(AttributeError, match=rf"^'{type_name}' object has no attribute 'nope'$"):
            make().nope
