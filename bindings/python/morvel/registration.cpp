// The registration step of the language-model classes and their exception types.
#include "agent_area.h"
#include "agent_listing.h"
#include "agent_runs.h"
#include "agent_state_area.h"
#include "governed/error_conversions.h"
#include "governance_area.h"
#include "llm_area.h"
#include "team_area.h"
#include "registration.h"

namespace rudivir::python {

void register_agent_area_classes(py::module_& module) {
  using namespace llm_area;
  add_to_module(module, "LlmClient", llm_client_type(module));
  add_to_module(module, "FinishReason", finish_reason_type(module));
  add_to_module(module, "MessageRole", message_role_type(module));
  add_to_module(module, "TokenUsage", token_usage_type(module));
  add_to_module(module, "ToolCallRequest", tool_call_request_type(module));
  add_to_module(module, "ToolCallResult", tool_call_result_type(module));
  add_to_module(module, "ToolCallRecord", tool_call_record_type(module));
  add_to_module(module, "LlmResponse", llm_response_type(module));
  add_to_module(module, "LlmProvider", llm_provider_type(module));
  add_to_module(module, "ProviderCapability", provider_capability_type(module));
  add_to_module(module, "LlmDeployment", llm_deployment_type(module));
  add_to_module(module, "AzureOpenAiConfig", azure_openai_config_type(module));
  // Not in __all__: the native entry point through which another module records a
  // governance class.
  module.attr("_governance_record_capi") = governance_record_capsule();
  for (ExceptionType* type : {&llm_error, &llm_api_error, &llm_auth_error, &llm_provider_error, &llm_timeout_error}) {
    add_to_module(module, type->name(), type->handle());
  }
  register_budget_classes(module);
  {
    // The agent classes, in the order of the agent, structured-output, core-value and
    // governed-runtime groups.
    using namespace agent_area;
    add_to_module(module, "AgentConfig", agent_config_type(module));
    add_to_module(module, "Agent", agent_type(module));
    add_to_module(module, "OrchestrationRuntime", orchestration_runtime_type(module));
    add_to_module(module, "LlmAgentBuilder", llm_agent_builder_type(module));
    add_to_module(module, "BuiltAgent", built_agent_type(module));
    add_to_module(module, "OutputSchema", output_schema_type(module));
    add_to_module(module, "RetryConfig", retry_config_type(module));
    add_to_module(module, "StructuredOutput", structured_output_type(module));
    add_to_module(module, "ResponseFormat", response_format_type(module));
    add_to_module(module, "ResponseSchema", response_schema_type(module));
    add_to_module(module, "ConversationTurn", conversation_turn_type(module));
    add_to_module(module, "ExecutionMode", execution_mode_type(module));
    add_to_module(module, "MemoryConfigKind", memory_config_kind_type(module));
    add_to_module(module, "ToolAccess", tool_access_type(module));
    add_to_module(module, "AgentResult", agent_result_type(module));
    add_to_module(module, "AgentPosture", agent_posture_type(module));
    add_to_module(module, "AgentNextStep", agent_next_step_type(module));
    add_to_module(module, "Observation", observation_type(module));
    add_to_module(module, "Decision", decision_type(module));
    add_to_module(module, "GovernedRuntimeError", governed_runtime_error().handle());
    add_to_module(module, "GovernedEgressDenied", governed_egress_denied().handle());
    // Not in __all__: the native entry point through which another module records the
    // tool classes.
    module.attr("_tool_record_capi") = tool_record_capsule();
    // The streaming agent and journeys take an Agent as their agent.
    agent_state::AgentClassRecord record;
    record.agent_type = agent_type(module).ptr();
    record.engine_of = [](py::handle agent) { return build_agent_from_config(agent_argument("agent", agent)); };
    record.result_dict = [](const morvel::AgentResult& result) { return agent_result_to_py_dict(result); };
    record.borrow_of = [](py::handle agent) { return &agent_borrow_flag(agent); };
    agent_state::record_agent_class(record);
    // The TAOD runners take one too.
    agent_runs::record_agent_class(agent_type(module), &agent_run_source);
  }
  // Memory, checkpoints, stream handlers, the streaming agent, journeys and the developer
  // helpers, as one block.
  agent_state::register_agent_state_classes(module);
  // The TAOD runs: records, runner, stream and the delegate engine.
  add_to_module(module, "TaodResultWire", agent_runs::taod_result_wire_type(module));
  add_to_module(module, "CallerEventWire", agent_runs::caller_event_wire_type(module));
  add_to_module(module, "TaodConfig", agent_runs::taod_config_type(module));
  add_to_module(module, "TaodRunner", agent_runs::taod_runner_type(module));
  add_to_module(module, "CallerEventStream", agent_runs::caller_event_stream_type(module));
  add_to_module(module, "DelegateEngine", agent_runs::delegate_engine_type(module));
  // Agent governance and tools, in the order of the module's listing.
  governance_area::register_tool_definitions(module);
  governance_area::register_trust_classes(module);
  governance_area::register_tool_hydration(module);
  governance_area::register_observability(module);
  governance_area::register_diagnostics(module);
  governance_area::register_multimodal(module);
  governance_area::register_manifests(module);
  governance_area::register_mcp_records(module);
  governance_area::register_tool_execution(module);
  governance_area::register_governed_runtime(module);
  // Teams of Python callables, agent cards, the registry, the bus and the protocol.
  team_area::register_team_agents(module);
  team_area::register_team_execution(module);
  team_area::register_agent_messaging(module);
}

}  // namespace rudivir::python
