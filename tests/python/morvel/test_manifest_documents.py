"""Manifest documents: loading errors, the written TOML read back by tomllib, and agent cards."""
import re
import tomllib

import pytest

from rudivir import _rudivir as r

BASE = 'version = "1"\nmodule = "m"\nclass_name = "C"\n'


@pytest.mark.parametrize("text, message", [
    ('name = "  "\n' + BASE, "failed to parse manifest: validation failed: 'name' must not be empty"),
    ('name = ""\nversion = ""\nmodule = "m"\nclass_name = "C"\n',
     "failed to parse manifest: validation failed: 'name' must not be empty"),
    ('name = "a"\nversion = "1"\nmodule = "m"\n', None),
    ('name = "a"\n' + BASE + '[governance]\nmax_budget_microdollars = -1\n', None),
    ("not toml at all", None),
])
def test_loading_errors(text, message):
    with pytest.raises(ValueError) as info:
        r.AgentManifest.from_toml_str(text)
    if message:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("failed to parse manifest: invalid TOML: ")
    if "class_name" not in text and "=" in text:
        assert "class_name" in str(info.value)


def test_app_documents(tmp_path):
    with pytest.raises(ValueError, match="^failed to parse manifest: validation failed: 'version' must not be empty$"):
        r.AppManifest.from_toml_str('name = "app"\nversion = " "\n')
    with pytest.raises(ValueError, match="^failed to parse manifest: I/O error reading manifest: "):
        r.AppManifest.from_toml(str(tmp_path / "missing.toml"))
    app = r.AppManifest.from_toml_str('name = "app"\nversion = "1"\nauthor = "me"\n')
    assert tomllib.loads(app.to_toml()) == {"name": "app", "version": "1", "agents": []}
    full = r.AppManifest("app", "1", "desc", ["a", "b"])
    assert list(tomllib.loads(full.to_toml())) == ["name", "version", "description", "agents"]


def test_written_documents_read_back():
    bare = r.AgentManifest.from_toml_str('name = "a"\n' + BASE + 'author = "dropped"\n')
    written = bare.to_toml()
    assert tomllib.loads(written) == {"name": "a", "version": "1", "module": "m", "class_name": "C",
                                      "capabilities": [], "tools": [], "models": []}
    assert list(tomllib.loads(written)) == ["name", "version", "module", "class_name", "capabilities", "tools", "models"]
    empty_section = r.AgentManifest("a", "1", "m", "C", governance=r.GovernanceSection())
    assert tomllib.loads(empty_section.to_toml())["governance"] == {}
    full = r.AgentManifest("a", "1", "m", "C", 'say "hi"\n', ["x"], ["t"], ["g"],
                           r.GovernanceSection("Supervised", "env.json", 2**63 - 1))
    doc = tomllib.loads(full.to_toml())
    assert doc["description"] == 'say "hi"\n' and doc["governance"] == {
        "posture": "Supervised", "constraints": "env.json", "max_budget_microdollars": 2**63 - 1}
    again = r.AgentManifest.from_toml_str(full.to_toml())
    assert again.to_toml() == full.to_toml()


def test_budgets_beyond_toml_integers_cannot_be_written():
    m = r.AgentManifest("a", "1", "m", "C", governance=r.GovernanceSection(max_budget_microdollars=2**63))
    with pytest.raises(RuntimeError) as info:
        m.to_toml()
    assert str(info.value).startswith("failed to serialize manifest: TOML serialization failed: ")
    assert m.governance.max_budget_microdollars == 2**63


def test_agent_cards_from_manifests():
    m = r.AgentManifest("researcher", "1", "m", "C", capabilities=["search", "summarise"])
    a, b = m.to_agent_card(), m.to_agent_card()
    assert isinstance(a, r.AgentCard) and a.id != b.id
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", a.id)
    assert (a.name, a.description, a.capabilities) == ("researcher", "", ["search", "summarise"])
    described = r.AgentManifest("w", "1", "m", "C", description="writes").to_agent_card()
    assert described.description == "writes" and described.capabilities == []
    registry = r.AgentRegistry()
    registry.register(a)
    assert [c.id for c in registry.discover("search")] == [a.id]
