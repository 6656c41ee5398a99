// The Orlan methods over the platform's registry of built workflows.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

// Adds register_workflow, workflow_count and list_workflows to the Orlan class object.
void add_workflow_methods(pybind11::handle orlan_class);

}  // namespace rudivir::python
