// The Python AllocationRequest record of the plan-execution runtime: a child's
// share of a parent envelope's financial and temporal budgets.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "morvel/envelope_split.h"

namespace rudivir::python {

pybind11::handle allocation_request_type(pybind11::module_ module);
// The class once registered (TypeError when registration failed).
pybind11::handle allocation_request_type_object();

// A copy of the request behind an AllocationRequest object; any other object
// raises TypeError "'<type>' object is not an instance of 'AllocationRequest'".
morvel::AllocationRequest allocation_request_value(pybind11::handle object);
// The request of an exact AllocationRequest object, read in place (requests never
// change); the caller has checked the object's type.
const morvel::AllocationRequest* allocation_request_in_place(PyObject* object) noexcept;

}  // namespace rudivir::python
