// QorvAuthorityRegistry: the process-local table of organisational authorities from
// Python. A known organisation is never overwritten by `register`; only `replace` with
// force_replace=True swaps its entry.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_authority_registry_type(pybind11::module_ module);

}  // namespace rudivir::python
