// The Python Orlan application object and its server configuration (OrlanConfig): handler
// registration, serving on the calling thread and shutdown from any thread.
#pragma once

#include <pybind11/pybind11.h>

#include "orlan/platform/config.h"

namespace rudivir::python {

pybind11::handle orlan_type(pybind11::module_ module);
pybind11::handle orlan_config_type(pybind11::module_ module);

// A copy of an OrlanConfig argument's record; TypeError naming OrlanConfig otherwise.
orlan::OrlanConfig orlan_config_of(pybind11::handle object);

}  // namespace rudivir::python
