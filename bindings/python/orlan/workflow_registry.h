// The Python WorkflowRegistry: built workflows kept by name and run on a Runtime.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle workflow_registry_type(pybind11::module_ module);

}  // namespace rudivir::python
