// The TAOD run classes (TaodConfig, TaodResultWire, CallerEventWire, TaodRunner,
// CallerEventStream, DelegateEngine) and what they read of an Agent: the agent class
// records itself here with the reader of its parts, as the governance engine does in
// the governance slot, so the runners need no knowledge of the agent's own layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "llm_area.h"
#include "morvel/tool_registry.h"
#include "morvel_executor_core/caller_event.h"

namespace rudivir::python::agent_runs {

// What a run takes of an Agent, copied or shared at the start of the run.
struct AgentRunSource {
  llm_area::ClientHandles client;
  std::shared_ptr<const morvel::ToolRegistry> tools;
  // The agent's own governance pair, when it has one.
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
  // The agent configuration.
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::uint32_t max_iterations = 10;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  // The resolved model name (the agent's `model` attribute).
  std::string resolved_model;
};

// Reads an instance of the recorded class (the caller checked the type); raises the
// Python error when the agent cannot be read at that moment (borrowed exclusively).
using AgentReader = AgentRunSource (*)(py::handle agent);
void record_agent_class(py::handle type, AgentReader reader);
// Whether `object` is an instance of the recorded agent class.
bool is_agent(py::handle object);
AgentRunSource read_agent(py::handle agent);

py::handle taod_config_type(py::module_ module);
py::handle taod_result_wire_type(py::module_ module);
py::handle caller_event_wire_type(py::module_ module);
py::handle taod_runner_type(py::module_ module);
py::handle caller_event_stream_type(py::module_ module);
py::handle delegate_engine_type(py::module_ module);

// A new CallerEventWire object holding `event`.
py::object make_caller_event_wire(morvel_executor_core::CallerEventWire event);

// The settings a TaodConfig object holds (an instance, checked by the caller).
struct TaodSettings {
  std::string model;
  std::uint32_t max_iterations = 10;
  std::uint64_t timeout_secs = 120;
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};
const TaodSettings& taod_settings_of(py::handle config);
bool is_taod_config(py::handle object);

}  // namespace rudivir::python::agent_runs
