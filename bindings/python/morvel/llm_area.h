// What the language-model binding files share: the LlmError family and the mapping of
// client errors onto it, the deployment handle that LlmClient.from_deployment consumes,
// the value classes the client hands out, and the egress-governance slot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/llm/chat.h"
#include "morvel/llm/deployment.h"
#include "morvel/llm/error.h"
#include "morvel/outbound_effect.h"
#include "toolkit/binding.h"

namespace rudivir::morvel {
class LlmClient;
}  // namespace rudivir::morvel

namespace rudivir::python::llm_area {

// The area's class objects: made once into `cell`, shown under module "builtins", and
// without a Python constructor unless `constructible`.
template <typename Object, typename Define>
py::handle builtins_class_type(ClassType& cell, py::module_ module, const char* name, const std::string& doc,
                               Define define, bool constructible = true) {
  return cell.get_or_create([&] {
    DocOptions options;
    py::class_<Object> cls(module, name, doc.c_str());
    define(cls);
    set_class_module(cls, "builtins");
    if (!constructible) forbid_python_construction(cls);
    return py::object(cls);
  });
}

extern ExceptionType llm_error;
extern ExceptionType llm_api_error;
extern ExceptionType llm_auth_error;
extern ExceptionType llm_provider_error;
extern ExceptionType llm_timeout_error;

// The client error as the Python exception of its kind; the message is the error's text.
PythonError llm_error_to_pyerr(const morvel::LlmClientError& error);
[[noreturn]] void raise_llm_error(const morvel::LlmClientError& error);

// A copy of a secret argument, wiped (its whole buffer) when it goes out of scope,
// whichever way the call ends.
struct SecretText {
  std::string text;
  SecretText() = default;
  explicit SecretText(std::string_view value) : text(value) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  // Hands the text on (the engine wipes its own copy); this buffer is wiped now.
  std::string release();
};

py::handle llm_deployment_type(py::module_ module);
py::handle llm_deployment_class();
py::handle azure_openai_config_type(py::module_ module);
// The engine deployment moved out of an LlmDeployment handle (an instance, checked by the
// caller); RuntimeError when it was consumed before or its lock is poisoned.
morvel::LlmDeployment take_deployment(py::handle handle);

py::handle llm_provider_type(py::module_ module);
py::handle provider_capability_type(py::module_ module);
py::handle finish_reason_type(py::module_ module);
py::handle message_role_type(py::module_ module);
py::handle token_usage_type(py::module_ module);
py::handle tool_call_request_type(py::module_ module);
py::handle tool_call_result_type(py::module_ module);
py::handle llm_response_type(py::module_ module);
py::handle tool_call_record_type(py::module_ module);
// The engine request an object holds, when it is a ToolCallRequest (or subclass).
std::optional<morvel::ToolCallRequest> tool_call_request_of(py::handle object);
py::object make_llm_response(morvel::LlmResponse response);
py::object make_tool_call_result(morvel::ToolCallResult result);

py::handle llm_client_type(py::module_ module);
// What an LlmClient object holds: the shared engine client (mock and transport included)
// and the interceptor of its governance pair, if any. Nothing when `object` is not an
// LlmClient.
struct ClientHandles {
  std::shared_ptr<const morvel::LlmClient> client;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
};
std::optional<ClientHandles> client_handles(py::handle object);

// BudgetTracker, BudgetWindow, BudgetClock, CostTracker, UnifiedBudgetTracker and their
// value classes, with BudgetWindowExceeded.
void register_budget_classes(py::module_& module);

// The governance argument: None, or an instance of the class recorded as the governance
// engine (TypeError naming the argument otherwise; while none is recorded every object is
// refused).
void check_governance_argument(py::handle governance);
// The (governance, role_address) pair, both converted: nothing when both are absent, else
// the egress interceptor; ValueError when only one is given or the trimmed address is empty.
std::shared_ptr<const morvel::OutboundEffectInterceptor> validate_governance_role_pair(
    py::handle governance, const std::optional<std::string>& role_address);

// The interceptor of a governance object that check_governance_argument accepted, for a
// role address taken as it is.
std::shared_ptr<const morvel::OutboundEffectInterceptor> governance_interceptor(py::handle governance,
                                                                                std::string role_address);

// The class that the governance slot accepts and how an instance becomes an interceptor
// for a role address; set once by the area that defines the governance engine.
using InterceptorFactory = std::shared_ptr<const morvel::OutboundEffectInterceptor> (*)(py::handle engine,
                                                                                        std::string role_address);
void record_governance_engine_class(py::handle type, InterceptorFactory factory);

// The same entry point for another extension module (the test hooks): a capsule, set on
// the module as _governance_record_capi, holding this table.
inline constexpr const char* kGovernanceRecordCapsule = "_rudivir._governance_record_capi";
struct GovernanceRecordApi {
  void (*record)(PyObject* type, InterceptorFactory factory);
};
py::object governance_record_capsule();

// The posture checks of the constructors (see the client file).
inline constexpr std::string_view kClientSite = "LlmClient(...) or Agent(...)";
void check_governance_required(std::optional<bool> ungoverned, bool has_pair, bool is_mock, std::string_view site);
void check_real_egress_opt_out(std::optional<bool> ungoverned);

}  // namespace rudivir::python::llm_area
