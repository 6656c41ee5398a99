"""AgentManifest, AppManifest, GovernanceSection and the MCP information records."""

import tomllib

import pytest

from rudivir import _rudivir as r


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


AGENT_TOML = """
name = "researcher"
version = "1.0.0"
module = "agents.research"
class_name = "ResearchAgent"
description = "Finds things"
capabilities = ["search", "summarise"]
tools = ["web"]
models = ["gpt-4o"]

[governance]
posture = "Supervised"
max_budget_microdollars = 5000000
"""


def test_agent_manifest_construction_and_checks():
    m = r.AgentManifest("a", "1.0", "m", "C")
    assert (m.capabilities, m.tools, m.models, m.description, m.governance) == ([], [], [], None, None)
    assert repr(m) == str(m) == 'AgentManifest(name="a", version="1.0", module="m", class_name="C")'
    assert r.AgentManifest(" a ", "x", "m", "C").name == " a "
    for args, field in [(("a", "1.0", "  ", "C"), "module"), (("", "", "", ""), "name"), (("a", "\t", "m", "C"), "version"),
                        (("a", "1", "m", "\u3000"), "class_name")]:
        with pytest.raises(ValueError) as info:
            r.AgentManifest(*args)
        assert str(info.value) == f"manifest validation failed: validation failed: '{field}' must not be empty"
    with pytest.raises(TypeError) as info:
        r.AgentManifest("a", "1.0", "m", "C", tools="search")
    assert names_argument(info, "tools") and "Can't extract `str` to `Vec`" in str(info.value)
    assert r.AgentManifest("a", "1.0", "m", "C", tools=("search",)).tools == ["search"]
    with pytest.raises(TypeError) as info:
        r.AgentManifest("a", "1.0", "m", "C", governance={"posture": "Supervised"})
    assert names_argument(info, "governance")
    g = r.GovernanceSection(posture="Supervised", max_budget_microdollars=5000000)
    m = r.AgentManifest("a", "1.0", "m", "C", tools=["x"], governance=g)
    listed = m.tools
    listed.append("y")
    assert m.tools == ["x"]
    assert m.governance is not m.governance and m.governance.posture == "Supervised"


def test_governance_section_text():
    assert repr(r.GovernanceSection()) == "GovernanceSection(posture=None, constraints=None, max_budget_microdollars=None)"
    g = r.GovernanceSection(posture="Supervised", max_budget_microdollars=5000000)
    assert repr(g) == ('GovernanceSection(posture=Some("Supervised"), constraints=None, '
                       'max_budget_microdollars=Some(5000000))')
    assert (g.posture, g.constraints, g.max_budget_microdollars) == ("Supervised", None, 5000000)
    with pytest.raises(OverflowError):
        r.GovernanceSection(max_budget_microdollars=-1)


def test_app_manifest():
    assert repr(r.AppManifest("app", "1")) == 'AppManifest(name="app", version="1", agents=[])'
    app = r.AppManifest("suite", "0.1.0", agents=["a.toml", "b.toml"])
    assert str(app) == 'AppManifest(name="suite", version="0.1.0", agents=["a.toml", "b.toml"])'
    with pytest.raises(ValueError, match="^manifest validation failed: validation failed: 'version' must not be empty$"):
        r.AppManifest("app", "\t")


def test_toml_files_and_texts_agree(tmp_path):
    path = tmp_path / "agent.toml"
    path.write_text(AGENT_TOML)
    from_file = r.AgentManifest.from_toml(str(path))
    from_text = r.AgentManifest.from_toml_str(AGENT_TOML)
    assert from_file.to_toml() == from_text.to_toml()
    written = tomllib.loads(from_file.to_toml())
    assert written == tomllib.loads(AGENT_TOML)
    assert repr(from_file.governance) == ('GovernanceSection(posture=Some("Supervised"), constraints=None, '
                                          'max_budget_microdollars=Some(5000000))')
    app_path = tmp_path / "app.toml"
    app_path.write_text('name = "suite"\nversion = "0.1.0"\nagents = ["agent.toml"]\n')
    app = r.AppManifest.from_toml(str(app_path))
    assert (app.agents, tomllib.loads(app.to_toml())["agents"]) == (["agent.toml"], ["agent.toml"])
    with pytest.raises(ValueError, match="^failed to parse manifest: I/O error reading manifest: "):
        r.AgentManifest.from_toml(str(tmp_path / "missing.toml"))
    with pytest.raises(ValueError, match="^failed to parse manifest: invalid TOML: "):
        r.AgentManifest.from_toml_str("name = ")
    with pytest.raises(ValueError, match="'module' must not be empty"):
        r.AgentManifest.from_toml_str('name="a"\nversion="1"\nmodule=" "\nclass_name="C"\n')


def test_mcp_server_records():
    info = r.McpServerInfo("srv", "1.0")
    assert repr(info.capabilities) == ("McpServerCapabilities(tools=false, resources=false, prompts=false, "
                                       "logging=false, completions=false, elicitation=false)")
    info = r.McpServerInfo("srv", "1.0", r.McpServerCapabilities(tools=True, elicitation=True))
    assert (repr(info), info.name, info.version) == ("McpServerInfo(name='srv', version='1.0')", "srv", "1.0")
    caps = info.capabilities
    assert (caps.tools, caps.resources, caps.prompts, caps.logging, caps.completions, caps.elicitation) == (
        True, False, False, False, False, True)
    assert info.capabilities is not info.capabilities
    with pytest.raises(TypeError) as err:
        r.McpServerInfo("srv", "1.0", {"tools": True})
    assert names_argument(err, "capabilities")
    with pytest.raises(TypeError) as err:
        r.McpServerCapabilities(tools=1)
    assert names_argument(err, "tools")


def test_mcp_tool_and_resource_records():
    t = r.McpToolInfo("t")
    assert (t.input_schema, t.description, repr(t)) == ({}, "", "McpToolInfo(name='t', description='')")
    assert repr(r.McpToolInfo("it's")) == "McpToolInfo(name='it's', description='')"
    schema = {"type": "object", "additionalProperties": False, "properties": {"q": {"type": "string"}}}
    t = r.McpToolInfo("t", "search", schema)
    got = t.input_schema
    assert got == schema and list(got) == ["additionalProperties", "properties", "type"]
    got["type"] = "changed"
    assert t.input_schema["type"] == "object"
    assert r.McpToolInfo("t", input_schema=[1, 2]).input_schema == [1, 2]
    big = r.McpToolInfo("t", input_schema={"n": 10 ** 30}).input_schema["n"]
    assert isinstance(big, float) and big == 1e30
    with pytest.raises(ValueError, match="^invalid JSON: "):
        r.McpToolInfo("t", input_schema={"x": float("nan")})
    with pytest.raises(TypeError, match="not JSON serializable"):
        r.McpToolInfo("t", input_schema={1, 2})
    res = r.McpResourceInfo("res-1", "a", "A file")
    assert (res.mime_type, res.description, repr(res)) == (None, "A file", "McpResourceInfo(uri='res-1', name='a')")
    assert r.McpResourceInfo("u", "n", "d", "text/plain").mime_type == "text/plain"
