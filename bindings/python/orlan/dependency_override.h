// The context manager that replaces a dependable inside a with-block, and the Orlan methods
// that read and change the application's dependency overrides.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle orlan_override_type(pybind11::module_ module);
// Adds the override methods to the Orlan class object.
void add_dependency_override_methods(pybind11::handle orlan);

}  // namespace rudivir::python
