// Test hook of the governed agent runtime: records a plain Python class as the agent class,
// read from its attributes (model, max_iterations, governed), for the suites that run
// without the Agent class.
#include <pybind11/pybind11.h>

#include "governed/agent_runtime.h"

namespace rudivir::python {

namespace py = pybind11;

namespace {

AgentRuntimeParts parts_of(py::handle agent) {
  AgentRuntimeParts parts;
  py::object model = agent.attr("model");
  if (!model.is_none()) parts.model = model.cast<std::string>();
  parts.max_iterations = agent.attr("max_iterations").cast<std::uint32_t>();
  parts.governed = agent.attr("governed").cast<bool>();
  return parts;
}

}  // namespace

void add_agent_runtime_hooks(py::module_& m) {
  m.def("record_attribute_agent", [](py::handle cls) {
    py::object capsule = py::module_::import("rudivir._rudivir").attr("_agent_record_capi");
    auto* api = static_cast<AgentRecordApi*>(PyCapsule_GetPointer(capsule.ptr(), kAgentRecordCapsule));
    if (api == nullptr) throw py::error_already_set();
    const AgentClassRecord record{cls.ptr(), &parts_of};
    api->record(&record);
  });
}

}  // namespace rudivir::python
