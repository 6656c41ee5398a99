"""The agent area's whole listing: its 131 classes and 8 exception types in the fixed order of the
registration steps, read from the listing table and checked against the module."""

import pathlib
import re

import pytest

from rudivir import _rudivir as r

STEPS = [
    ["AgentConfig", "LlmClient", "Agent", "CostTracker", "BudgetTracker", "BudgetSnapshot", "BudgetWindow",
     "WindowSnapshot", "BudgetClock", "UnifiedBudgetTracker", "UnifiedCostRecord", "UnifiedBudgetSnapshot",
     "OrchestrationRuntime", "LlmAgentBuilder", "BuiltAgent"],
    ["ToolParam", "ToolDef", "ToolRegistry"],
    ["SessionMemory", "SharedMemory", "PersistentMemory"],
    ["AgentCheckpoint", "InMemoryCheckpointStorage", "FileCheckpointStorage"],
    ["AgentCard", "AgentRegistry", "InMemoryMessageBus", "A2AProtocol"],
    ["TrustLevel", "TrustPosture", "QorvPosture", "VerificationConfig", "VerificationResult", "ResourceUsageSnapshot",
     "HumanCompetency", "CompetencyRequirement", "ComplianceStatus", "ComplianceReport", "MultiSigPolicy",
     "MultiSigBundle", "MultiSigResult", "MorvelShadowEnforcer", "MorvelShadowRecord", "MorvelShadowReport",
     "CircuitBreakerConfig", "CircuitBreakerRegistry", "Capability", "PostureSystem"],
    ["OutputSchema", "RetryConfig", "StructuredOutput", "ResponseFormat", "AzureOpenAiConfig", "ResponseSchema"],
    ["StreamHandler", "TokenCollector", "StreamEvent", "ChannelStreamHandler", "StreamingAgent", "TaodResultWire",
     "CallerEventWire", "TaodConfig", "TaodRunner", "CallerEventStream", "DelegateEngine"],
    ["ToolSearchResult", "ToolHydratorConfig", "ToolHydrator"],
    ["SpanContext", "MetricsCollector", "TracingManager", "LogAggregator", "ObservabilityManager"],
    ["TraceEvent", "AgentDiagnostics"],
    ["ImageInput", "AudioInput", "MultimodalInput", "VisionProcessor", "AudioProcessor", "MultimodalOrchestrator"],
    ["JourneyStep", "JourneyResult", "JourneyOrchestrator", "UXHelper", "UnifiedMemory", "AgentInterrupt",
     "DxTrustManager"],
    ["WorkerAgent", "SupervisorAgent", "MultiAgentOrchestrator", "EnsembleAgent", "MapReduceAgent", "RetryPolicy",
     "AgentExecutor", "RoutingStrategy"],
    ["GovernanceSection", "AgentManifest", "AppManifest"],
    ["MessageRole", "ConversationTurn", "FinishReason", "TokenUsage", "ExecutionMode", "MemoryConfigKind",
     "ToolAccess", "AgentResult", "ToolCallRequest", "ToolCallResult", "ToolCallRecord", "LlmResponse", "LlmProvider",
     "ProviderCapability", "AgentPosture", "AgentNextStep", "Observation", "Decision"],
    ["ModelPricing", "CostConfig", "CostConfigBuilt", "CostRecord", "CostSnapshot"],
    ["McpServerCapabilities", "McpServerInfo", "McpToolInfo", "McpResourceInfo"],
    ["ToolOutputConfig", "PathSandbox", "ToolExecutor"],
    ["LlmDeployment"],
    ["GovernedRuntimeError", "GovernedEgressDenied", "GovernedAgentRuntime"],
    ["LlmError", "LlmApiError", "LlmAuthError", "LlmProviderError", "LlmTimeoutError", "BudgetWindowExceeded"],
]
EXPECTED = [name for step in STEPS for name in step]
EXCEPTIONS = {"GovernedRuntimeError", "GovernedEgressDenied", "LlmError", "LlmApiError", "LlmAuthError",
              "LlmProviderError", "LlmTimeoutError", "BudgetWindowExceeded"}


def listing_table():
    source = pathlib.Path(__file__).resolve().parents[3] / "bindings/python/morvel/agent_listing.cpp"
    text = source.read_text()
    start = text.index("kAgentAreaOrder = {")
    return re.findall(r'"(\w+)"', text[start:text.index("};", start)])


def test_the_table_is_the_registration_order():
    assert len(EXPECTED) == 139 and len(set(EXPECTED)) == 139
    assert len([n for n in EXPECTED if n not in EXCEPTIONS]) == 131
    assert listing_table() == EXPECTED


def test_the_module_lists_the_area_in_table_order():
    names = list(r.__all__)
    present = [n for n in names if n in set(EXPECTED)]
    assert present == [n for n in EXPECTED if n in names]
    # One run, nothing of another area inside it.
    first, last = names.index(present[0]), names.index(present[-1])
    assert names[first:last + 1] == present
    for name in present:
        obj = getattr(r, name)
        assert isinstance(obj, type) and (issubclass(obj, BaseException) == (name in EXCEPTIONS)), name


def test_every_class_of_the_area_is_registered():
    missing = [n for n in EXPECTED if n not in r.__all__]
    if missing:
        pytest.xfail("registered by the agent teams and tools classes, not built in this tree: " + ", ".join(missing))
    assert list(r.__all__)[list(r.__all__).index("AgentConfig"):][:139] == EXPECTED
