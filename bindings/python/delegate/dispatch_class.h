// DelegateDispatchEngine and DelegateDispatchOutcome: exactly-once dispatch of
// Python actions under idempotency keys.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

pybind11::handle delegate_dispatch_engine_type(pybind11::module_ module);
pybind11::handle delegate_dispatch_outcome_type(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area
