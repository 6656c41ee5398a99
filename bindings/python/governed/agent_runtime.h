// What the governed agent runtime takes of an agent, and the slot through which the area
// that defines the Agent class records how to read one.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "morvel/tool_registry.h"

namespace rudivir::python {

struct AgentRuntimeParts {
  std::optional<std::string> model;  // none: the runner names "default"
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::uint32_t max_iterations = 10;
  std::shared_ptr<const morvel::ToolRegistry> tools;  // shared with the agent, not copied
  bool governed = false;                              // built with a (governance, role_address) pair
};

// Recorded once by the area that defines Agent; the reader runs with the interpreter lock
// held on an instance of `agent_type`.
struct AgentClassRecord {
  PyObject* agent_type = nullptr;
  AgentRuntimeParts (*parts_of)(pybind11::handle agent) = nullptr;
};
void record_agent_class(const AgentClassRecord& record);
// The same for another extension module (the test hooks), through the capsule set on the
// module as _agent_record_capi.
inline constexpr const char* kAgentRecordCapsule = "_rudivir._agent_record_capi";
struct AgentRecordApi {
  void (*record)(const AgentClassRecord* record);
};

}  // namespace rudivir::python
