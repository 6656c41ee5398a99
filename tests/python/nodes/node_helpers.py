"""Running one node in a workflow from the node-library tests, and reading its failures."""

import socket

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


def loopback_host_name():
    """A plain host name (no loopback marker in its text) that resolves to 127.0.0.1: this
    machine's own name where the resolver answers so. Elsewhere (a container or a root with no
    /etc/hosts entry for the name) the test is skipped with the reason."""
    name = socket.gethostname()
    try:
        address = socket.gethostbyname(name)
    except OSError as e:
        pytest.skip(f"the host name {name!r} does not resolve here ({e})")
    if address != "127.0.0.1":
        pytest.skip(f"the host name {name!r} resolves to {address}, not 127.0.0.1")
    return name
