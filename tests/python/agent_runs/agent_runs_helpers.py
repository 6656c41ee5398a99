"""What the agent-run suites share: organisations for the governance engine and agents over mock
clients."""
import json

import pytest

from rudivir import _rudivir

needs_agent = pytest.mark.skipif(not hasattr(_rudivir, "Agent"), reason="the Agent class is not built in")

EMPTY_ORG = json.dumps({"org_id": "test", "name": "Test", "departments": []})
ONE_ROLE_ORG = json.dumps({"org_id": "o1", "name": "One", "departments": [
    {"id": "d1", "name": "Dept", "head_role_id": "r1", "roles": [{"id": "r1", "name": "Role"}]}]})


def mock_agent(responses, model="mock", **kwargs):
    """An Agent whose client answers with `responses` in order."""
    return _rudivir.Agent(_rudivir.AgentConfig(model=model, **kwargs), llm_client=_rudivir.LlmClient.mock(responses))


def unknown_tool_calls(count, start=0):
    return [_rudivir.ToolCallRequest(f"c{i}", "nope", {"i": i}) for i in range(start, start + count)]


def scripted_agent(turns, model="mock"):
    """An Agent whose client plays `turns`: texts end the run, lists of ToolCallRequest call tools."""
    return _rudivir.Agent(_rudivir.AgentConfig(model=model), llm_client=_rudivir.LlmClient.mock_script(turns))


# One department headed by role r1 (address D1-R1), whose envelope admits exactly the listed
# operations ("llm_call:<model>", "memory_write:<key>", "tool_call:<name>") and holds the rest.
_GRANTING_ORG = """\
org:
  org_id: o1
  name: One
  departments:
    - id: d1
      name: Dept
      head_role_id: r1
      roles:
        - {{id: r1, name: Head}}
envelopes:
  - role_address: D1-R1
    set_by: D1-R1
    envelope:
      envelope_id: 6f9619ff-8b86-4011-b42d-00cf4fc964ff
      version: 1
      issued_at: 2026-01-01T00:00:00Z
      issuer: root
      subject: {{subject_type: Agent, id: a1}}
      dimensions:
        operational:
          allowed_operations: {operations}
          denied_operations: []
          resource_limits: {{}}
          require_approval_for: []
      posture_ceiling: !supervised
"""


def granting_engine(*operations):
    """A ZelkGovernanceEngine whose one role admits `operations` (built by the test hooks, since an
    envelope cannot be set from the public classes)."""
    hooks = pytest.importorskip("_rudivir_testhooks")
    return hooks.orch_make("governance_engine", yaml=_GRANTING_ORG.format(operations=json.dumps(list(operations))))
