// The order in which the module lists the agent area: its classes by group (agents and
// budgets, tools, memory, checkpoints, agent-to-agent, trust, structured output, streaming
// and runners, tool hydration, observability, diagnostics, multimodal, developer
// experience, multi-agent patterns, manifests, core values, costs, MCP records, tool
// execution, deployments, the governed runtime), then its exception types. The area's
// files add their classes as they are built; this pass puts the listing in order.
#include "agent_listing.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "registration.h"
#include "toolkit/errors.h"

namespace rudivir::python {
namespace {

// Puts the names that the agent area adds to the module's `__all__` into one fixed order, whatever
// order they were registered in. register_agents notes the length of the list, lets the area
// register its classes, and then has the new tail sorted by each name's position in this table.
// Entries before that point are left alone. A name added to the area needs a place in the table,
// and the declared array size must grow with it; otherwise it is listed after the known ones.
constexpr std::array<std::string_view, 139> kAgentAreaOrder = {
    "AgentConfig", "LlmClient", "Agent", "CostTracker", "BudgetTracker", "BudgetSnapshot", "BudgetWindow",
    "WindowSnapshot", "BudgetClock", "UnifiedBudgetTracker", "UnifiedCostRecord", "UnifiedBudgetSnapshot",
    "OrchestrationRuntime", "LlmAgentBuilder", "BuiltAgent", "ToolParam", "ToolDef", "ToolRegistry",
    "SessionMemory", "SharedMemory", "PersistentMemory", "AgentCheckpoint", "InMemoryCheckpointStorage",
    "FileCheckpointStorage", "AgentCard", "AgentRegistry", "InMemoryMessageBus", "A2AProtocol", "TrustLevel",
    "TrustPosture", "QorvPosture", "VerificationConfig", "VerificationResult", "ResourceUsageSnapshot",
    "HumanCompetency", "CompetencyRequirement", "ComplianceStatus", "ComplianceReport", "MultiSigPolicy",
    "MultiSigBundle", "MultiSigResult", "MorvelShadowEnforcer", "MorvelShadowRecord", "MorvelShadowReport",
    "CircuitBreakerConfig", "CircuitBreakerRegistry", "Capability", "PostureSystem", "OutputSchema",
    "RetryConfig", "StructuredOutput", "ResponseFormat", "AzureOpenAiConfig", "ResponseSchema",
    "StreamHandler", "TokenCollector", "StreamEvent", "ChannelStreamHandler", "StreamingAgent",
    "TaodResultWire", "CallerEventWire", "TaodConfig", "TaodRunner", "CallerEventStream", "DelegateEngine",
    "ToolSearchResult", "ToolHydratorConfig", "ToolHydrator", "SpanContext", "MetricsCollector",
    "TracingManager", "LogAggregator", "ObservabilityManager", "TraceEvent", "AgentDiagnostics", "ImageInput",
    "AudioInput", "MultimodalInput", "VisionProcessor", "AudioProcessor", "MultimodalOrchestrator",
    "JourneyStep", "JourneyResult", "JourneyOrchestrator", "UXHelper", "UnifiedMemory", "AgentInterrupt",
    "DxTrustManager", "WorkerAgent", "SupervisorAgent", "MultiAgentOrchestrator", "EnsembleAgent",
    "MapReduceAgent", "RetryPolicy", "AgentExecutor", "RoutingStrategy", "GovernanceSection", "AgentManifest",
    "AppManifest", "MessageRole", "ConversationTurn", "FinishReason", "TokenUsage", "ExecutionMode",
    "MemoryConfigKind", "ToolAccess", "AgentResult", "ToolCallRequest", "ToolCallResult", "ToolCallRecord",
    "LlmResponse", "LlmProvider", "ProviderCapability", "AgentPosture", "AgentNextStep", "Observation",
    "Decision", "ModelPricing", "CostConfig", "CostConfigBuilt", "CostRecord", "CostSnapshot",
    "McpServerCapabilities", "McpServerInfo", "McpToolInfo", "McpResourceInfo", "ToolOutputConfig",
    "PathSandbox", "ToolExecutor", "LlmDeployment", "GovernedRuntimeError", "GovernedEgressDenied",
    "GovernedAgentRuntime", "LlmError", "LlmApiError", "LlmAuthError", "LlmProviderError", "LlmTimeoutError",
    "BudgetWindowExceeded"};

// The position in the table is the rank: "AgentConfig" gives 0 and "Agent" gives 2. A name that is
// not found gives the table's size, 139, which is higher than any real position.
std::size_t rank_of(std::string_view name) {
  auto it = std::find(kAgentAreaOrder.begin(), kAgentAreaOrder.end(), name);
  return static_cast<std::size_t>(it - kAgentAreaOrder.begin());
}

}  // namespace

void register_agents(pybind11::module_& module) {
  pybind11::object all = module.attr("__all__");
  // Must be read before the registration below, because it marks where the area's own names begin.
  // If `__all__` is not a list this is 0, and the ordering pass then raises the TypeError.
  const std::size_t first = PyList_Check(all.ptr()) ? static_cast<std::size_t>(PyList_GET_SIZE(all.ptr())) : 0;
  register_agent_area_classes(module);
  order_agent_area_listing(module, first);
}

void order_agent_area_listing(pybind11::module_& module, std::size_t first) {
  pybind11::object all = module.attr("__all__");
  if (!PyList_Check(all.ptr())) throw_python(PyExc_TypeError, "`__all__` must be a list");
  const Py_ssize_t size = PyList_GET_SIZE(all.ptr());
  // Nothing was added after `first`, so there is nothing to sort.
  if (static_cast<Py_ssize_t>(first) >= size) return;
  struct Entry {
    std::size_t rank;
    pybind11::object name;
  };
  std::vector<Entry> entries;
  for (Py_ssize_t i = static_cast<Py_ssize_t>(first); i < size; ++i) {
    // The list lends its item, so the entry takes a reference of its own. Without it a name could
    // be freed when its slot is overwritten below.
    pybind11::object name = pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(all.ptr(), i));
    // Names the table does not know keep their order after those it does.
    entries.push_back({rank_of(name.cast<std::string_view>()), name});
  }
  // Stability matters for the unknown names, which share one rank. A tail of "Agent", "Foo",
  // "AgentConfig" has ranks 2, 139, 0 and becomes "AgentConfig", "Agent", "Foo".
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // PyList_SetItem takes over the reference it is given, even when it fails, so the entry must
    // let go of it first. It also drops the reference to the name that was in the slot.
    PyObject* name = entries[i].name.release().ptr();
    if (PyList_SetItem(all.ptr(), static_cast<Py_ssize_t>(first + i), name) != 0) throw_current();
  }
}

}  // namespace rudivir::python
