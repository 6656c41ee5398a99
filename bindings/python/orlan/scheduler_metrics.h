// The Python OrlanScheduler (a task list of interval tasks, inspected from Python and never
// run from it) and MetricsStore (a read-only view of a router's request counters).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace rudivir::orlan::pipeline {
class MetricsStore;
}

namespace rudivir::python {

pybind11::handle orlan_scheduler_type(pybind11::module_ module);
pybind11::handle metrics_store_type(pybind11::module_ module);

// A new MetricsStore reading `store`'s live counters.
pybind11::object metrics_store_object(std::shared_ptr<const orlan::pipeline::MetricsStore> store);

// Sets the module's private capsule of MetricsStoreApi (metrics_store_capi.h).
void register_metrics_store_capsule(pybind11::module_& module);

}  // namespace rudivir::python
