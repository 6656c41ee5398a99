// The metric functions of rudivir.ml: median_absolute_error,
// explained_variance_score, r2_score, mean_squared_log_error,
// matthews_corrcoef, cohen_kappa_score, jaccard_score, balanced_accuracy_score.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds the metric function `name`; other names are left alone.
void add_metric_function(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
