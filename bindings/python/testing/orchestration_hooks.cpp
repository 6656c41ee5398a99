// Records of orchestration planning that nothing in the module produces, made for tests
// through _rudivir's testing capsule.
#include <pybind11/pybind11.h>

#include "orchestration/testing_capi.h"

namespace rudivir::python {

namespace py = pybind11;

void add_orchestration_hooks(py::module_& m) {
  // orch_make("envelope", sender=..., receiver=..., payload=..., transport=outbox), ...
  m.def("orch_make", [](py::str kind, py::kwargs fields) -> py::object {
    py::object capsule = py::module_::import("rudivir._rudivir").attr("_orchestration_testing_capi");
    auto* api = static_cast<orch_area::OrchTestingApi*>(
        PyCapsule_GetPointer(capsule.ptr(), orch_area::kOrchTestingCapsule));
    if (api == nullptr) throw py::error_already_set();
    PyObject* made = api->make(kind.ptr(), fields.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  });
}

}  // namespace rudivir::python
