// The registration step of the language-model classes and their exception types.
#include "agent_listing.h"
#include "agent_state.h"
#include "llm_area.h"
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
  // Memory, checkpoints, stream handlers, the streaming agent, journeys and the developer
  // helpers, as one block.
  agent_state::register_agent_state_classes(module);
}

}  // namespace rudivir::python
