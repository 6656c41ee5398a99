// RuntimeMetrics (a runtime's counters with their Prometheus text) and
// ResourceRegistry (named resources shut down last-registered first). Counting and
// shutting down the registry wait on the core-types runtime with the interpreter
// lock released; the counters are read and recorded on the calling thread.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::durability {

pybind11::handle runtime_metrics_type(pybind11::module_ module);
pybind11::handle resource_registry_type(pybind11::module_ module);

}  // namespace rudivir::python::durability
