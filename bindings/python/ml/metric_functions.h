// The metric functions of rudivir.ml: median_absolute_error,
// explained_variance_score, r2_score, mean_squared_log_error,
// matthews_corrcoef, cohen_kappa_score, jaccard_score, balanced_accuracy_score.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

void add_metric_functions(pybind11::module_& module);

}  // namespace rudivir::python::ml_area
