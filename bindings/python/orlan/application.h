// The Python Orlan application object and its server configuration (OrlanConfig): handler
// registration, serving on the calling thread and shutdown from any thread.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle orlan_type(pybind11::module_ module);
pybind11::handle orlan_config_type(pybind11::module_ module);

}  // namespace rudivir::python
