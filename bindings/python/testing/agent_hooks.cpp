// Test hooks of the agent classes: a native tool whose handler calls a Python callable and
// a registry of such tools, recorded into _rudivir's tool slot through its capsule, so the
// tool loop of Agent.run can be driven before the tool classes of their own area exist.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "morvel/agent_area.h"
#include "toolkit/binding.h"

namespace rudivir::python {

namespace py = pybind11;

namespace {

struct HookTool {
  std::shared_ptr<const morvel::ToolDef> def;
};
struct HookToolRegistry {
  std::vector<std::shared_ptr<const morvel::ToolDef>> tools;
};

// The callable is released under the interpreter lock, whichever thread drops the tool.
std::shared_ptr<py::object> held_callable(py::object callable) {
  return std::shared_ptr<py::object>(new py::object(std::move(callable)), [](py::object* object) {
    py::gil_scoped_acquire gil;
    delete object;
  });
}

std::shared_ptr<const morvel::ToolDef> make_tool(std::string name, py::object handler, std::vector<std::string> params) {
  auto def = std::make_shared<morvel::ToolDef>();
  def->name = std::move(name);
  def->description = "test tool " + def->name;
  for (auto& param : params) def->params.push_back(morvel::ToolParam{std::move(param)});
  auto callable = held_callable(std::move(handler));
  def->handler = [callable](core::ValueMap arguments)
      -> boost::asio::awaitable<std::expected<core::Value, morvel::MorvelError>> {
    py::gil_scoped_acquire gil;
    try {
      py::object out = (*callable)(json_object_to_py_dict(arguments));
      co_return py_any_to_json_value(out);
    } catch (py::error_already_set& error) {
      co_return std::unexpected(morvel::MorvelError{morvel::MorvelError::Kind::ToolExecution, error.what()});
    }
  };
  return def;
}

}  // namespace

void add_agent_hooks(py::module_& m) {
  py::class_<HookTool>(m, "HookTool")
      .def(py::init([](std::string name, py::object handler, std::vector<std::string> params) {
             return HookTool{make_tool(std::move(name), std::move(handler), std::move(params))};
           }),
           py::arg("name"), py::arg("handler"), py::arg("params") = std::vector<std::string>{})
      .def_property_readonly("name", [](HookTool& t) { return t.def->name; })
      // A tool whose handler throws a C++ exception with `message`: a crash inside a run.
      .def_static(
          "crashing",
          [](std::string name, std::string message) {
            auto def = std::make_shared<morvel::ToolDef>();
            def->name = std::move(name);
            def->description = "test tool " + def->name;
            def->handler = [message = std::move(message)](core::ValueMap)
                -> boost::asio::awaitable<std::expected<core::Value, morvel::MorvelError>> {
              throw std::runtime_error(message);
              co_return core::Value();
            };
            return HookTool{std::move(def)};
          },
          py::arg("name"), py::arg("message"));
  py::class_<HookToolRegistry>(m, "HookToolRegistry")
      .def(py::init([](std::vector<HookTool*> tools) {
             HookToolRegistry registry;
             for (auto* tool : tools) registry.tools.push_back(tool->def);
             return registry;
           }),
           py::arg("tools") = std::vector<HookTool*>{})
      .def("add", [](HookToolRegistry& r, HookTool& tool) { r.tools.push_back(tool.def); });
  // Makes _rudivir's Agent and LlmAgentBuilder accept HookTool and HookToolRegistry.
  m.def("record_hook_tools", [m]() {
    py::object capsule = py::module_::import("rudivir._rudivir").attr("_tool_record_capi");
    auto* api = static_cast<agent_area::ToolRecordApi*>(PyCapsule_GetPointer(capsule.ptr(), agent_area::kToolRecordCapsule));
    if (api == nullptr) throw py::error_already_set();
    agent_area::ToolClassRecord record;
    record.tool_def_type = m.attr("HookTool").ptr();
    record.tool_def_of = [](py::handle object) { return object.cast<HookTool&>().def; };
    record.tool_registry_type = m.attr("HookToolRegistry").ptr();
    record.registry_tools_of = [](py::handle object) { return object.cast<HookToolRegistry&>().tools; };
    api->record(&record);
  });
}

}  // namespace rudivir::python
