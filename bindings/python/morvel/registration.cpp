// The registration step of the language-model classes and their exception types.
#include "agent_runs.h"
#include "llm_area.h"
#include "registration.h"

namespace rudivir::python {

void register_agents(py::module_& module) {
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
  // The TAOD runs: records, runner, stream and the delegate engine.
  add_to_module(module, "TaodResultWire", agent_runs::taod_result_wire_type(module));
  add_to_module(module, "CallerEventWire", agent_runs::caller_event_wire_type(module));
  add_to_module(module, "TaodConfig", agent_runs::taod_config_type(module));
  add_to_module(module, "TaodRunner", agent_runs::taod_runner_type(module));
  add_to_module(module, "CallerEventStream", agent_runs::caller_event_stream_type(module));
  add_to_module(module, "DelegateEngine", agent_runs::delegate_engine_type(module));
}

}  // namespace rudivir::python
