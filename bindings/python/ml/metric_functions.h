// The metric functions of rudivir.ml: the classification, regression and
// ranking metrics over two float64 vectors, balanced_accuracy_score and
// confusion_matrix.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds the metric function `name`; other names are left alone.
void add_metric_function(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
