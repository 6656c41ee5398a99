"""RuntimeConfig and ExecuteOpts: arguments, canonical values, deprecations, exact errors."""

import math
import os
import warnings

import pytest

from rudivir._rudivir import ExecuteOpts, RuntimeConfig

CPUS = len(os.sched_getaffinity(0)) or 4
DURATION_MSG = " must be a finite, non-negative duration value representable as a Duration (got {})"


def test_defaults_issue_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = RuntimeConfig()
        values = (c.debug, c.max_concurrent_nodes, c.enable_cycles, c.conditional_execution,
                  c.node_timeout, c.workflow_timeout)
    assert values[0] is False and values[2] is False
    assert values[1] == os.cpu_count() or values[1] == CPUS
    assert values[3:] == ("skip", None, None)
    with pytest.warns(DeprecationWarning) as record:
        assert c.connection_validation == "strict"
    assert len(record) == 1
    assert str(record[0].message).startswith("RuntimeConfig.connection_validation has no effect")
    assert repr(c) == f"RuntimeConfig(debug=false, max_concurrent_nodes={c.max_concurrent_nodes}, enable_cycles=false)"


@pytest.mark.parametrize("given, canonical", [
    ("skip", "skip"), ("SkipBranches", "skip"), ("evaluate_all", "evaluate_all"), ("EvaluateAll", "evaluate_all"),
])
def test_conditional_execution_aliases(given, canonical):
    assert RuntimeConfig(conditional_execution=given).conditional_execution == canonical


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"conditional_execution": "fast"}, ValueError,
     'conditional_execution must be one of ["skip", "evaluate_all"], got "fast"'),
    ({"conditional_execution": "Skip"}, ValueError,
     'conditional_execution must be one of ["skip", "evaluate_all"], got "Skip"'),
    ({"conditional_execution": "evaluate-all"}, ValueError,
     'conditional_execution must be one of ["skip", "evaluate_all"], got "evaluate-all"'),
    ({"connection_validation": "WARN"}, ValueError,
     'connection_validation must be one of ["strict", "warn", "off"], got "WARN"'),
    ({"connection_validation": " warn"}, ValueError,
     'connection_validation must be one of ["strict", "warn", "off"], got " warn"'),
    ({"max_concurrent_nodes": 2**61}, ValueError, "max_concurrent_nodes must be at most 2305843009213693951"),
    ({"node_timeout": -1}, ValueError, "node_timeout" + DURATION_MSG.format("-1")),
    ({"node_timeout": -0.5}, ValueError, "node_timeout" + DURATION_MSG.format("-0.5")),
    ({"workflow_timeout": math.nan}, ValueError, "workflow_timeout" + DURATION_MSG.format("NaN")),
    ({"workflow_timeout": math.inf}, ValueError, "workflow_timeout" + DURATION_MSG.format("inf")),
    ({"node_timeout": 2.0**64}, ValueError, "node_timeout" + DURATION_MSG.format("18446744073709552000")),
    ({"debug": 1}, TypeError, "'int' object is not an instance of 'bool'"),
    ({"max_concurrent_nodes": -1}, TypeError, "can't convert negative int to unsigned"),
    ({"max_concurrent_nodes": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"conditional_execution": b"skip"}, TypeError, "'bytes' object is not an instance of 'str'"),
    ({"node_timeout": "1"}, TypeError, "must be real number, not str"),
])
def test_constructor_errors(kwargs, exc, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(exc) as info:
            RuntimeConfig(**kwargs)
    assert str(info.value) == message
    if exc is TypeError:
        assert info.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_deprecated_arguments_warn_in_order_and_read_back():
    with pytest.warns(DeprecationWarning) as record:
        c = RuntimeConfig(connection_validation="Warn", enable_monitoring=True, enable_resource_limits=False,
                          enable_security=None, enable_audit=False)
    names = [str(w.message).split(" ", 1)[0] for w in record]
    assert names == ["RuntimeConfig.connection_validation", "RuntimeConfig.enable_monitoring",
                     "RuntimeConfig.enable_resource_limits", "RuntimeConfig.enable_audit"]
    with pytest.warns(DeprecationWarning):
        assert (c.connection_validation, c.enable_monitoring, c.enable_security, c.enable_audit) == \
            ("warn", True, False, False)


def test_warnings_as_errors_fail_the_operation_without_effect():
    c = RuntimeConfig()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            RuntimeConfig(enable_audit=True)
        with pytest.raises(DeprecationWarning):
            c.connection_validation = "off"
    with pytest.warns(DeprecationWarning):
        assert c.connection_validation == "strict"


def test_setters():
    c = RuntimeConfig(max_concurrent_nodes=3, node_timeout=1.5)
    assert (c.max_concurrent_nodes, c.node_timeout) == (3, 1.5)
    c.max_concurrent_nodes = 0
    assert c.max_concurrent_nodes == RuntimeConfig().max_concurrent_nodes
    c.debug = True
    assert c.debug is True
    with pytest.raises(TypeError) as info:
        c.enable_cycles = "yes"
    assert info.value.__notes__ == ["while processing 'v'"]
    with pytest.raises(ValueError):
        with pytest.warns(DeprecationWarning):
            c.connection_validation = "never"
    with pytest.raises(AttributeError):
        c.conditional_execution = "skip"


@pytest.mark.parametrize("soft, hard, text", [
    (300.0, None, "ExecuteOpts(soft_time_limit=Some(300.0), time_limit=None)"),
    (None, 0.5, "ExecuteOpts(soft_time_limit=None, time_limit=Some(0.5))"),
    (1e-5, 1.5e16, "ExecuteOpts(soft_time_limit=Some(1e-5), time_limit=Some(1.5e16))"),
    (0.0, None, "ExecuteOpts(soft_time_limit=Some(0.0), time_limit=None)"),
])
def test_execute_opts_repr(soft, hard, text):
    o = ExecuteOpts(soft, hard)
    assert repr(o) == text
    assert (o.soft_time_limit, o.time_limit) == (soft, hard)


@pytest.mark.parametrize("kwargs, message", [
    ({"time_limit": -1}, "ExecuteOpts.time_limit" + DURATION_MSG.format("-1")),
    ({"soft_time_limit": math.nan}, "ExecuteOpts.soft_time_limit" + DURATION_MSG.format("NaN")),
])
def test_execute_opts_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        ExecuteOpts(**kwargs)
    assert str(info.value) == message


def test_rounding_to_nanoseconds():
    assert ExecuteOpts(1e-10).soft_time_limit == 0.0
    assert ExecuteOpts(2.9999999996).soft_time_limit == 3.0
    assert ExecuteOpts(-0.0).soft_time_limit == 0.0
