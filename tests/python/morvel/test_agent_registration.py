"""The agent classes on the module: each registered and in __all__ in its group's order."""
from rudivir import _rudivir

AGENT_BLOCK = ["AgentConfig", "Agent", "OrchestrationRuntime", "LlmAgentBuilder", "BuiltAgent", "OutputSchema",
               "RetryConfig", "StructuredOutput", "ResponseFormat", "ResponseSchema", "ConversationTurn",
               "ExecutionMode", "MemoryConfigKind", "ToolAccess", "AgentResult", "AgentPosture", "AgentNextStep",
               "Observation", "Decision", "GovernedRuntimeError", "GovernedEgressDenied"]


def test_agent_block_in_order():
    names = list(_rudivir.__all__)
    positions = [names.index(n) for n in AGENT_BLOCK]
    assert positions == sorted(positions)
    for name in AGENT_BLOCK:
        obj = getattr(_rudivir, name)
        assert obj.__name__ == name
    assert "_tool_record_capi" not in names


def test_text_signatures():
    assert _rudivir.Agent.__text_signature__ == ("(config, llm_client=None, output_schema=None, tools=None, "
                                                 "governance=None, role_address=None, ungoverned=None)")
    assert _rudivir.AgentConfig.__doc__.split("\n")[0] == "Configuration for an AI agent."
    assert _rudivir.StructuredOutput.parse_with_retry.__doc__.startswith("Parses raw LLM text with automatic retry")
    assert _rudivir.OrchestrationRuntime.__doc__.startswith("Multi-agent orchestration runtime.")
    assert _rudivir.AgentPosture.__doc__.startswith("Five-level agent autonomy posture (frozen discriminants).")
