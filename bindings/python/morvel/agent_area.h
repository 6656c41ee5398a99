// What the agent binding files share: the strict JSON conversion of schemas and data, the
// agent run result dict, the engine agent held by an Agent object and its clone, the
// structured-output retry loop, and the slot through which the tool classes of another
// area become arguments of the agent constructors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_runs.h"
#include "async_bridge.h"
#include "core/value.h"
#include "llm_area.h"
#include "morvel/base_agent.h"
#include "morvel/llm/client.h"
#include "morvel/structured_output.h"
#include "morvel/tool_def.h"
#include "morvel/tool_registry.h"
#include "morvel_agents/agent_engine/concrete.h"
#include "team_area.h"

namespace rudivir::python::agent_area {

// None, bool, int (beyond 64 bits: float), finite float, str, list and dict with str keys,
// recursively; anything else is TypeError "cannot convert <type> to JSON value", a
// non-finite float ValueError "float value <v> cannot be represented in JSON".
core::Value py_to_json_strict(py::handle object);
py::object json_to_py(const core::Value& value);

// The schema of an OutputSchema instance (a copy), else the object converted strictly.
core::Value schema_argument(py::handle schema);

// The nine-key dict of an agent run; `tool_names` fills "tool_names_invoked".
// The eight keys of a run's result, in order; `agent_result_to_py_dict` adds the tools invoked.
py::dict agent_result_fields(const morvel::AgentResult& result);
py::dict agent_result_to_py_dict(const morvel::AgentResult& result, const std::vector<std::string>& tool_names = {});
// A new AgentResult object holding a copy of `result`.
py::object make_agent_result(const morvel::AgentResult& result);

// The engine agent of an Agent object (TypeError for argument `name` otherwise), with its
// client.
struct AgentHandles {
  std::shared_ptr<morvel_agents::ConcreteAgent> agent;
  std::shared_ptr<const morvel::LlmClient> client;
};
AgentHandles agent_argument(std::string_view name, py::handle agent);
// The borrow flag of an Agent object (the caller checked the type): a run over it holds a
// shared borrow, so the agent's mutators are refused until the run ends.
BorrowFlag& agent_borrow_flag(py::handle agent);
// An independent engine agent made from an Agent's state: its configuration cloned, its
// client, output schema (default correction template, 3 retries), tools (copied) and
// interceptor carried over. RuntimeError "failed to clone agent: <error>".
std::shared_ptr<morvel_agents::ConcreteAgent> build_agent_from_config(const AgentHandles& agent);
// What a TAOD runner takes from an Agent: its client, tools, governance and configuration.
agent_runs::AgentRunSource agent_run_source(py::handle agent);

// One agent run with the interpreter lock released. On a plain thread the run is driven
// right here (no hand-off to a pool thread and back); inside a runtime it goes to `runtime`
// as block_on does. A run without tools makes its model calls one after another and runs no
// Python meanwhile, so on a plain thread its exchanges also run on this thread. A run with
// tools hands its Python tools to the Python call pool, as TaodRunner.run does: the run's
// deadline is a timer of the loop, which must stay free to fire while a tool runs.
template <typename T>
std::expected<T, BridgeError> run_on_agent_runtime(core::async::ThreadPoolHost& runtime, boost::asio::awaitable<T> work,
                                                   bool single_call) {
  std::optional<team_area::OffloadPythonCalls> offload;
  if (!single_call) offload.emplace(team_area::OffloadMode::Always);
  GilRelease release;
  std::optional<morvel::InlineTransportScope> inline_exchanges;
  if (single_call && !core::async::on_executor_pool_thread()) inline_exchanges.emplace();
  return bridge_drive_here(runtime, std::move(work));
}

// The retries of StructuredOutput.parse_with_retry once the raw text has failed with
// `first_failure`: up to retry.max_retries correction prompts sent to `model` through
// `client`, each gated by `interceptor` when there is one; the first failed call ends the
// loop with its error.
boost::asio::awaitable<std::expected<core::Value, morvel::MorvelError>> structured_retry_loop(
    morvel::StructuredOutputError first_failure, core::Value schema, morvel::RetryConfig retry,
    std::shared_ptr<const morvel::LlmClient> client, std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor,
    std::string model);

// ---- the tool classes of another area ----------------------------------------------

// Recorded once by the area that defines ToolDef and ToolRegistry. Both readers run with
// the interpreter lock held on an instance of the recorded class and return copies.
struct ToolClassRecord {
  PyObject* tool_def_type = nullptr;
  std::shared_ptr<const morvel::ToolDef> (*tool_def_of)(py::handle object) = nullptr;
  PyObject* tool_registry_type = nullptr;
  std::vector<std::shared_ptr<const morvel::ToolDef>> (*registry_tools_of)(py::handle object) = nullptr;
};
void record_tool_classes(const ToolClassRecord& record);
// The same for another extension module (the test hooks), through a capsule set on the
// module as _tool_record_capi.
inline constexpr const char* kToolRecordCapsule = "_rudivir._tool_record_capi";
struct ToolRecordApi {
  void (*record)(const ToolClassRecord* record);
};
py::object tool_record_capsule();

// A ToolDef argument (copied), or TypeError naming `name` (every object while no class is
// recorded).
std::shared_ptr<const morvel::ToolDef> tool_def_argument(std::string_view name, py::handle tool);
// A ToolRegistry argument as a snapshot registry; None gives nullptr.
std::shared_ptr<const morvel::ToolRegistry> tool_registry_argument(std::string_view name, py::handle tools);

// ---- class objects -----------------------------------------------------------------

// The class object of `cell`, named by the cell (see llm_area::builtins_class_type).
template <typename Object, typename Define>
py::handle agent_class_type(ClassType& cell, py::module_ module, const std::string& doc, Define define,
                            bool constructible = true) {
  return llm_area::builtins_class_type<Object>(cell, module, cell.name(), doc, define, constructible);
}

py::handle output_schema_type(py::module_ module);
py::handle response_schema_type(py::module_ module);
py::handle response_format_type(py::module_ module);
py::handle structured_output_type(py::module_ module);
py::handle retry_config_type(py::module_ module);
py::handle agent_config_type(py::module_ module);
py::handle agent_type(py::module_ module);
py::handle agent_result_type(py::module_ module);
py::handle orchestration_runtime_type(py::module_ module);
py::handle llm_agent_builder_type(py::module_ module);
py::handle built_agent_type(py::module_ module);
py::handle execution_mode_type(py::module_ module);
py::handle agent_posture_type(py::module_ module);
py::handle agent_next_step_type(py::module_ module);
py::handle memory_config_kind_type(py::module_ module);
py::handle tool_access_type(py::module_ module);
py::handle observation_type(py::module_ module);
py::handle decision_type(py::module_ module);
py::handle conversation_turn_type(py::module_ module);

// GovernedRuntimeError and its subclass GovernedEgressDenied.
ExceptionType& governed_egress_denied();

}  // namespace rudivir::python::agent_area
