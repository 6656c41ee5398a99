// Test hook of the tool hydrator: the module itself hands no ToolHydrator to Python, so
// tests make one from a ToolRegistry and a ToolHydratorConfig through _rudivir's capsule.
#include <pybind11/pybind11.h>

#include "morvel/governance_area.h"

namespace rudivir::python {

namespace py = pybind11;

void add_tool_hydrator_hooks(py::module_& m) {
  m.def("make_tool_hydrator", [](py::handle registry, py::handle config) {
    py::object capsule = py::module_::import("rudivir._rudivir").attr("_tool_hydrator_capi");
    auto* api = static_cast<governance_area::ToolHydratorApi*>(
        PyCapsule_GetPointer(capsule.ptr(), governance_area::kToolHydratorCapsule));
    if (api == nullptr) throw py::error_already_set();
    PyObject* made = api->make(registry.ptr(), config.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  });
}

}  // namespace rudivir::python
