// The fixed order of the agent area in the module's `__all__`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace rudivir::python {

// Adds every class and exception type of the agent area (registration.cpp).
void register_agent_area_classes(pybind11::module_& module);

// Orders the entries of `__all__` from index `first` on (the names the agent area added)
// by the area's listing order.
void order_agent_area_listing(pybind11::module_& module, std::size_t first);

}  // namespace rudivir::python
