// MetricsStore objects for the tests, through _rudivir's private capsule: the store of an
// application (taken before it serves) and a store filled with given records.
#include "orlan/metrics_store_capi.h"
#include "testing/capsule_api.h"

namespace rudivir::python {
namespace {

const MetricsStoreApi& api() { return capsule_api<MetricsStoreApi>("_orlan_metrics_capi", kMetricsStoreCapsule); }

}  // namespace

void add_orlan_metrics_hooks(py::module_& m) {
  m.def("orlan_metrics_store", [](py::handle app) { return steal_or_throw(api().of_orlan(app.ptr())); });
  m.def("recorded_metrics_store", [](py::list records) { return steal_or_throw(api().recorded(records.ptr())); });
}

}  // namespace rudivir::python
