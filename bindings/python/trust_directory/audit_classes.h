// The Python audit session and file-change classes and the template registry.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle audit_session_type(pybind11::module_ module);
pybind11::handle file_change_type(pybind11::module_ module);
pybind11::handle template_registry_type(pybind11::module_ module);

}  // namespace rudivir::python
