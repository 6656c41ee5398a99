// MetricsStore objects for the tests, through _rudivir's private capsule: the store of an
// application (taken before it serves) and a store filled with given records.
#include "orlan/metrics_store_capi.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

const MetricsStoreApi& api() {
  py::object capsule = py::module_::import("rudivir._rudivir").attr("_orlan_metrics_capi");
  auto* found = static_cast<MetricsStoreApi*>(PyCapsule_GetPointer(capsule.ptr(), kMetricsStoreCapsule));
  if (found == nullptr) throw py::error_already_set();
  return *found;
}

py::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

void add_orlan_metrics_hooks(py::module_& m) {
  m.def("orlan_metrics_store", [](py::handle app) { return steal_or_throw(api().of_orlan(app.ptr())); });
  m.def("recorded_metrics_store", [](py::list records) { return steal_or_throw(api().recorded(records.ptr())); });
}

}  // namespace rudivir::python
