// The module functions of the database-framework area, added by its registration step.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

// apply_read_classification, mask_value, apply_classification_to_record and
// format_record_id_for_event, in that order.
void add_classification_functions(pybind11::module_ module);

}  // namespace rudivir::python::vuzuvozu
