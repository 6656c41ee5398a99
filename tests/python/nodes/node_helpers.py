"""Running one node in a workflow from the node-library tests, and reading its failures."""

import pytest

from rudivir._rudivir import WorkflowBuilder

FAILED = "workflow execution failed: node 'n' failed -> "


def workflow(registry, type_name, config=None):
    b = WorkflowBuilder()
    b.add_node(type_name, "n", config)
    return b.build(registry)


def run_one(registry, runtime, type_name, config=None, inputs=None):
    return runtime.execute(workflow(registry, type_name, config), inputs)["results"]["n"]


def error_of(registry, runtime, type_name, config, inputs):
    """The node's error text, after the workflow's prefix."""
    with pytest.raises(RuntimeError) as info:
        run_one(registry, runtime, type_name, config, inputs)
    text = str(info.value)
    assert text.startswith(FAILED), text
    return text[len(FAILED):]


def build_error(registry, type_name, config):
    """The build failure and, after " -> ", the node's own error."""
    b = WorkflowBuilder()
    b.add_node(type_name, "n", config)
    with pytest.raises(RuntimeError) as info:
        b.build(registry)
    return f"{info.value} -> {info.value.__cause__}"
