// Registration of the canonical MCP record classes (part of the MCP records step).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

void add_canonical_record_classes(pybind11::module_ module);

}  // namespace rudivir::python
