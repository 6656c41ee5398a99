"""The agent area's place in the module listing: its classes by group, then its exception
types, whatever order its files register them in."""

from rudivir import _rudivir

# Pairs (earlier, later) that the listing fixes across groups the area's files add apart.
ORDERED = [
    ("LlmClient", "CostTracker"),          # clients before budgets in the first group
    ("BudgetTracker", "BudgetClock"),
    ("UnifiedBudgetSnapshot", "SessionMemory"),  # memory follows the first group
    ("PersistentMemory", "AgentCheckpoint"),
    ("FileCheckpointStorage", "AzureOpenAiConfig"),  # structured output after checkpoints
    ("AzureOpenAiConfig", "StreamHandler"),
    ("StreamingAgent", "JourneyStep"),
    ("JourneyStep", "UnifiedMemory"),
    ("DxTrustManager", "MessageRole"),      # core values come late
    ("MessageRole", "FinishReason"),
    ("FinishReason", "TokenUsage"),
    ("ProviderCapability", "LlmDeployment"),
    ("LlmDeployment", "LlmError"),          # exception types last
    ("LlmTimeoutError", "BudgetWindowExceeded"),
]


def test_the_agent_area_is_listed_by_group():
    names = list(_rudivir.__all__)
    for earlier, later in ORDERED:
        assert earlier in names and later in names
        assert names.index(earlier) < names.index(later), (earlier, later)
    # one contiguous run: nothing of another area between the first and last agent name
    start, end = names.index("LlmClient"), names.index("BudgetWindowExceeded")
    assert "Orlan" not in names[start:end] and "Workflow" not in names[start:end]
    assert len(names) == len(set(names))
